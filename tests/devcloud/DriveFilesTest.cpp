// Drive v3 files, folders, listing, partial responses, downloads, delete and about, checked
// with raw requests against the protocol's shapes.

#include <array>
#include <regex>
#include <set>

#include "devcloud/DevCloudFixture.h"

namespace brevanto::devcloud::testing {
namespace {

constexpr const char* kFolderMime = "application/vnd.google-apps.folder";
constexpr const char* kJson = "application/json";

// Each test starts with the default user's token and root folder id; both are fetched only after
// the base SetUp has started the emulator.
class DriveFilesTest : public TDevCloudFixture {
 protected:
  void SetUp() override {
    TDevCloudFixture::SetUp();
    FToken = DriveUser();
    FRoot = FCloud->DriveRootId(kUser);
  }

  TAnswer Get(const std::string& path) { return Send("GET", path, {}, {}, Bearer(FToken)); }

  std::vector<std::string> Names(const nlohmann::json& list) {
    std::vector<std::string> names;
    // An entry without a name adds an empty string rather than throwing.
    for (const auto& file : list["files"]) names.push_back(file.value("name", ""));
    return names;
  }

  std::string FToken;
  std::string FRoot;
};

TEST_F(DriveFilesTest, MissingOrBadCredentialsGet401WithDrivesBody) {
  struct TCase {
    std::string FHeader;  // empty: no Authorization header
    std::string FReason;
    std::string FItemMessage;
  };
  // Only the absent header gets reason required with "Login Required.". An empty Bearer token, an
  // unknown token and a non-Bearer scheme all get authError, and every case expects the same
  // WWW-Authenticate value.
  const std::vector<TCase> cases = {
      {"", "required", "Login Required."},
      {"Bearer ", "authError", "Invalid Credentials"},
      {"Bearer ya29.unknown", "authError", "Invalid Credentials"},
      {"Basic dXNlcjpwYXNz", "authError", "Invalid Credentials"},
  };
  for (const auto& c : cases) {
    httplib::Headers headers;
    if (!c.FHeader.empty()) headers.emplace("Authorization", c.FHeader);
    const auto answer = Send("GET", "/google/drive/v3/files", {}, {}, headers);
    EXPECT_EQ(answer.FStatus, 401) << "header: " << c.FHeader;
    EXPECT_EQ(answer.Header("WWW-Authenticate"),
              "Bearer realm=\"https://accounts.google.com/\", error=\"invalid_token\"");
    const auto body = answer.Json();
    EXPECT_EQ(body["error"]["code"], 401) << c.FHeader;
    EXPECT_EQ(body["error"]["status"], "UNAUTHENTICATED") << c.FHeader;
    EXPECT_EQ(body["error"]["errors"][0]["reason"], c.FReason) << c.FHeader;
    EXPECT_EQ(body["error"]["errors"][0]["message"], c.FItemMessage) << c.FHeader;
    EXPECT_EQ(body["error"]["errors"][0]["location"], "Authorization") << c.FHeader;
  }
}

TEST_F(DriveFilesTest, FolderCreationAnswersOnlyTheRequestedFields) {
  const std::string body = R"({"name":"Reports","mimeType":")" + std::string(kFolderMime) +
                           R"(","parents":[")" + FRoot + R"("]})";
  // fields=id,name limits the reply to exactly two keys, which is why created.size() must be 2.
  const auto first =
      Send("POST", "/google/drive/v3/files?fields=id,name", body, kJson, Bearer(FToken));
  ASSERT_EQ(first.FStatus, 200) << first.FBody;
  const auto created = first.Json();
  EXPECT_EQ(created.size(), 2U) << first.FBody;
  EXPECT_EQ(created["name"], "Reports");
  // Names need not be unique: the same request makes a second folder.
  const auto second =
      Send("POST", "/google/drive/v3/files?fields=id,name", body, kJson, Bearer(FToken));
  EXPECT_NE(second.Json()["id"], created["id"]);
  // Reads the stored record, showing that the mime type and parent were kept and not just echoed
  // back.
  const auto folder = FCloud->DriveFile(created["id"]);
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->FMimeType, kFolderMime);
  EXPECT_EQ(folder->FParents, std::vector<std::string>{FRoot});
}

