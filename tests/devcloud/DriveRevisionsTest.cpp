// Drive revisions: one per content change, listing with paging, downloads of old content,
// keepForever, and the retention rules driven by the clock.

#include <set>

#include "devcloud/DevCloudFixture.h"

namespace brevanto::devcloud::testing {
namespace {

// The tests exercise Drive revisions over HTTP through the fixture's Send, and read state directly
// through FCloud. SetUp creates db.bak holding "one", which is one revision. UploadContent sends
// replacement bytes with a media PATCH, and each call adds a revision. ListAll follows
// nextPageToken across pages, using the fields listed here. Retention tests advance the fixture
// clock and then reissue the access token before making further requests.
constexpr const char* kRevisionFields =
    "nextPageToken,revisions(id,modifiedTime,size,md5Checksum,keepForever,originalFilename)";

class DriveRevisionsTest : public TDevCloudFixture {
 protected:
  void SetUp() override {
    TDevCloudFixture::SetUp();
    FToken = DriveUser();
    FRoot = FCloud->DriveRootId(kUser);
    FFile = FCloud->PutDriveFile(kUser, FRoot, "db.bak", "one");
  }

  // Every request carries the bearer token issued in SetUp, or its replacement after a clock jump.
  TAnswer Get(const std::string& path) { return Send("GET", path, {}, {}, Bearer(FToken)); }

  TAnswer UploadContent(const std::string& content) {
    return Send("PATCH",
                "/google/upload/drive/v3/files/" + FFile +
                    "?uploadType=media&fields=id,name,size,md5Checksum",
                content, "application/octet-stream", Bearer(FToken));
  }

  // The loop stops at 50 pages, so a paging bug cannot make it run forever; the token is
  // URL-encoded before it is sent back.
  nlohmann::json ListAll(int pageSize) {
    nlohmann::json all = nlohmann::json::array();
    std::string token;
    for (int page = 0; page < 50; ++page) {
      const auto answer = Get(
          "/google/drive/v3/files/" + FFile + "/revisions?pageSize=" + std::to_string(pageSize) +
          "&fields=" + Enc(kRevisionFields) + (token.empty() ? "" : "&pageToken=" + Enc(token)));
      EXPECT_EQ(answer.FStatus, 200) << answer.FBody;
      const auto body = answer.Json();
      for (const auto& revision : body["revisions"]) all.push_back(revision);
      // A missing nextPageToken becomes "", which marks the last page.
      token = body.value("nextPageToken", "");
      if (token.empty()) break;
    }
    return all;
  }

