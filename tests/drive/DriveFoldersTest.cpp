// Folders, listings, metadata, quota and delete against the emulated Drive.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/Crypto.h"
#include "drive/DriveTestSupport.h"

namespace brevanto {
namespace {

using testing::TDriveTest;

// Builds on TDriveTest. FCloud exposes the server-side folders, request journal and fault list
// directly. FDrive is the object under test and is only driven through its public calls.
class DriveFoldersTest : public TDriveTest {
 protected:
  // Reads the server's children directly rather than through FDrive, so assertions see what really
  // exists. It keeps only untrashed folders, in DriveChildren's order, so a same-named file or a
  // trashed folder never counts as a duplicate.
  [[nodiscard]] std::vector<std::string> ChildFolderNames(const std::string& parent) const {
    std::vector<std::string> names;
    for (const auto& child : FCloud->DriveChildren(parent))
      if (child.FMimeType == kDriveFolderMimeType && !child.FTrashed) names.push_back(child.FName);
    return names;
  }

  // Listings and folder searches fail the way the test names until the faults are cleared
  // (more often than the retries last).
  void FailNextListing(std::string_view how) {
    devcloud::TFault fault;
    fault.FMethod = "GET";
    fault.FPath = "/google/drive/v3/files";
    // A count of 100 keeps the fault firing after a call has given up, so only ClearFaults ends
    // it. Anything that must succeed afterwards needs the faults cleared first.
    fault.FCount = 100;
    if (how == "status 500") {
      fault.FStatus = 500;
    } else if (how == "status 403") {
      fault.FStatus = 403;
      // A 403 with this reason is not a rate limit, so per the RetryDecision cases it is answered
      // at once instead of retried.
      fault.FReason = "insufficientFilePermissions";
    } else if (how == "error body with 200") {
      // A 200 carrying an error body checks that the client reads the payload and does not trust
      // the status alone.
      fault.FStatus = 200;
      fault.FBody = R"({"error":{"code":500,"message":"Backend Error"}})";
    } else if (how == "not json") {
      fault.FStatus = 200;
      fault.FBody = "<html>proxy</html>";
    } else {  // "connection dropped"
      // Any text not matched above lands here, including "connection dropped": the connection is
      // cut before a single byte of answer is sent.
      fault.FKind = devcloud::TFaultKind::DropConnection;
      fault.FDropAfterBytes = 0;
    }
    FCloud->AddFault(fault);
  }
};

// One entry per branch of FailNextListing. The loops below run all of them, and the log-count
// checks compare against this size.
constexpr std::array<std::string_view, 5> kListingFailures{
    "status 500", "status 403", "error body with 200", "not json", "connection dropped"};

TEST_F(DriveFoldersTest, PathSpellingsResolveTheSameFoldersOncePerObject) {
  // The reference IDs: with a fresh cache this creates "a" under FRoot, then "b" under it.
  const std::string clean = FDrive->EnsureFolderPath(FRoot, "a/b");
  ASSERT_FALSE(clean.empty());
  // at(0) relies on FRoot having no other children at this point, so its only child is the folder
  // just made.
  const std::string a = FCloud->DriveChildren(FRoot).at(0).FId;
  EXPECT_EQ(ChildFolderNames(FRoot), std::vector<std::string>{"a"});
  EXPECT_EQ(ChildFolderNames(a), std::vector<std::string>{"b"});

  // Each spelling normalizes to "a/b" or "a//b". Since "a//b" still resolves to the same ID, empty
  // segments between doubled separators are skipped rather than made into folders.
  constexpr std::array<std::string_view, 6> spellings{"a\\b",  "\\a\\b\\", "a//b",
                                                      "/a/b/", "a\\\\b",   "//a/\\b//"};
  for (const std::string_view spelling : spellings) {
    // A new object knows nothing yet: it finds, and never creates again.
    auto drive = MakeDrive(*FAuth);
    FCloud->ClearJournal();
    EXPECT_EQ(drive->EnsureFolderPath(FRoot, std::string(spelling)), clean) << spelling;
    // Two searches, one for "a" and one for "b", and no POST, because both folders already exist.
    EXPECT_EQ(JournalOf("GET", "/google/drive/v3/files").size(), 2u) << spelling;
    EXPECT_TRUE(JournalOf("POST", "").empty()) << spelling;

    // The same object asks nothing the second time, whatever the spelling.
    FCloud->ClearJournal();
    // Both answers come from the object's cache, including the prefix "a" that it learned while
    // resolving "a/b".
    EXPECT_EQ(drive->EnsureFolderPath(FRoot, "a/b"), clean) << spelling;
    EXPECT_EQ(drive->EnsureFolderPath(FRoot, "a"), a) << spelling;
    EXPECT_TRUE(FCloud->Journal().empty()) << spelling;
  }

  // Every root spelling normalizes to the empty path, which resolves to the parent itself without
  // a request.
  for (const std::string_view root : {"", "/", "\\", "//"}) {
    FCloud->ClearJournal();
    EXPECT_EQ(FDrive->EnsureFolderPath(FRoot, std::string(root)), FRoot) << "'" << root << "'";
    EXPECT_TRUE(FCloud->Journal().empty());
  }

  // After a reset the object asks again.
  FDrive->ResetFolderCache();
  FCloud->ClearJournal();
  EXPECT_EQ(FDrive->EnsureFolderPath(FRoot, "a/b"), clean);
  // Exactly the two searches again. The folders still exist, so nothing is created.
  EXPECT_EQ(FCloud->Journal().size(), 2u);
}

TEST_F(DriveFoldersTest, CreatedFolderRequestHasTheDocumentedShape) {
  // A non-ASCII name exercises the escaping of the JSON body below.
  const std::string id = FDrive->EnsureFolderPath(FRoot, "Muhasebe Şubesi");
  ASSERT_FALSE(id.empty());
  // FTransport records what the client actually sent, with headers and body, which the server
  // journal does not show.
  const auto sent = FTransport.Requests();
  // One search that finds nothing, then one creation: no extra lookup and no second attempt.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Method, "GET");
  // The search sends the same text BuildSubFolderQuery produces, URL-encoded, and asks only for id
  // and name.
  EXPECT_EQ(sent[0].Url, FCloud->GoogleApiUrl() +
                             "/drive/v3/files?fields=nextPageToken,files(id,name)&q=" +
                             UrlEncode(BuildSubFolderQuery(FRoot, "Muhasebe Şubesi")));
  EXPECT_EQ(sent[1].Method, "POST");
  EXPECT_EQ(sent[1].Url, FCloud->GoogleApiUrl() + "/drive/v3/files?fields=id,name");
  EXPECT_EQ(sent[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[1].Header("Authorization"), "Bearer " + FTokens.FAccessToken);
  EXPECT_EQ(sent[1].Body, R"({"name":"Muhasebe \u015eubesi","mimeType":)"
                          R"("application/vnd.google-apps.folder","parents":[")" +
                              FRoot + R"("]})");
  EXPECT_EQ(FCloud->DriveFile(id)->FName, "Muhasebe Şubesi");
  EXPECT_EQ(LogLinesWith("DEBUG", "Alt klasor olusturuldu: Muhasebe Şubesi -> " + id).size(), 1u);
}

