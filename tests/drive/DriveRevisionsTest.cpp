// Content updates, revisions and downloads against the emulated Drive.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/Crypto.h"
#include "common/Files.h"
#include "drive/DriveTestSupport.h"

namespace brevanto {
namespace {

using testing::ReadTextFile;
using testing::TDriveTest;
using testing::WriteTextFile;

// The plain TDriveTest fixture, with the emulator running and the user's root in FRoot.
class DriveRevisionsTest : public TDriveTest {};

TEST_F(DriveRevisionsTest, ContentUpdatesKeepTheIdAndAddRevisions) {
  const std::string id = FCloud->PutDriveFile(kEmail, FRoot, "db.bak", "first content");
  // Different seeds give small and big different bytes and MD5s. big is 6 MiB, 6291456 bytes.
  const auto small = WriteLocalFile("db.bak", 1000, 1);
  const auto big = WriteLocalFile("big/db.bak", 6 * 1024 * 1024, 2);

  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  // Collects each (sent, total) progress call; the small update reports once, with both values at
  // 1000.
  const auto record = [&](std::int64_t sent, std::int64_t total) {
    progress.emplace_back(sent, total);
  };
  const TDriveFileInfo second = FDrive->UpdateFileContent(id, small, record);
  EXPECT_EQ(second.FileID, id);
  EXPECT_EQ(second.MD5, Md5FileHex(small));
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1000, 1000}}));
  // Only the update's request is here: PutDriveFile works on the emulator directly, and StartCloud
  // cleared the transport.
  auto sent = FTransport.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Method, "PATCH");
  EXPECT_EQ(sent[0].Url, FCloud->GoogleApiUrl() + "/upload/drive/v3/files/" + id +
                             "?uploadType=media&fields=id,name,size,md5Checksum");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(LogLinesWith("DEBUG", "Drive update HTTP 200: db.bak").size(), 1u);

  FTransport.Clear();
  // The 6 MiB update goes as a resumable session. A PATCH with body {} opens it, and then one PUT
  // carries every byte, with Content-Range 0 to 6291455 of 6291456.
  const TDriveFileInfo third = FDrive->UpdateFileContent(id, big);
  EXPECT_EQ(third.FileID, id);
  EXPECT_EQ(third.Size, 6 * 1024 * 1024);
  sent = FTransport.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Method, "PATCH");
  EXPECT_EQ(sent[0].Url, FCloud->GoogleApiUrl() + "/upload/drive/v3/files/" + id +
                             "?uploadType=resumable&fields=id,name,size,md5Checksum");
  EXPECT_EQ(sent[0].Body, "{}");
  EXPECT_EQ(sent[1].Header("Content-Range"), "bytes 0-6291455/6291456");
  EXPECT_TRUE(*FCloud->DriveFileContent(id) == ReadFileBytes(big));

  std::vector<TDriveRevisionInfo> revisions;
  // Three revisions, oldest first: the one made by PutDriveFile and the two updates.
  ASSERT_TRUE(FDrive->TryListFileRevisions(id, revisions));
  ASSERT_EQ(revisions.size(), 3u);
  EXPECT_EQ(revisions[0].MD5, Md5Hex("first content"));
  // 13 is the length of "first content".
  EXPECT_EQ(revisions[0].Size, 13);
  EXPECT_EQ(revisions[1].MD5, Md5FileHex(small));
  EXPECT_EQ(revisions[2].MD5, Md5FileHex(big));
  EXPECT_EQ(revisions[2].Size, 6 * 1024 * 1024);
  for (const auto& revision : revisions) {
    EXPECT_FALSE(revision.RevisionID.empty());
    EXPECT_FALSE(revision.KeepForever);
    EXPECT_GT(revision.ModifiedTime, 0);
  }

  // An older revision downloads its own bytes, not the head's.
  const auto restored = FDir.Path() / "restore" / "old.bak";
  ASSERT_TRUE(FDrive->DownloadFileRevision(id, revisions[0].RevisionID, restored));
  EXPECT_EQ(ReadTextFile(restored), "first content");
  // Downloading to the same path again replaces the first revision's bytes with the second's.
  ASSERT_TRUE(FDrive->DownloadFileRevision(id, revisions[1].RevisionID, restored));
  EXPECT_EQ(Md5FileHex(restored), Md5FileHex(small));
}