  std::string FToken;
  std::string FRoot;
  std::string FFile;
};

TEST_F(DriveRevisionsTest, EveryContentChangeAddsARevisionWithItsOwnBytes) {
  ASSERT_EQ(UploadContent("two!").FStatus, 200);
  ASSERT_EQ(UploadContent("three").FStatus, 200);
  // Revisions are listed oldest first: sizes 3, 4, 5 match "one", "two!" and "three".
  const auto revisions = ListAll(200);
  ASSERT_EQ(revisions.size(), 3U);
  EXPECT_EQ(revisions[0]["size"], "3");
  EXPECT_EQ(revisions[1]["size"], "4");
  EXPECT_EQ(revisions[2]["size"], "5");
  EXPECT_NE(revisions[0]["md5Checksum"], revisions[1]["md5Checksum"]);
  // The newest entry is the head revision, so its id and checksum equal the file's.
  EXPECT_EQ(revisions[2]["md5Checksum"], FCloud->DriveFile(FFile)->FMd5);
  EXPECT_EQ(revisions[2]["id"], FCloud->DriveFile(FFile)->FHeadRevisionId);
  EXPECT_EQ(revisions[0]["keepForever"], false);
  EXPECT_EQ(revisions[0]["originalFilename"], "db.bak");
  const std::string oldId = revisions[0]["id"];
  // alt=media on a revision id returns that revision's bytes, not the current content.
  const auto old = Get("/google/drive/v3/files/" + FFile + "/revisions/" + oldId + "?alt=media");
  EXPECT_EQ(old.FStatus, 200);
  EXPECT_EQ(old.FBody, "one");
  EXPECT_EQ(Get("/google/drive/v3/files/" + FFile + "?alt=media").FBody, "three");
}

TEST_F(DriveRevisionsTest, DefaultItemsAndPagingAcrossPages) {
  // Four uploads plus the initial content make 5 revisions; at pageSize 2 that is three pages of
  // 2, 2 and 1.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(UploadContent("v" + std::to_string(i)).FStatus, 200);
  const auto paged = ListAll(2);
  EXPECT_EQ(paged.size(), 5U);
  EXPECT_EQ(paged, ListAll(200));
  // Without a fields parameter, each revision has only kind, id, mimeType and modifiedTime.
  const auto defaults = Get("/google/drive/v3/files/" + FFile + "/revisions").Json();
  std::set<std::string> keys;
  for (const auto& item : defaults["revisions"][0].items()) keys.insert(item.key());
  EXPECT_EQ(keys, (std::set<std::string>{"kind", "id", "mimeType", "modifiedTime"}));
  EXPECT_EQ(defaults["kind"], "drive#revisionList");
}

TEST_F(DriveRevisionsTest, KeepForeverPatchAnswersTheSelectedFields) {
  const std::string head = FCloud->DriveFile(FFile)->FHeadRevisionId;
  // The fields parameter limits the PATCH answer to id and keepForever.
  const auto answer = Send(
      "PATCH", "/google/drive/v3/files/" + FFile + "/revisions/" + head + "?fields=id,keepForever",
      R"({"keepForever":true})", "application/json", Bearer(FToken));
  ASSERT_EQ(answer.FStatus, 200) << answer.FBody;
  EXPECT_EQ(answer.Json(), nlohmann::json({{"id", head}, {"keepForever", true}}));
  // size is not a writable field, so the PATCH is refused with 403.
  const auto notWritable = Send("PATCH", "/google/drive/v3/files/" + FFile + "/revisions/" + head,
                                R"({"size":"1"})", "application/json", Bearer(FToken));
  EXPECT_EQ(notWritable.FStatus, 403);
  const auto unknown = Get("/google/drive/v3/files/" + FFile + "/revisions/0Bnope");
  EXPECT_EQ(unknown.FStatus, 404);
  EXPECT_EQ(unknown.Json()["error"]["errors"][0]["reason"], "notFound");
}

TEST_F(DriveRevisionsTest, OldRevisionsAgeOutUnlessKeptForever) {
  ASSERT_EQ(UploadContent("two").FStatus, 200);
  ASSERT_EQ(UploadContent("three").FStatus, 200);
  const auto before = ListAll(200);
  const std::string pinned = before[0]["id"];
  const std::string loose = before[1]["id"];
  ASSERT_EQ(Send("PATCH", "/google/drive/v3/files/" + FFile + "/revisions/" + pinned,
                 R"({"keepForever":true})", "application/json", Bearer(FToken))
                .FStatus,
            200);
  // After 31 days the unpinned old revision is gone, while the pinned one and the head remain.
  FCloud->AdvanceClock(std::chrono::hours(24 * 31));
  FToken = FCloud->IssueDriveTokens(kUser).FAccessToken;
  const auto after = ListAll(200);
  ASSERT_EQ(after.size(), 2U);
  EXPECT_EQ(after[0]["id"], pinned);
  EXPECT_EQ(after[1]["id"], before[2]["id"]);
  EXPECT_EQ(Get("/google/drive/v3/files/" + FFile + "/revisions/" + loose).FStatus, 404);
}

TEST_F(DriveRevisionsTest, AHundredAndFirstOldRevisionPushesOutTheOldestUnpinned) {
  const std::string first = FCloud->DriveFile(FFile)->FHeadRevisionId;
  // 101 direct updates would give 102 revisions, but the limit of head plus 100 old ones drops the
  // oldest unpinned revision, which is the original.
  for (int i = 0; i < 101; ++i) FCloud->UpdateDriveFileContent(FFile, std::to_string(i));
  const auto view = FCloud->DriveFile(FFile);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->FRevisionIds.size(), 101U);  // head plus 100 old ones
  EXPECT_NE(view->FRevisionIds.front(), first);
  // The content is the last update, i = 100.
  EXPECT_EQ(FCloud->DriveFileContent(FFile), "100");
}

TEST_F(DriveRevisionsTest, KeptRevisionsCountTowardTheQuota) {
  // Usage counts only the head, 10 bytes, until the old 3-byte revision is pinned, which brings it
  // to 13.
  ASSERT_EQ(UploadContent("0123456789").FStatus, 200);  // head 10 bytes, old "one" 3 bytes
  const std::string quotaPath = "/google/drive/v3/about?fields=" + Enc("storageQuota(usage)");
  EXPECT_EQ(Get(quotaPath).Json()["storageQuota"]["usage"], "10");
  const std::string old = FCloud->DriveFile(FFile)->FRevisionIds.front();
  ASSERT_EQ(Send("PATCH", "/google/drive/v3/files/" + FFile + "/revisions/" + old,
                 R"({"keepForever":true})", "application/json", Bearer(FToken))
                .FStatus,
            200);
  EXPECT_EQ(Get(quotaPath).Json()["storageQuota"]["usage"], "13");
  const auto meta = Get("/google/drive/v3/files/" + FFile + "?fields=quotaBytesUsed").Json();
  EXPECT_EQ(meta["quotaBytesUsed"], "13");
}

TEST_F(DriveRevisionsTest, DeletingRevisionsButNeverTheLastOne) {
  const std::string only = FCloud->DriveFile(FFile)->FHeadRevisionId;
  // The only revision of a file cannot be deleted, and the request fails with 400. After a second
  // upload the original is no longer the head and can be deleted, which leaves one revision.
  const auto refused = Send("DELETE", "/google/drive/v3/files/" + FFile + "/revisions/" + only, {},
                            {}, Bearer(FToken));
  EXPECT_EQ(refused.FStatus, 400);
  ASSERT_EQ(UploadContent("two").FStatus, 200);
  const auto deleted = Send("DELETE", "/google/drive/v3/files/" + FFile + "/revisions/" + only, {},
                            {}, Bearer(FToken));
  EXPECT_EQ(deleted.FStatus, 204);
  EXPECT_EQ(FCloud->DriveFile(FFile)->FRevisionIds.size(), 1U);
}

}  // namespace
}  // namespace brevanto::devcloud::testing