TEST_F(DriveFoldersTest, NamesWithApostrophesAndBackslashesAreFoundNotDuplicated) {
  // Created server-side, bypassing FDrive and its cache, so the lookups below must find these
  // folders by search.
  const std::string obrien = FCloud->CreateDriveFolder(kEmail, FRoot, "O'Brien");
  // A backslash cannot reach a folder name through a path, but a direct search may hold one.
  const std::string slashed = FCloud->CreateDriveFolder(kEmail, FRoot, "quinn's paper\\essay");

  // The apostrophe is escaped in the query, so the search matches and no second O'Brien folder is
  // made.
  EXPECT_EQ(FDrive->EnsureFolderPath(FRoot, "O'Brien"), obrien);
  EXPECT_EQ(FDrive->FindSubFolder(FRoot, "quinn's paper\\essay"), slashed);
  // A longer name gives no match: the search compares the whole escaped literal, not a prefix.
  EXPECT_EQ(FDrive->FindSubFolder(FRoot, "O'Brien's"), "");
  EXPECT_TRUE(JournalOf("POST", "").empty());
  const auto searches = JournalOf("GET", "/google/drive/v3/files");
  // One search per call: three calls, three GETs, and nothing retried.
  ASSERT_EQ(searches.size(), 3u);
  // The query holds name='O\'Brien', built by EscapeDriveQueryLiteral and then URL-encoded.
  EXPECT_NE(searches[0].FQuery.find(UrlEncode("name='O\\'Brien'")), std::string::npos)
      << searches[0].FQuery;
  EXPECT_EQ(ChildFolderNames(FRoot).size(), 2u);
}