TEST_F(DriveRevisionsTest, KeepForeverFlag) {
  const std::string id = FCloud->PutDriveFile(kEmail, FRoot, "db.bak", "one");
  FCloud->UpdateDriveFileContent(id, "two");
  std::vector<TDriveRevisionInfo> revisions;
  ASSERT_TRUE(FDrive->TryListFileRevisions(id, revisions));
  ASSERT_EQ(revisions.size(), 2u);

  FTransport.Clear();
  // The flag is set by a PATCH with a JSON body on the revision, asking back only id and
  // keepForever.
  EXPECT_TRUE(FDrive->SetRevisionKeepForever(id, revisions[0].RevisionID, true));
  const auto sent = FTransport.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Method, "PATCH");
  EXPECT_EQ(sent[0].Url, FCloud->GoogleApiUrl() + "/drive/v3/files/" + id + "/revisions/" +
                             revisions[0].RevisionID + "?fields=id,keepForever");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].Body, R"({"keepForever":true})");
  // The emulator keeps one flag per revision, in order, and only the first was set.
  EXPECT_EQ(FCloud->DriveFile(id)->FKeepForever, (std::vector<bool>{true, false}));
  ASSERT_TRUE(FDrive->TryListFileRevisions(id, revisions));
  EXPECT_TRUE(revisions[0].KeepForever);

  EXPECT_TRUE(FDrive->SetRevisionKeepForever(id, revisions[0].RevisionID, false));
  ASSERT_TRUE(FDrive->TryListFileRevisions(id, revisions));
  EXPECT_FALSE(revisions[0].KeepForever);

  // An unknown revision gets a 404, which is logged as a warning, and the call returns false.
  EXPECT_FALSE(FDrive->SetRevisionKeepForever(id, "unknownRevision", true));
  EXPECT_EQ(LogLinesWith("WARN ", "Drive revision keepForever HTTP 404: ").size(), 1u);
  FTransport.Clear();
  // An empty file ID or a blank revision ID fails before any request. The transport was cleared
  // just above, so its empty list shows nothing was sent.
  EXPECT_FALSE(FDrive->SetRevisionKeepForever("", revisions[0].RevisionID, true));
  EXPECT_FALSE(FDrive->SetRevisionKeepForever(id, " ", true));
  EXPECT_TRUE(FTransport.Requests().empty());
}

class DriveRevisionPagingTest : public DriveRevisionsTest {
 protected:
  // Set before the base SetUp, because StartCloud builds the emulator from FCloudOptions; pages
  // hold two entries.
  void SetUp() override {
    FCloudOptions.FMaxPageSize = 2;
    DriveRevisionsTest::SetUp();
  }
};