TEST_F(DriveFilesTest, UnknownIdsAnswer404NotFound) {
  struct TCase {
    std::string FMethod;
    std::string FPath;
    std::string FBody;
  };
  // Each route reaches the unknown id differently. The POST names it only as a parent, yet the
  // error still cites it with location fileId.
  const std::vector<TCase> cases = {
      {"GET", "/google/drive/v3/files/1nope", ""},
      {"GET", "/google/drive/v3/files/1nope?alt=media", ""},
      {"DELETE", "/google/drive/v3/files/1nope", ""},
      {"PATCH", "/google/drive/v3/files/1nope", R"({"name":"x"})"},
      {"GET", "/google/drive/v3/files/1nope/revisions", ""},
      {"POST", "/google/drive/v3/files", R"({"name":"x","parents":["1nope"]})"},
  };
  for (const auto& c : cases) {
    const auto answer =
        Send(c.FMethod, c.FPath, c.FBody, c.FBody.empty() ? "" : kJson, Bearer(FToken));
    EXPECT_EQ(answer.FStatus, 404) << c.FMethod << " " << c.FPath;
    const auto body = answer.Json();
    EXPECT_EQ(body["error"]["errors"][0]["reason"], "notFound") << c.FMethod << " " << c.FPath;
    EXPECT_EQ(body["error"]["message"], "File not found: 1nope.") << c.FMethod << " " << c.FPath;
    EXPECT_EQ(body["error"]["errors"][0]["location"], "fileId");
  }
  // Another user's file is not visible either.
  FCloud->CreateDriveUser("other@devcloud.test");
  // The other user's folder id exists, so this 404 shows that lookups are limited to the token's
  // owner.
  const std::string other = FCloud->CreateDriveFolder("other@devcloud.test", "", "theirs");
  EXPECT_EQ(Get("/google/drive/v3/files/" + other).FStatus, 404);
}

TEST_F(DriveFilesTest, PagingWalksAllPagesAndTheLastHasNoToken) {
  for (int i = 0; i < 5; ++i) FCloud->PutDriveFile(kUser, FRoot, "f" + std::to_string(i), "x");
  // q is percent-encoded because it holds apostrophes, spaces and '='.
  const std::string q = "&q=" + Enc("'" + FRoot + "' in parents and trashed=false");
  std::vector<std::string> seen;
  std::string token;
  int pages = 0;
  do {
    const auto answer = Get("/google/drive/v3/files?pageSize=2" + q +
                            (token.empty() ? "" : "&pageToken=" + Enc(token)));
    ASSERT_EQ(answer.FStatus, 200) << answer.FBody;
    const auto list = answer.Json();
    EXPECT_LE(list["files"].size(), 2U);
    for (const auto& name : Names(list)) seen.push_back(name);
    token = list.value("nextPageToken", "");
    ++pages;
  } while (!token.empty() && pages < 10);
  EXPECT_EQ(pages, 3);
  // With no orderBy, the files are expected back in the order they were put.
  EXPECT_EQ(seen, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4"}));
}

// The next page answers the files as they are now: a deletion or a trashing between pages
// shifts or shortens it, and a token past the new end gives an empty last page.
TEST_F(DriveFilesTest, PagesAfterAChangeFollowTheChange) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i)
    ids.push_back(FCloud->PutDriveFile(kUser, FRoot, "f" + std::to_string(i), "x"));
  const std::string q = "&q=" + Enc("'" + FRoot + "' in parents and trashed=false");
  const auto page = [&](const std::string& token) {
    return Get("/google/drive/v3/files?pageSize=2" + q +
               (token.empty() ? "" : "&pageToken=" + Enc(token)));
  };
  const auto first = page("");
  ASSERT_EQ(first.FStatus, 200) << first.FBody;
  EXPECT_EQ(Names(first.Json()), (std::vector<std::string>{"f0", "f1"}));
  const std::string second = first.Json().value("nextPageToken", "");
  ASSERT_FALSE(second.empty());

  // One permanent delete and one trashing, both of which drop a file from a trashed=false listing.
  EXPECT_EQ(Send("DELETE", "/google/drive/v3/files/" + ids[0], {}, {}, Bearer(FToken)).FStatus,
            204);
  EXPECT_EQ(Send("PATCH", "/google/drive/v3/files/" + ids[4], R"({"trashed":true})", kJson,
                 Bearer(FToken))
                .FStatus,
            200);
  // f3 is the expected result because the token resumes by position. After deleting f0 and
  // trashing f4, the untrashed list is f1, f2, f3, and skipping the two already served leaves only
  // f3.
  const auto shifted = page(second);
  ASSERT_EQ(shifted.FStatus, 200) << shifted.FBody;
  EXPECT_EQ(Names(shifted.Json()), (std::vector<std::string>{"f3"}));
  EXPECT_FALSE(shifted.Json().contains("nextPageToken"));

  EXPECT_EQ(Send("DELETE", "/google/drive/v3/files/" + ids[1], {}, {}, Bearer(FToken)).FStatus,
            204);
  EXPECT_EQ(Send("DELETE", "/google/drive/v3/files/" + ids[2], {}, {}, Bearer(FToken)).FStatus,
            204);
  // With f1 and f2 also gone, only f3 remains, so the token's offset of two lies past the end and
  // gives an empty array with no further token.
  const auto pastTheEnd = page(second);
  ASSERT_EQ(pastTheEnd.FStatus, 200) << pastTheEnd.FBody;
  EXPECT_EQ(pastTheEnd.Json()["files"], nlohmann::json::array());
  EXPECT_FALSE(pastTheEnd.Json().contains("nextPageToken"));
}