TEST_F(DriveFoldersTest, FailedSearchNeverCreatesADuplicateFolder) {
  const std::string existing = FCloud->CreateDriveFolder(kEmail, FRoot, "Yedekler");
  for (const std::string_view how : kListingFailures) {
    // A new object for each failure kind, so a cached ID for "Yedekler" cannot hide the failed
    // search.
    auto drive = MakeDrive(*FAuth);
    const auto before = ChildFolderNames(existing);
    FailNextListing(how);
    FCloud->ClearJournal();
    // The search for "Yedekler" fails. The call must answer empty instead of treating the failure
    // as "not found" and creating a second Yedekler.
    EXPECT_EQ(drive->EnsureFolderPath(FRoot, "Yedekler/2024"), "") << how;
    EXPECT_TRUE(JournalOf("POST", "").empty()) << how;
    EXPECT_EQ(ChildFolderNames(FRoot), std::vector<std::string>{"Yedekler"}) << how;
    // The existing folder's children are unchanged, so nothing was made under it either.
    EXPECT_EQ(ChildFolderNames(existing), before) << how;

    // The failure is not remembered: the next call finds the folder and creates the rest.
    FCloud->ClearFaults();
    // With the faults cleared, the first search finds Yedekler, the second finds no 2024, and only
    // 2024 is created.
    const std::string year = drive->EnsureFolderPath(FRoot, "Yedekler/2024");
    EXPECT_FALSE(year.empty()) << how;
    EXPECT_EQ(ChildFolderNames(existing), std::vector<std::string>{"2024"}) << how;
    FCloud->ClearFaults();
  }
  // Each failure kind leaves exactly one line of each kind, one from the folder path and one from
  // the search.
  EXPECT_EQ(LogLinesWith("ERROR", "Alt klasor aranamadi, olusturulmadi: Yedekler").size(),
            kListingFailures.size());
  EXPECT_EQ(LogLinesWith("ERROR", "FindSubFolder: Yedekler | ").size(), kListingFailures.size());

  FailNextListing("status 500");
  // Called directly, FindSubFolder reports the failure by throwing. EnsureFolderPath in the same
  // situation returns empty.
  EXPECT_THROW((void)FDrive->FindSubFolder(FRoot, "Yedekler"), EDriveListError);
}

TEST_F(DriveFoldersTest, FailedListingIsNotAnEmptyFolder) {
  const std::string folder = FCloud->CreateDriveFolder(kEmail, FRoot, "Plan");
  FCloud->PutDriveFile(kEmail, folder, "db.bak", "old");
  for (const std::string_view how : kListingFailures) {
    FailNextListing(how);
    TDriveFileInfo found;
    // The Try form answers false and leaves found empty. It never gives an "absent" answer that
    // would look like a folder without db.bak.
    EXPECT_FALSE(FDrive->TryFindFileInFolder(folder, "db.bak", found)) << how;
    EXPECT_TRUE(found.FileID.empty()) << how;

    FailNextListing(how);
    EXPECT_THROW((void)FDrive->FindFileInFolder(folder, "db.bak"), EDriveListError) << how;

    FailNextListing(how);
    // Pre-filled with a stale entry, to show that a failure clears the output instead of leaving
    // old content in it.
    std::vector<TDriveFileInfo> files(1);
    files[0].FileID = "stale";
    EXPECT_FALSE(FDrive->TryListFiles(folder, files)) << how;
    EXPECT_TRUE(files.empty()) << how;
    FCloud->ClearFaults();
  }
  // Once the faults are cleared the same lookup works, so none of the failures left state behind.
  EXPECT_EQ(FDrive->FindFileInFolder(folder, "db.bak").Name, "db.bak");
}

