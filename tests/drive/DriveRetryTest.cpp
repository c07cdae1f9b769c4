// Every Drive request under the service's transient faults: rate limits, server errors and lost
// answers are retried through one path with growing waits, bounded; lost creations are looked up
// instead of repeated; pages that are empty before the end are paged over.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "common/Crypto.h"
#include "common/Files.h"
#include "drive/DriveTestSupport.h"

namespace brevanto {
namespace {

using testing::Seconds;
using testing::TDriveTest;

// Fixture over TDriveTest, whose drive has zero jitter, so retry waits come out as exact doublings
// from 1 s that a test can compare with Seconds.
class DriveRetryTest : public TDriveTest {
 protected:
  // Names of the parent's children as the emulator holds them. They are read directly rather than
  // through the client, so a duplicate folder or file made by a retry shows up as a repeated name.
  [[nodiscard]] std::vector<std::string> ChildNames(const std::string& parent) const {
    std::vector<std::string> names;
    for (const auto& child : FCloud->DriveChildren(parent)) names.push_back(child.FName);
    return names;
  }
};

TEST_F(DriveRetryTest, EmptyAndShortPagesBeforeTheEntriesNeverMakeADuplicateFolder) {
  const std::string backups = FCloud->CreateDriveFolder(kEmail, FRoot, "Yedekler");
  const std::string year = FCloud->CreateDriveFolder(kEmail, backups, "2024");
  // The first folder search meets two empty pages before the one with the folder.
  devcloud::TFault empty;
  // Only GETs whose query contains mimeType get the empty pages. With FCount 2, the search for
  // Yedekler gets two empty pages, the second requested with the first one's token, and then the
  // real page. The search for 2024 needs one page, so there are four GETs in all.
  empty.FKind = devcloud::TFaultKind::ShortPage;
  empty.FMethod = "GET";
  empty.FPath = "/google/drive/v3/files";
  empty.FQueryContains = "mimeType";
  empty.FCount = 2;
  FCloud->AddFault(empty);

  // If the client took an empty page for the end of the listing, it would create Yedekler again
  // with a POST. The checks below find no POST and one child of each name.
  EXPECT_EQ(FDrive->EnsureFolderPath(FRoot, "Yedekler/2024"), year);
  EXPECT_TRUE(JournalOf("POST", "").empty()) << "no second folder";
  EXPECT_EQ(ChildNames(FRoot), std::vector<std::string>{"Yedekler"});
  EXPECT_EQ(ChildNames(backups), std::vector<std::string>{"2024"});
  const auto searches = JournalOf("GET", "/google/drive/v3/files");
  ASSERT_EQ(searches.size(), 4u);
  EXPECT_EQ(searches[0].FFault, "shortPage");
  // The second request carries the token of the empty first page, so the client paged on instead
  // of stopping or starting over.
  EXPECT_NE(searches[1].FQuery.find("pageToken="), std::string::npos);

  // A name that is really absent is created once, after the last page.
  EXPECT_FALSE(FDrive->EnsureFolderPath(FRoot, "Yedekler/2025").empty());
  // Exactly one POST: the 2025 search read every page, found nothing and created the folder once.
  // Both matches of the fault were already used by the first search.
  EXPECT_EQ(JournalOf("POST", "").size(), 1u);
  EXPECT_EQ(ChildNames(backups), (std::vector<std::string>{"2024", "2025"}));

  // File lookups page the same way.
  FCloud->ClearFaults();
  const std::string file = FCloud->PutDriveFile(kEmail, year, "db.bak", "x");
  // Without the query filter, the two empty pages go to the next GETs on files, which here are the
  // file lookup's.
  empty.FQueryContains.clear();
  empty.FCount = 2;
  FCloud->AddFault(empty);
  EXPECT_EQ(FDrive->FindFileInFolder(year, "db.bak").FileID, file);
}

// Rate limits, server errors and dropped connections are expected to go through the same retry,
// with the same waits, whatever the method.
TEST_F(DriveRetryTest, EveryKindOfRequestIsRetriedOnRateLimitsServerErrorsAndLostAnswers) {
  const auto small = FDir.Path() / "small.bak";
  testing::WriteTextFile(small, "small content");
  const std::string keep = FCloud->PutDriveFile(kEmail, FRoot, "keep.bak", "v1");
  // The head revision of keep.bak, which the keepForever PATCH targets.
  const std::string revision = FCloud->DriveFile(keep)->FHeadRevisionId;
  // Makes the names of victims, folders and upload targets unique, since Prepare runs again for
  // every fault case.
  int serial = 0;
  // Set by Prepare and read by Run through the by-reference captures, so each Run works on what
  // its own Prepare made.
  std::string victim;
  std::string target;

  struct TOp {
    std::string_view Name;
    std::string_view Method;
    std::function<std::string()> Prepare;  // returns the path the fault matches
    std::function<bool()> Run;
    bool Creates;
  };
  const std::vector<TOp> ops{
      {"listing", "GET", [] { return std::string("/google/drive/v3/files"); },
       [&] {
         std::vector<TDriveFileInfo> files;
         // An empty list counts as failure; FRoot holds keep.bak, so a retry that lost the entries
         // would show.
         return FDrive->TryListFiles(FRoot, files) && !files.empty();
       },
       false},
      {"folder search", "GET", [] { return std::string("/google/drive/v3/files"); },
       [&] {
         std::string id;
         return FDrive->TryFindSubFolder(FRoot, "yok", id);
       },
       false},
      {"metadata", "GET", [&] { return "/google/drive/v3/files/" + keep; },
       [&] { return FDrive->GetFileMetadata(keep).FileID == keep; }, false},
      {"download", "GET", [&] { return "/google/drive/v3/files/" + keep; },
       [&] { return FDrive->DownloadFile(keep, FDir.Path() / "down" / "keep.bak"); }, false},
      {"revisions", "GET", [&] { return "/google/drive/v3/files/" + keep + "/revisions"; },
       [&] {
         std::vector<TDriveRevisionInfo> revisions;
         return FDrive->TryListFileRevisions(keep, revisions) && !revisions.empty();
       },
       false},
      {"keepForever", "PATCH",
       [&] { return "/google/drive/v3/files/" + keep + "/revisions/" + revision; },
       [&] { return FDrive->SetRevisionKeepForever(keep, revision, false); }, false},
      {"quota", "GET", [] { return std::string("/google/drive/v3/about"); },
       [&] {
         TDriveStorageQuota quota;
         return FDrive->GetStorageQuota(quota);
       },
       false},
      {"delete", "DELETE",
       [&] {
         // A delete uses up its file, so each case makes a new one. Run then checks through the
         // emulator that the file is really gone.
         victim = FCloud->PutDriveFile(kEmail, FRoot, "victim" + std::to_string(++serial), "v");
         return "/google/drive/v3/files/" + victim;
       },
       [&] { return FDrive->DeleteFile(victim) && !FCloud->DriveFile(victim).has_value(); }, false},
      {"content update", "PATCH", [&] { return "/google/upload/drive/v3/files/" + keep; },
       [&] { return FDrive->UpdateFileContent(keep, small).FileID == keep; }, false},
      {"folder create", "POST", [] { return std::string("/google/drive/v3/files"); },
       [&] { return !FDrive->CreateFolder("yeni" + std::to_string(++serial), FRoot).empty(); },
       true},
      {"multipart upload", "POST",
       [&] {
         // A folder of its own: an identical earlier upload must not pass for this one.
         target = FCloud->CreateDriveFolder(kEmail, FRoot, "hedef" + std::to_string(++serial));
         return std::string("/google/upload/drive/v3/files");
       },
       [&] {
         // Exactly one child in the new target means the retried POST left one file, not one per
         // attempt.
         return !FDrive->UploadFile(small, target).FileID.empty() &&
                FCloud->DriveChildren(target).size() == 1;
       },
       true},
  };
  struct TFaultCase {
    std::string_view Name;
    devcloud::TFaultKind Kind;
    int Status;
    std::string_view Reason;
  };
  // 403 appears only with the rate-limit reasons; a 403 with another reason is final, as
  // FinalAnswersAreNotRetried checks.
  const std::array faults{
      TFaultCase{"429", devcloud::TFaultKind::Respond, 429, ""},
      TFaultCase{"503", devcloud::TFaultKind::Respond, 503, ""},
      TFaultCase{"500", devcloud::TFaultKind::Respond, 500, ""},
      TFaultCase{"403 rateLimitExceeded", devcloud::TFaultKind::Respond, 403, "rateLimitExceeded"},
      TFaultCase{"403 userRateLimitExceeded", devcloud::TFaultKind::Respond, 403,
                 "userRateLimitExceeded"},
      TFaultCase{"connection dropped", devcloud::TFaultKind::DropConnection, 0, ""},
  };
  for (const TOp& op : ops) {
    for (const TFaultCase& f : faults) {
      // A creation whose answer was lost is looked up instead, and a 204 has no body to cut:
      // those have their own test.
      if ((op.Creates || op.Method == "DELETE") && f.Kind == devcloud::TFaultKind::DropConnection)
        continue;
      const std::string why = std::string(op.Name) + " / " + std::string(f.Name);
      // Prepare runs before the journal and the waits are reset, so only the operation's own
      // requests and waits are counted.
      const std::string path = op.Prepare();
      FCloud->ClearJournal();
      // FSleeper keeps every wait of the test; this marks where Waits() starts for this case.
      ResetWaits();
      devcloud::TFault fault;
      fault.FKind = f.Kind;
      fault.FMethod = std::string(op.Method);
      fault.FPath = path;
      fault.FStatus = f.Status;
      fault.FReason = std::string(f.Reason);
      // Two faulted answers, then a normal one. That makes three requests of this method on this
      // path, with waits of 1 s and then 2 s.
      fault.FCount = 2;
      FCloud->AddFault(fault);
      EXPECT_TRUE(op.Run()) << why;
      EXPECT_EQ(JournalOf(std::string(op.Method), path).size(), 3u) << why;
      EXPECT_EQ(Waits(), Seconds({1, 2})) << why;
      FCloud->ClearFaults();
    }
  }
}

// Answers that retrying cannot change end the call at once, with one request and no wait.
TEST_F(DriveRetryTest, FinalAnswersAreNotRetried) {
  struct TCase {
    std::string_view Why;
    int Status;
    std::string_view Reason;
  };
  const std::array cases{
      TCase{"403 storageQuotaExceeded", 403, "storageQuotaExceeded"},
      TCase{"403 insufficientFilePermissions", 403, "insufficientFilePermissions"},
      TCase{"404", 404, "notFound"},
      TCase{"400", 400, "badRequest"},
  };
  for (const TCase& c : cases) {
    FCloud->ClearJournal();
    ResetWaits();
    devcloud::TFault fault;
    fault.FMethod = "GET";
    fault.FPath = "/google/drive/v3/files";
    fault.FStatus = c.Status;
    fault.FReason = std::string(c.Reason);
    // The fault lasts for 100 matches, so any retry would meet it again and show up in the journal
    // and in the waits.
    fault.FCount = 100;
    FCloud->AddFault(fault);
    std::vector<TDriveFileInfo> files;
    EXPECT_FALSE(FDrive->TryListFiles(FRoot, files)) << c.Why;
    EXPECT_EQ(FCloud->Journal().size(), 1u) << c.Why;
    EXPECT_TRUE(Waits().empty()) << c.Why;
    FCloud->ClearFaults();
  }
}

// Under a 503 that never clears, the default limit stops after six requests. That is one first try
// and five retries whose waits double from 1 s to 16 s, 31 s in all.
TEST_F(DriveRetryTest, RetriesAreBoundedInAttemptsAndInTime) {
  devcloud::TFault fault;
  fault.FMethod = "GET";
  fault.FPath = "/google/drive/v3/about";
  fault.FStatus = 503;
  fault.FCount = 100;
  FCloud->AddFault(fault);
  TDriveStorageQuota quota;
  EXPECT_FALSE(FDrive->GetStorageQuota(quota));
  EXPECT_EQ(JournalOf("GET", "/google/drive/v3/about").size(), 6u);
  EXPECT_EQ(Waits(), Seconds({1, 2, 4, 8, 16}));
  // The error line names the attempt count, the operation and the last status.
  EXPECT_EQ(LogLinesWith("ERROR", "Drive istegi 6 denemede basarisiz (kota): HTTP 503").size(), 1u);

  // A shorter time limit ends the retries before the attempts run out: 1 + 2 s fit into 5 s,
  // another 4 s would not.
  TGoogleDriveOptions options;
  // Wired like MakeDrive, with only MaxTotal changed.
  options.FApiUrl = GoogleApiUrl();
  options.FClock = &FClock;
  options.FSleeper = &FSleeper;
  options.FTransport = &FTransport;
  options.FJitter = [] { return 0.0; };
  options.FRetry.MaxTotal = std::chrono::seconds(5);
  // Shares FAuth with FDrive; only the retry limit differs.
  TGoogleDrive drive(*FAuth, options);
  FCloud->ClearJournal();
  ResetWaits();
  EXPECT_FALSE(drive.GetStorageQuota(quota));
  EXPECT_EQ(JournalOf("GET", "/google/drive/v3/about").size(), 3u);
  EXPECT_EQ(Waits(), Seconds({1, 2}));
}

// When the connection drops after Drive has made the object, the client looks the object up
// instead of sending the creation again.
TEST_F(DriveRetryTest, LostAnswersOfCreationsAreLookedUpNotRepeated) {
  // The folder is made, its answer is lost on the way back.
  devcloud::TFault lost;
  lost.FKind = devcloud::TFaultKind::DropConnection;
  lost.FMethod = "POST";
  lost.FPath = "/google/drive/v3/files";
  FCloud->AddFault(lost);
  // The POST reaches the emulator and makes the folder, but its answer is lost. After one wait of
  // 1 s, the client returns the folder without a second POST.
  const std::string folder = FDrive->EnsureFolderPath(FRoot, "Yedekler");
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(JournalOf("POST", "/google/drive/v3/files").size(), 1u) << "no second folder POST";
  EXPECT_EQ(ChildNames(FRoot), std::vector<std::string>{"Yedekler"});
  // The returned ID is the one the emulator gave the folder made by the lost POST.
  EXPECT_EQ(FCloud->DriveChildren(FRoot).at(0).FId, folder);
  EXPECT_EQ(Waits(), Seconds({1}));

  // The same for a file sent in one request.
  const auto small = FDir.Path() / "rapor.txt";
  testing::WriteTextFile(small, "rapor");
  // The same fault object, moved to the upload endpoint.
  lost.FPath = "/google/upload/drive/v3/files";
  FCloud->AddFault(lost);
  FCloud->ClearJournal();
  const TDriveFileInfo uploaded = FDrive->UploadFile(small, folder);
  ASSERT_FALSE(uploaded.FileID.empty());
  // The MD5 of the returned file matches the local content, so the lookup returned this upload.
  EXPECT_EQ(uploaded.MD5, Md5Hex("rapor"));
  EXPECT_EQ(JournalOf("POST", "/google/upload/drive/v3/files").size(), 1u) << "no second upload";
  EXPECT_EQ(ChildNames(folder), std::vector<std::string>{"rapor.txt"});

  // A delete whose answer was lost is done, not "not found": the first DELETE reaches Drive,
  // its answer does not reach us.
  bool first = true;
  // Only for the first DELETE: a separate THttpClient sends it, so the emulator deletes the file
  // and answers 204. The hook then throws as if the connection broke, so the client never sees
  // that answer and tries again.
  FTransport.BeforeSend([&](const THttpRequest& request) {
    if (request.Method != "DELETE" || !first) return;
    first = false;
    THttpClient other;
    (void)other.Send(request);
    throw EHttpError("baglanti koptu");
  });
  FCloud->ClearJournal();
  EXPECT_TRUE(FDrive->DeleteFile(uploaded.FileID));
  // Removes the hook, which refers to the local first, before the checks read the emulator.
  FTransport.BeforeSend({});
  EXPECT_TRUE(FCloud->DriveChildren(folder).empty());
  const auto deletes = JournalOf("DELETE", "");
  ASSERT_EQ(deletes.size(), 2u);
  // DeleteFile returned true although the only answer it received was the 404 below.
  EXPECT_EQ(deletes[0].FStatus, 204);
  EXPECT_EQ(deletes[1].FStatus, 404);
}

}  // namespace
}  // namespace brevanto