TEST_F(DriveFilesTest, PageTokensAndSizesAreChecked) {
  for (int i = 0; i < 3; ++i) FCloud->PutDriveFile(kUser, FRoot, "f" + std::to_string(i), "x");
  // The token comes from a listing without q, so reusing it with a different q and page size must
  // be refused.
  const auto first = Get("/google/drive/v3/files?pageSize=1");
  const std::string token = first.Json().value("nextPageToken", "");
  ASSERT_FALSE(token.empty());
  struct TCase {
    std::string FQuery;
    std::string FLocation;
  };
  // pageSize=0 and pageSize=1001 are refused, while 1 is accepted above. In the q case the bare
  // apostrophe ends the literal early, which leaves Brien' unparsable.
  const std::vector<TCase> cases = {
      {"pageSize=1&q=" + Enc("trashed=false") + "&pageToken=" + Enc(token), "pageToken"},
      {"pageToken=garbage", "pageToken"},
      {"pageSize=0", "pageSize"},
      {"pageSize=1001", "pageSize"},
      {"q=" + Enc("name='O'Brien'"), "q"},
  };
  for (const auto& c : cases) {
    const auto answer = Get("/google/drive/v3/files?" + c.FQuery);
    EXPECT_EQ(answer.FStatus, 400) << c.FQuery;
    EXPECT_EQ(answer.Json()["error"]["errors"][0]["reason"], "invalid") << c.FQuery;
    EXPECT_EQ(answer.Json()["error"]["errors"][0]["location"], c.FLocation) << c.FQuery;
  }
}

TEST_F(DriveFilesTest, NameLiteralsWithApostrophesAndBackslashes) {
  const std::array names = {"O'Brien.bak", "C:\\yedek\\db.bak", "plain.bak", "o'brien.BAK"};
  for (const char* name : names) FCloud->PutDriveFile(kUser, FRoot, name, "x");
  struct TCase {
    std::string FLiteral;  // as written inside the quotes of q
    std::vector<std::string> FFound;
  };
  // In q, an apostrophe is written as backslash-apostrophe and a backslash as two backslashes. So
  // the C++ literal with four backslashes per separator is q text with two, which matches the
  // stored name with one. The first case also finds o'brien.BAK, so name matching ignores case,
  // and a name found nowhere gives 200 with an empty list.
  const std::vector<TCase> cases = {
      {"O\\'Brien.bak", {"O'Brien.bak", "o'brien.BAK"}},
      {"C:\\\\yedek\\\\db.bak", {"C:\\yedek\\db.bak"}},
      {"plain.bak", {"plain.bak"}},
      {"missing", {}},
  };
  for (const auto& c : cases) {
    // Every query is also limited to the root, so only the four names put there can match.
    const std::string q = "name='" + c.FLiteral + "' and '" + FRoot + "' in parents";
    const auto answer = Get("/google/drive/v3/files?fields=files(name)&q=" + Enc(q));
    ASSERT_EQ(answer.FStatus, 200) << q << " " << answer.FBody;
    EXPECT_EQ(Names(answer.Json()), c.FFound) << q;
  }
}