TEST_F(DriveFoldersTest, FindFileInFolderSkipsFoldersAndIgnoresCase) {
  const std::string folder = FCloud->CreateDriveFolder(kEmail, FRoot, "Plan");
  // A folder and a file share the name, and the lookup must return the file.
  FCloud->CreateDriveFolder(kEmail, folder, "report.rar");
  const std::string file = FCloud->PutDriveFile(kEmail, folder, "report.rar", "rar bytes");

  // The upper-case name still matches, and the returned Name is the spelling stored on Drive.
  const TDriveFileInfo found = FDrive->FindFileInFolder(folder, "REPORT.RAR");
  EXPECT_EQ(found.FileID, file);
  EXPECT_EQ(found.Name, "report.rar");
  // 9 is the byte count of "rar bytes".
  EXPECT_EQ(found.Size, 9);
  EXPECT_EQ(found.MD5, Md5Hex("rar bytes"));
  // A missing file gives an empty FileID, not an exception.
  EXPECT_EQ(FDrive->FindFileInFolder(folder, "other.rar").FileID, "");

  FCloud->ClearJournal();
  // A blank folder ID or name, whitespace only included, is refused before any request, as the
  // empty journal shows.
  EXPECT_EQ(FDrive->FindFileInFolder(" ", "report.rar").FileID, "");
  EXPECT_EQ(FDrive->FindFileInFolder(folder, "  ").FileID, "");
  EXPECT_TRUE(FCloud->Journal().empty());
}

class DrivePagingTest : public DriveFoldersTest {
 protected:
  void SetUp() override {
    // The server then answers at most two entries a page, whatever pageSize the client asks for.
    // Five files therefore need three pages.
    FCloudOptions.FMaxPageSize = 2;
    DriveFoldersTest::SetUp();
  }
};

TEST_F(DrivePagingTest, ListFilesReadsEveryPageInDriveOrder) {
  const std::string folder = FCloud->CreateDriveFolder(kEmail, FRoot, "Plan");
  std::vector<std::string> ids;
  // Sizes 1 to 5 bytes, so each entry's size identifies its position.
  for (int i = 0; i < 5; ++i)
    ids.push_back(FCloud->PutDriveFile(kEmail, folder, "f" + std::to_string(i) + ".bak",
                                       std::string(static_cast<size_t>(i + 1), 'x')));
  FCloud->ClearJournal();

  std::vector<TDriveFileInfo> files;
  ASSERT_TRUE(FDrive->TryListFiles(folder, files));
  ASSERT_EQ(files.size(), 5u);
  // Entries keep creation order across the page boundaries.
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].FileID, ids[i]);
    EXPECT_EQ(files[i].Size, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(files[i].MimeType, "application/octet-stream");
    EXPECT_GT(files[i].ModifiedTime, 0);
  }
  const auto pages = FCloud->Journal();
  // Five files at two a page give pages of 2, 2 and 1, so three GETs. Only the later two carry the
  // token handed back by the page before.
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].FQuery.find("pageToken="), std::string::npos);
  EXPECT_NE(pages[1].FQuery.find("pageToken="), std::string::npos);
  EXPECT_NE(pages[2].FQuery.find("pageToken="), std::string::npos);

  const auto sent = FTransport.Requests();
  // The first URL asks for 1000 entries, compact JSON and the fields read into TDriveFileInfo,
  // limited to untrashed children of folder.
  EXPECT_EQ(sent[0].Url,
            FCloud->GoogleApiUrl() +
                "/drive/v3/files?pageSize=1000&prettyPrint=false&fields=nextPageToken,files(id,"
                "name,size,md5Checksum,mimeType,modifiedTime)&q=" +
                UrlEncode("'" + folder + "' in parents and trashed=false"));

  // A failure on a later page discards the earlier ones too.
  devcloud::TFault fault;
  fault.FMethod = "GET";
  fault.FPath = "/google/drive/v3/files";
  // FSkip 2 lets the first two pages through, then fails the third with 503 on every retry.
  fault.FSkip = 2;
  fault.FStatus = 503;
  fault.FCount = 100;
  FCloud->AddFault(fault);
  std::vector<TDriveFileInfo> partial;
  // The call gives false with nothing kept, even though two pages had already arrived.
  EXPECT_FALSE(FDrive->TryListFiles(folder, partial));
  EXPECT_TRUE(partial.empty());
}