TEST_F(DriveRevisionPagingTest, RevisionListSpansPagesAndFailsWhole) {
  const std::string id = FCloud->PutDriveFile(kEmail, FRoot, "db.bak", "r0");
  for (int i = 1; i < 5; ++i) FCloud->UpdateDriveFileContent(id, "r" + std::to_string(i));
  std::vector<TDriveRevisionInfo> revisions;
  ASSERT_TRUE(FDrive->TryListFileRevisions(id, revisions));
  ASSERT_EQ(revisions.size(), 5u);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(revisions[static_cast<size_t>(i)].MD5, Md5Hex("r" + std::to_string(i)));
  const auto sent = FTransport.Requests();
  // Five revisions at two a page need three GETs. The client asks for 200 a page, and the emulator
  // caps that at 2.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Url, FCloud->GoogleApiUrl() + "/drive/v3/files/" + id +
                             "/revisions?pageSize=200&fields=nextPageToken,revisions(id,"
                             "modifiedTime,size,md5Checksum,keepForever,originalFilename)");
  EXPECT_NE(sent[1].Url.find("&pageToken="), std::string::npos);

  // FSkip 1 lets page one through and answers every later request with 500 for 100 matches. That
  // is more than the retries use, so the listing fails after page one.
  devcloud::TFault fault;
  fault.FMethod = "GET";
  fault.FPath = "/google/drive/v3/files/*/revisions";
  fault.FSkip = 1;
  fault.FStatus = 500;
  fault.FCount = 100;
  FCloud->AddFault(fault);
  std::vector<TDriveRevisionInfo> partial;
  EXPECT_FALSE(FDrive->TryListFileRevisions(id, partial));
  // Nothing of page one is kept: the output is empty whenever the call reports failure.
  EXPECT_TRUE(partial.empty());
  EXPECT_EQ(LogLinesWith("WARN ", "Drive revision listesi HTTP 500: ").size(), 1u);
  FCloud->ClearFaults();

  // Empty pages before the end are paged over, not taken for the end.
  devcloud::TFault empty;
  empty.FKind = devcloud::TFaultKind::ShortPage;
  empty.FPath = "/google/drive/v3/files/*/revisions";
  empty.FCount = 2;
  // The first two revision GETs come back short; the client pages on and still collects all five.
  FCloud->AddFault(empty);
  ASSERT_TRUE(FDrive->TryListFileRevisions(id, partial));
  EXPECT_EQ(partial.size(), 5u);

  FTransport.Clear();
  // A blank file ID returns true with an empty list and sends nothing. partial held five entries
  // before, so the call cleared it.
  EXPECT_TRUE(FDrive->TryListFileRevisions("  ", partial));
  EXPECT_TRUE(partial.empty());
  EXPECT_TRUE(FTransport.Requests().empty());
}

TEST_F(DriveRevisionsTest, DownloadStreamsIntoPlaceThroughAPartFile) {
  // 20,000,000 pattern bytes, downloaded into folders that do not exist yet.
  const std::string content = testing::PatternBytes(20000000);
  const std::string id = FCloud->PutDriveFile(kEmail, FRoot, "big.bak", content);
  const auto dest = FDir.Path() / "new" / "nested" / "big.bak";
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  ASSERT_TRUE(FDrive->DownloadFile(id, dest, [&](std::int64_t done, std::int64_t total) {
    progress.emplace_back(done, total);
  }));
  EXPECT_TRUE(ReadFileBytes(dest) == content);
  EXPECT_FALSE(std::filesystem::exists(FDir.Path() / "new" / "nested" / "big.bak.part"));
  // The progress callback ran once, with done and total both at the full size.
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{20000000, 20000000}}));
  const auto sent = FTransport.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Url, FCloud->GoogleApiUrl() + "/drive/v3/files/" + id + "?alt=media");
  // The body is streamed into big.bak.part, and after success only big.bak remains.
  EXPECT_EQ(sent[0].ResponseFile, FDir.Path() / "new" / "nested" / "big.bak.part");

  // An existing file is replaced.
  const std::string small = FCloud->PutDriveFile(kEmail, FRoot, "small.bak", "small");
  // Downloading onto an existing file replaces its content.
  ASSERT_TRUE(FDrive->DownloadFile(small, dest));
  EXPECT_EQ(ReadTextFile(dest), "small");
}