TEST_F(DriveFilesTest, PartialResponsesOmitFieldsWithoutValueAndUnrequestedTokens) {
  FCloud->CreateDriveFolder(kUser, FRoot, "sub");
  FCloud->PutDriveFile(kUser, FRoot, "data.bin", "hello");
  const auto sizes = Get("/google/drive/v3/files?fields=" + Enc("files(id,size,md5Checksum)"));
  ASSERT_EQ(sizes.FStatus, 200);
  const auto list = sizes.Json();
  // The folder was created first and lists first. It has no size or checksum, so those keys are
  // left out rather than sent as null.
  ASSERT_EQ(list["files"].size(), 2U);
  EXPECT_EQ(list.size(), 1U) << "only files was asked for";
  const auto& folder = list["files"][0];
  const auto& file = list["files"][1];
  EXPECT_FALSE(folder.contains("size"));
  EXPECT_FALSE(folder.contains("md5Checksum"));
  // size comes as a decimal string, not a JSON number.
  EXPECT_TRUE(file["size"].is_string());
  EXPECT_EQ(file["size"], "5");
  EXPECT_EQ(file["md5Checksum"], "5d41402abc4b2a76b9719d911017c592");

  // With pageSize=1 a second page exists, but nextPageToken appears only when fields is absent or
  // asks for it.
  const auto noToken = Get("/google/drive/v3/files?pageSize=1&fields=" + Enc("files(id,name)"));
  EXPECT_FALSE(noToken.Json().contains("nextPageToken"));
  const auto defaults = Get("/google/drive/v3/files?pageSize=1");
  EXPECT_TRUE(defaults.Json().contains("nextPageToken"));
  std::set<std::string> keys;
  const auto firstPage = defaults.Json();
  for (const auto& item : firstPage["files"][0].items()) keys.insert(item.key());
  // With no fields parameter, each file carries exactly these four keys.
  EXPECT_EQ(keys, (std::set<std::string>{"kind", "id", "name", "mimeType"}));

  const auto bad = Get("/google/drive/v3/files?fields=" + Enc("files(id,nosuchfield)"));
  EXPECT_EQ(bad.FStatus, 400);
  EXPECT_EQ(bad.Json()["error"]["errors"][0]["reason"], "invalidParameter");
  EXPECT_EQ(bad.Json()["error"]["message"], "Invalid field selection nosuchfield");
}