TEST_F(DrivePagingTest, SeveralFoldersReadWithOneQueryEachGetTheirOwnEntries) {
  const std::string a = FCloud->CreateDriveFolder(kEmail, FRoot, "a");
  const std::string b = FCloud->CreateDriveFolder(kEmail, FRoot, "b");
  const std::string empty = FCloud->CreateDriveFolder(kEmail, FRoot, "bos");
  // Not asked for, so its file must not appear in any entry.
  const std::string other = FCloud->CreateDriveFolder(kEmail, FRoot, "diger");
  for (int i = 0; i < 3; ++i) {
    FCloud->PutDriveFile(kEmail, a, "a" + std::to_string(i), "aa");
    FCloud->PutDriveFile(kEmail, b, "b" + std::to_string(i), "bbb");
  }
  // The subfolder shows up as an entry of b: this listing does not filter out folders.
  FCloud->CreateDriveFolder(kEmail, b, "alt");
  FCloud->PutDriveFile(kEmail, other, "baska", "x");
  FCloud->ClearJournal();

  std::map<std::string, std::vector<TDriveFileInfo>> byFolder;
  ASSERT_TRUE(FDrive->TryListFolders({a, b, empty}, byFolder));
  const auto names = [&](const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& file : byFolder[folder]) found.push_back(file.Name);
    std::sort(found.begin(), found.end());
    return found;
  };
  // Each requested folder gets a key, the empty one too, and no other folder does. This is checked
  // before names() runs, because its operator[] would add keys.
  EXPECT_EQ(byFolder.size(), 3u);
  EXPECT_EQ(names(a), (std::vector<std::string>{"a0", "a1", "a2"}));
  EXPECT_EQ(names(b), (std::vector<std::string>{"alt", "b0", "b1", "b2"}));
  EXPECT_TRUE(byFolder[empty].empty());
  // 3 + 2 = 5: b's first entry is one of its three-byte files, created before alt, and a's first
  // entry is a two-byte file.
  EXPECT_EQ(byFolder[b].front().Size + byFolder[a].front().Size, 5);
  // Seven entries, two a page: one query, four pages.
  EXPECT_EQ(FCloud->Journal().size(), 4u);
  // Compact pages, and no modification times: the mirror does not read them.
  const auto sent = FTransport.Requests();
  ASSERT_FALSE(sent.empty());
  // The parents field is what lets one combined listing be split by folder.
  EXPECT_NE(sent[0].Url.find("prettyPrint=false&fields=nextPageToken,files(id,name,size,"
                             "md5Checksum,mimeType,parents)&q="),
            std::string::npos)
      << sent[0].Url;

  // A refused query (or a failed page) leaves nothing behind.
  devcloud::TFault refuse;
  refuse.FMethod = "GET";
  refuse.FPath = "/google/drive/v3/files";
  refuse.FStatus = 400;
  refuse.FReason = "invalid";
  FCloud->AddFault(refuse);
  EXPECT_FALSE(FDrive->TryListFolders({a, b}, byFolder));
  // byFolder still held three keys from the successful call; the failure empties it.
  EXPECT_TRUE(byFolder.empty());
  // An empty ID would list every file of the account: refused before any request.
  FCloud->ClearJournal();
  // A single blank ID among valid ones makes the whole call refuse.
  EXPECT_FALSE(FDrive->TryListFolders({a, " "}, byFolder));
  EXPECT_TRUE(FCloud->Journal().empty());
}