TEST_F(DriveRevisionsTest, FailedDownloadsLeaveNoPartFileAndTheOldFileAlone) {
  const std::string id =
      FCloud->PutDriveFile(kEmail, FRoot, "db.bak", testing::PatternBytes(300000));
  const auto dest = FDir.Path() / "db.bak";
  const auto part = FDir.Path() / "db.bak.part";
  struct TCase {
    std::string_view Why;
    std::string FileId;
    bool Dropped;
  };
  const std::array cases{
      TCase{"unknown file: 404", "unknownId", false},
      TCase{"connection lost mid-body", id, true},
  };
  // A second auth, built interactive and given FAuth's tokens, and a drive over it run these
  // downloads.
  auto auth = MakeAuth(/*interactive=*/true);
  auth->SetTokenData(FAuth->TokenData());
  auto drive = MakeDrive(*auth);
  for (const TCase& c : cases) {
    // Each case starts with an old destination and a leftover part file. A failed download must
    // keep the first and remove the second.
    WriteTextFile(dest, "previous backup");
    WriteTextFile(part, "leftover of an earlier attempt");
    if (c.Dropped) {
      devcloud::TFault fault;
      fault.FKind = devcloud::TFaultKind::DropConnection;
      fault.FMethod = "GET";
      fault.FPath = "/google/drive/v3/files/" + id;
      // The connection drops after 100000 of the 300000 bytes, on every attempt.
      fault.FDropAfterBytes = 100000;
      fault.FCount = 100;  // more often than the retries last
      FCloud->AddFault(fault);
    }
    EXPECT_FALSE(drive->DownloadFile(c.FileId, dest)) << c.Why;
    EXPECT_EQ(ReadTextFile(dest), "previous backup") << c.Why;
    EXPECT_FALSE(std::filesystem::exists(part)) << c.Why;
    FCloud->ClearFaults();
  }
  // The 404 is logged as a warning and the dropped body as an error naming the destination. The
  // last text passed to the notifier is the download error.
  EXPECT_EQ(LogLinesWith("WARN ", "Indirme HTTP 404: ").size(), 1u);
  EXPECT_EQ(LogLinesWith("ERROR", "Indirme istisna: " + PathToUtf8(dest)).size(), 1u);
  EXPECT_TRUE(Notices().back().starts_with("İndirme hatası: ")) << Notices().back();

  // A failing revision download is the same, with its own texts.
  std::vector<TDriveRevisionInfo> revisions;
  ASSERT_TRUE(FDrive->TryListFileRevisions(id, revisions));
  const auto revision = revisions.at(0).RevisionID;
  devcloud::TFault fault;
  fault.FCount = 100;
  fault.FKind = devcloud::TFaultKind::DropConnection;
  // The same drop on the revision's download path, after 1000 bytes.
  fault.FPath = "/google/drive/v3/files/" + id + "/revisions/" + revision;
  fault.FDropAfterBytes = 1000;
  FCloud->AddFault(fault);
  EXPECT_FALSE(drive->DownloadFileRevision(id, revision, dest));
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_EQ(LogLinesWith("ERROR", "Drive surum indirme istisnasi: " + PathToUtf8(dest)).size(), 1u);
  EXPECT_TRUE(Notices().back().starts_with("Surum indirme hatasi: ")) << Notices().back();
}

class DriveRevisionsOfflineTest : public DriveRevisionsTest {
 protected:
  // Set in the constructor, because SetUp reads FWithCloud. There is no emulator, and the objects
  // point at kOfflineUrl.
  DriveRevisionsOfflineTest() { FWithCloud = false; }
};

TEST_F(DriveRevisionsOfflineTest, RevisionDownloadNeedsBothIds) {
  // Each pair has an empty or blank ID on at least one side.
  for (const auto& [file, revision] :
       std::vector<std::pair<std::string, std::string>>{{"", "r"}, {"f", " "}, {" ", ""}}) {
    try {
      (void)FDrive->DownloadFileRevision(file, revision, FDir.Path() / "x");
      // Reached only when DownloadFileRevision returned instead of throwing.
      ADD_FAILURE() << "no exception for '" << file << "' '" << revision << "'";
    } catch (const EBrevantoError& e) {
      EXPECT_EQ(std::string(e.what()), "Drive surum indirme icin dosya ya da surum kimligi bos.");
    }
  }
  // A blank file ID in a plain download returns false rather than throwing.
  EXPECT_FALSE(FDrive->DownloadFile(" ", FDir.Path() / "x"));
  // The transport records every request it is given, so an empty list shows that nothing was sent
  // to the closed port.
  EXPECT_TRUE(FTransport.Requests().empty());
}

}  // namespace
}  // namespace brevanto