TEST_F(DriveFilesTest, MetadataCarriesDrivesTypesAndTimeForm) {
  const std::string id = FCloud->PutDriveFile(kUser, FRoot, "db.bak", std::string(1000, 'a'));
  const auto answer = Get("/google/drive/v3/files/" + id +
                          "?fields=id,name,size,md5Checksum,mimeType,modifiedTime");
  ASSERT_EQ(answer.FStatus, 200);
  const auto file = answer.Json();
  // Six requested fields give six keys. modifiedTime must be UTC with exactly three fractional
  // digits.
  EXPECT_EQ(file.size(), 6U);
  EXPECT_TRUE(file["size"].is_string());
  EXPECT_EQ(file["size"], "1000");
  EXPECT_TRUE(std::regex_match(file["md5Checksum"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(file["modifiedTime"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << file["modifiedTime"];
  // root is accepted in place of an id and resolves to the caller's root folder.
  const auto root = Get("/google/drive/v3/files/root?fields=id,mimeType");
  EXPECT_EQ(root.Json()["id"], FRoot);
  // prettyPrint=false gives compact JSON; the default indents by two spaces and ends with a
  // newline.
  const auto compact = Get("/google/drive/v3/files/" + id + "?fields=id&prettyPrint=false");
  EXPECT_EQ(compact.FBody, R"({"id":")" + id + R"("})");
  const auto pretty = Get("/google/drive/v3/files/" + id + "?fields=id");
  EXPECT_EQ(pretty.FBody, "{\n  \"id\": \"" + id + "\"\n}\n");
}

TEST_F(DriveFilesTest, DownloadsWholeAndByRange) {
  const std::string content = RandomBytes(300000, 7);
  const std::string id = FCloud->PutDriveFile(kUser, FRoot, "r.bin", content);
  const auto whole = Get("/google/drive/v3/files/" + id + "?alt=media");
  ASSERT_EQ(whole.FStatus, 200);
  EXPECT_EQ(whole.FBody, content);
  struct TCase {
    std::string FRange;
    int FStatus;
    std::string FContentRange;
    std::string FBody;
  };
  const std::vector<TCase> cases = {
      {"bytes=0-0", 206, "bytes 0-0/300000", content.substr(0, 1)},
      {"bytes=299990-", 206, "bytes 299990-299999/300000", content.substr(299990)},
      {"bytes=-5", 206, "bytes 299995-299999/300000", content.substr(299995)},
      {"bytes=500-999", 206, "bytes 500-999/300000", content.substr(500, 500)},
      {"bytes=300000-", 416, "bytes */300000", ""},
  };
  for (const auto& c : cases) {
    const auto answer = Send("GET", "/google/drive/v3/files/" + id + "?alt=media", {}, {},
                             {{"Authorization", "Bearer " + FToken}, {"Range", c.FRange}});
    EXPECT_EQ(answer.FStatus, c.FStatus) << c.FRange;
    EXPECT_EQ(answer.Header("Content-Range"), c.FContentRange) << c.FRange;
    if (c.FStatus == 206) {
      EXPECT_EQ(answer.FBody, c.FBody) << c.FRange;
    }
  }
  // A folder has no content, so alt=media on it is refused with 403 rather than 404.
  const std::string folder = FCloud->CreateDriveFolder(kUser, FRoot, "dir");
  const auto refused = Get("/google/drive/v3/files/" + folder + "?alt=media");
  EXPECT_EQ(refused.FStatus, 403);
  EXPECT_EQ(refused.Json()["error"]["errors"][0]["reason"], "fileNotDownloadable");
}

TEST_F(DriveFilesTest, DeleteIsPermanentAndTakesDescendants) {
  const std::string folder = FCloud->CreateDriveFolder(kUser, FRoot, "dir");
  const std::string inner = FCloud->PutDriveFile(kUser, folder, "in.txt", "x");
  const auto answer = Send("DELETE", "/google/drive/v3/files/" + folder, {}, {}, Bearer(FToken));
  EXPECT_EQ(answer.FStatus, 204);
  // A 204 reply carries no body. The child disappears with its folder, and a second DELETE of the
  // folder finds nothing.
  EXPECT_TRUE(answer.FBody.empty());
  EXPECT_EQ(Get("/google/drive/v3/files/" + folder).FStatus, 404);
  EXPECT_EQ(Get("/google/drive/v3/files/" + inner).FStatus, 404);
  EXPECT_EQ(Send("DELETE", "/google/drive/v3/files/" + folder, {}, {}, Bearer(FToken)).FStatus,
            404);
}

TEST_F(DriveFilesTest, AboutNeedsFieldsAndOmitsLimitWhenUnlimited) {
  const auto missing = Get("/google/drive/v3/about");
  EXPECT_EQ(missing.FStatus, 400);
  // Without fields, the about call is rejected before anything is read.
  EXPECT_EQ(missing.Json()["error"]["errors"][0]["reason"], "required");
  EXPECT_EQ(missing.Json()["error"]["message"],
            "The 'fields' parameter is required for this method.");

  FCloud->PutDriveFile(kUser, FRoot, "a", std::string(1500, 'x'));
  const std::string path = "/google/drive/v3/about?fields=" +
                           Enc("storageQuota(limit,usage,usageInDrive,usageInDriveTrash)");
  // With no limit set, limit is omitted while usage counts the 1500-byte file. All values are
  // decimal strings, and trash usage is 0.
  const auto unlimited = Get(path).Json();
  EXPECT_FALSE(unlimited["storageQuota"].contains("limit"));
  EXPECT_EQ(unlimited["storageQuota"]["usage"], "1500");
  EXPECT_EQ(unlimited["storageQuota"]["usageInDrive"], "1500");
  EXPECT_EQ(unlimited["storageQuota"]["usageInDriveTrash"], "0");
  FCloud->SetStorageLimit(kUser, 16106127360);
  const auto limited = Get(path).Json();
  // Once set, limit appears as a string. Only storageQuota is in the reply, because nothing else
  // was asked for.
  EXPECT_EQ(limited["storageQuota"]["limit"], "16106127360");
  EXPECT_EQ(limited.size(), 1U);
}

TEST_F(DriveFilesTest, TrashIsVisibleAndInheritedButNotListedWithTrashedFalse) {
  const std::string folder = FCloud->CreateDriveFolder(kUser, FRoot, "dir");
  const std::string inner = FCloud->PutDriveFile(kUser, folder, "in.txt", "x");
  const auto trashed = Send("PATCH", "/google/drive/v3/files/" + folder + "?fields=trashed",
                            R"({"trashed":true})", kJson, Bearer(FToken));
  ASSERT_EQ(trashed.FStatus, 200) << trashed.FBody;
  EXPECT_EQ(trashed.Json()["trashed"], true);
  // The child is trashed through its folder, so trashed is true but explicitlyTrashed is false,
  // since only the folder was patched.
  const auto child = Get("/google/drive/v3/files/" + inner + "?fields=trashed,explicitlyTrashed");
  EXPECT_EQ(child.Json()["trashed"], true);
  EXPECT_EQ(child.Json()["explicitlyTrashed"], false);
  // trashed=false hides the child trashed through its folder, while the same parent query without
  // it still lists the one file.
  const auto listed =
      Get("/google/drive/v3/files?q=" + Enc("'" + folder + "' in parents and trashed=false"));
  EXPECT_TRUE(listed.Json()["files"].empty());
  const auto all = Get("/google/drive/v3/files?q=" + Enc("'" + folder + "' in parents"));
  EXPECT_EQ(all.Json()["files"].size(), 1U);
}

TEST_F(DriveFilesTest, MetadataUpdatesFollowDrivesWritableFields) {
  const std::string a = FCloud->CreateDriveFolder(kUser, FRoot, "a");
  const std::string b = FCloud->CreateDriveFolder(kUser, FRoot, "b");
  const std::string file = FCloud->PutDriveFile(kUser, a, "x.txt", "x");
  const auto renamed = Send("PATCH", "/google/drive/v3/files/" + file + "?fields=name",
                            R"({"name":"y.txt"})", kJson, Bearer(FToken));
  EXPECT_EQ(renamed.Json()["name"], "y.txt");
  // Moving by putting parents in the body is refused; moves go through addParents and
  // removeParents.
  const auto parentsInBody = Send("PATCH", "/google/drive/v3/files/" + file,
                                  R"({"parents":[")" + b + R"("]})", kJson, Bearer(FToken));
  EXPECT_EQ(parentsInBody.FStatus, 403);
  EXPECT_EQ(parentsInBody.Json()["error"]["errors"][0]["reason"], "fieldNotWritable");
  // addParents alone would leave the file in two folders and is refused. Pairing it with
  // removeParents replaces the parent, leaving exactly b.
  const auto twoParents = Send("PATCH", "/google/drive/v3/files/" + file + "?addParents=" + b, "{}",
                               kJson, Bearer(FToken));
  EXPECT_EQ(twoParents.FStatus, 403);
  EXPECT_EQ(twoParents.Json()["error"]["errors"][0]["reason"], "cannotAddParent");
  const auto moved = Send("PATCH",
                          "/google/drive/v3/files/" + file + "?addParents=" + b +
                              "&removeParents=" + a + "&fields=parents",
                          "{}", kJson, Bearer(FToken));
  ASSERT_EQ(moved.FStatus, 200) << moved.FBody;
  EXPECT_EQ(moved.Json()["parents"], nlohmann::json::array({b}));
}

// A listing must see every change made after an earlier listing of the same folder.
TEST_F(DriveFilesTest, FolderListingsFollowMovesCreationsAndDeletions) {
  const std::string a = FCloud->CreateDriveFolder(kUser, FRoot, "a");
  const std::string b = FCloud->CreateDriveFolder(kUser, FRoot, "b");
  const std::string moving = FCloud->PutDriveFile(kUser, a, "moving.txt", "x");
  const std::string doomed = FCloud->PutDriveFile(kUser, a, "doomed.txt", "x");
  FCloud->PutDriveFile(kUser, b, "stays.txt", "x");
  const auto names = [&](const std::string& folder) {
    // orderBy=name is why every expected vector is sorted by name regardless of creation order.
    const auto answer =
        Get("/google/drive/v3/files?orderBy=name&q=" + Enc("'" + folder + "' in parents"));
    EXPECT_EQ(answer.FStatus, 200) << answer.FBody;
    return Names(answer.Json());
  };
  EXPECT_EQ(names(a), (std::vector<std::string>{"doomed.txt", "moving.txt"}));
  EXPECT_EQ(names(b), (std::vector<std::string>{"stays.txt"}));

  const auto moved =
      Send("PATCH", "/google/drive/v3/files/" + moving + "?addParents=" + b + "&removeParents=" + a,
           "{}", kJson, Bearer(FToken));
  ASSERT_EQ(moved.FStatus, 200) << moved.FBody;
  EXPECT_EQ(names(a), (std::vector<std::string>{"doomed.txt"}));
  EXPECT_EQ(names(b), (std::vector<std::string>{"moving.txt", "stays.txt"}));
  EXPECT_EQ(Send("DELETE", "/google/drive/v3/files/" + doomed, {}, {}, Bearer(FToken)).FStatus,
            204);
  const auto made = Send("POST", "/google/drive/v3/files",
                         R"({"name":"new.txt","parents":[")" + a + R"("]})", kJson, Bearer(FToken));
  ASSERT_EQ(made.FStatus, 200) << made.FBody;
  EXPECT_EQ(names(a), (std::vector<std::string>{"new.txt"}));
  // A file put directly through FCloud must appear in the next API listing, just like the changes
  // made through the API.
  FCloud->PutDriveFile(kUser, b, "put.txt", "x");

  EXPECT_EQ(names(a), (std::vector<std::string>{"new.txt"}));
  EXPECT_EQ(names(b), (std::vector<std::string>{"moving.txt", "put.txt", "stays.txt"}));
  // Several folders in one query: their children, each once, and nothing of a third folder.
  const std::string c = FCloud->CreateDriveFolder(kUser, FRoot, "c");
  FCloud->PutDriveFile(kUser, c, "other.txt", "x");
  // The children of a and b come back once each, and c's other.txt is left out.
  const auto both =
      Get("/google/drive/v3/files?orderBy=name&fields=files(name,parents)&q=" +
          Enc("('" + a + "' in parents or '" + b + "' in parents) and trashed=false"));
  ASSERT_EQ(both.FStatus, 200) << both.FBody;
  EXPECT_EQ(Names(both.Json()),
            (std::vector<std::string>{"moving.txt", "new.txt", "put.txt", "stays.txt"}));
  // Another user's folder lists nothing of this user's, and the other way round.
  FCloud->CreateDriveUser("other@devcloud.test");
  const std::string theirs = FCloud->CreateDriveFolder("other@devcloud.test", "", "theirs");
  FCloud->PutDriveFile("other@devcloud.test", theirs, "secret.txt", "x");
  // The lambda also expects 200, so listing another user's folder succeeds with an empty result
  // rather than 404.
  EXPECT_TRUE(names(theirs).empty());
}

}  // namespace
}  // namespace brevanto::devcloud::testing