TEST_F(DriveFoldersTest, ListFilesWithoutParentSendsNoQuery) {
  std::vector<TDriveFileInfo> files;
  (void)FDrive->TryListFiles("", files);
  const auto sent = FTransport.Requests();
  ASSERT_EQ(sent.size(), 1u);
  // An empty parent leaves out the q parameter entirely.
  EXPECT_EQ(sent[0].Url.find("&q="), std::string::npos) << sent[0].Url;
}

TEST_F(DriveFoldersTest, FolderSizeSumsTheTreeAndReportsAFailedListing) {
  const std::string top = FCloud->CreateDriveFolder(kEmail, FRoot, "Hesap");
  const std::string sub = FCloud->CreateDriveFolder(kEmail, top, "alt");
  const std::string deeper = FCloud->CreateDriveFolder(kEmail, sub, "daha");
  FCloud->PutDriveFile(kEmail, top, "a", std::string(1000, 'a'));
  FCloud->PutDriveFile(kEmail, sub, "b", std::string(20, 'b'));
  FCloud->PutDriveFile(kEmail, deeper, "c", std::string(3, 'c'));

  // 1000 + 20 + 3 = 1023, summed over all three levels.
  EXPECT_EQ(FDrive->GetFolderSize(top), 1023);
  // Starting lower in the tree counts only sub and deeper: 20 + 3.
  EXPECT_EQ(FDrive->GetFolderSize(sub), 23);
  // A blank ID gives 0 without a request failure or an exception.
  EXPECT_EQ(FDrive->GetFolderSize("  "), 0);

  // The listing of the deepest folder fails: no smaller total, a failure.
  devcloud::TFault fault;
  fault.FMethod = "GET";
  fault.FPath = "/google/drive/v3/files";
  // FSkip 2 lets the listings of top and sub through. The third listing fails with 500 on every
  // retry.
  fault.FSkip = 2;
  fault.FStatus = 500;
  fault.FCount = 100;
  FCloud->AddFault(fault);
  // Starts at -1, to show that the failed call writes 0 and not the partial 1000 + 20 = 1020.
  std::int64_t total = -1;
  EXPECT_FALSE(FDrive->TryGetFolderSize(top, total));
  EXPECT_EQ(total, 0);
  // The last GET was answered 500, so the failure came from the server and the call did not stop
  // before sending.
  EXPECT_EQ(JournalOf("GET", "/google/drive/v3/files").back().FStatus, 500);
  FCloud->ClearFaults();
  FailNextListing("status 500");
  // The throwing form reports the same failure as an exception.
  EXPECT_THROW((void)FDrive->GetFolderSize(top), EDriveListError);
}

TEST_F(DriveFoldersTest, MetadataOfAFile) {
  // A fixed server clock makes the file's modification time known to the millisecond.
  FCloud->SetNow(std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(10) +
                 std::chrono::minutes(20) + std::chrono::seconds(30) +
                 std::chrono::milliseconds(123));
  const std::string id = FCloud->PutDriveFile(kEmail, FRoot, "db.bak", "content!");
  const TDriveFileInfo info = FDrive->GetFileMetadata(id);
  EXPECT_EQ(info.FileID, id);
  EXPECT_EQ(info.Name, "db.bak");
  EXPECT_EQ(info.Size, 8);
  EXPECT_EQ(info.MD5, Md5Hex("content!"));
  EXPECT_EQ(info.MimeType, "application/octet-stream");
  const auto instant = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} +
                       std::chrono::hours(10) + std::chrono::minutes(20) +
                       std::chrono::seconds(30) + std::chrono::milliseconds(123);
  // Drive's UTC modification time comes back as a local TDateTime, with the milliseconds kept.
  EXPECT_NEAR(info.ModifiedTime, ToLocalDateTime(instant), 1e-9);

  // An unknown ID gives an empty FileID and one warning carrying the 404, not an exception.
  EXPECT_EQ(FDrive->GetFileMetadata("unknownId").FileID, "");
  EXPECT_EQ(LogLinesWith("WARN ", "Drive dosya bilgisi alinamadi HTTP 404").size(), 1u);
  FCloud->ClearJournal();
  // An empty ID is refused before any request is sent.
  EXPECT_EQ(FDrive->GetFileMetadata("").FileID, "");
  EXPECT_TRUE(FCloud->Journal().empty());
}

TEST_F(DriveFoldersTest, StorageQuotaWithAndWithoutALimit) {
  FCloud->PutDriveFile(kEmail, FRoot, "a", std::string(1000, 'a'));
  TDriveStorageQuota quota;
  ASSERT_TRUE(FDrive->GetStorageQuota(quota));
  // With no limit set on the account, LimitBytes reads 0 while the usage is still reported.
  EXPECT_EQ(quota.LimitBytes, 0);
  EXPECT_EQ(quota.UsedBytes, 1000);
  EXPECT_EQ(quota.UsedInDriveBytes, 1000);

  FCloud->SetStorageLimit(kEmail, 16106127360);
  ASSERT_TRUE(FDrive->GetStorageQuota(quota));
  // The limit set on the account is passed through unchanged.
  EXPECT_EQ(quota.LimitBytes, 16106127360);
  EXPECT_EQ(quota.UsedBytes, 1000);

  devcloud::TFault fault;
  // No method is set, so the fault applies to any request to this path.
  fault.FPath = "/google/drive/v3/about";
  fault.FStatus = 500;
  fault.FCount = 100;
  FCloud->AddFault(fault);
  EXPECT_FALSE(FDrive->GetStorageQuota(quota));
  // The failed call resets the output: LimitBytes drops back from the earlier limit to 0.
  EXPECT_EQ(quota.LimitBytes, 0);
  EXPECT_EQ(LogLinesWith("WARN ", "Drive kota bilgisi alinamadi HTTP 500").size(), 1u);
}

TEST_F(DriveFoldersTest, DeleteIsTrueOnlyFor204) {
  const std::string id = FCloud->PutDriveFile(kEmail, FRoot, "a", "x");
  EXPECT_TRUE(FDrive->DeleteFile(id));
  EXPECT_FALSE(FCloud->DriveFile(id).has_value());
  EXPECT_FALSE(FDrive->DeleteFile(id));  // 404 now
  // An empty ID sends nothing, which is why only two DELETEs are journaled.
  EXPECT_FALSE(FDrive->DeleteFile(""));
  const auto deletes = JournalOf("DELETE", "");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0].FStatus, 204);
  EXPECT_EQ(deletes[1].FStatus, 404);
}

TEST_F(DriveFoldersTest, RefusedFolderCreationIsLoggedAndEmpty) {
  devcloud::TFault fault;
  fault.FMethod = "POST";
  fault.FPath = "/google/drive/v3/files";
  fault.FStatus = 403;
  fault.FReason = "storageQuotaExceeded";
  FCloud->AddFault(fault);
  // A refused creation returns empty and logs twice: once with the status, once naming the folder.
  EXPECT_EQ(FDrive->EnsureFolderPath(FRoot, "yeni"), "");
  EXPECT_EQ(LogLinesWith("ERROR", "Klasor olusturma HTTP 403: ").size(), 1u);
  EXPECT_EQ(LogLinesWith("ERROR", "Alt klasor olusturulamadi: yeni").size(), 1u);

  // A transport failure of the creation that outlasts the retries reaches the caller; the
  // connection fails before the request is handled, so nothing was made.
  FCloud->ClearFaults();
  devcloud::TFault refused;
  refused.FMethod = "POST";
  refused.FPath = "/google/drive/v3/files";
  refused.FCount = 100;
  // Every send is answered 503, for more sends than the retries allow.
  refused.FKind = devcloud::TFaultKind::Respond;
  refused.FStatus = 503;
  FCloud->AddFault(refused);
  EXPECT_EQ(FDrive->EnsureFolderPath(FRoot, "yeni"), "");
  // Neither attempt left a folder behind.
  EXPECT_TRUE(ChildFolderNames(FRoot).empty());
}

}  // namespace
}  // namespace brevanto
