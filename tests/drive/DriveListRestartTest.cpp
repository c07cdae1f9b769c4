// Listings whose page token Drive refuses: read again from page one, a bounded number of times,
// with nothing of the abandoned pass left in the result.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/Crypto.h"
#include "drive/DriveTestSupport.h"

namespace brevanto {
namespace {

using testing::TDriveTest;

// Two entries a page, so five entries take three pages.
class DriveListRestartTest : public TDriveTest {
 protected:
  void SetUp() override {
    FCloudOptions.FMaxPageSize = 2;
    TDriveTest::SetUp();
  }

  // One listing of the client: the path its requests go to, what it must return (IDs or MD5s,
  // in Drive's order), and the call; nullopt when the call reported failure, and then the
  // output it left must be empty.
  struct TListing {
    std::string What;
    std::string Path;
    std::vector<std::string> Expected;
    std::function<std::optional<std::vector<std::string>>()> Call;
  };

  // Five files in a folder and five revisions of another file.
  std::vector<TListing> Listings() {
    const std::string folder = FCloud->CreateDriveFolder(kEmail, FRoot, "Plan");
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i)
      ids.push_back(FCloud->PutDriveFile(kEmail, folder, "f" + std::to_string(i) + ".bak", "x"));
    const std::string file = FCloud->PutDriveFile(kEmail, FRoot, "db.bak", "r0");
    std::vector<std::string> md5s{Md5Hex("r0")};
    for (int i = 1; i < 5; ++i) {
      FCloud->UpdateDriveFileContent(file, "r" + std::to_string(i));
      md5s.push_back(Md5Hex("r" + std::to_string(i)));
    }
    FCloud->ClearJournal();
    return {
        {"files", "/google/drive/v3/files", ids,
         [this, folder] {
           std::vector<TDriveFileInfo> files(1);  // a stale entry the call must not keep
           const bool ok = FDrive->TryListFiles(folder, files);
           return Result(ok, files, &TDriveFileInfo::FileID);
         }},
        {"revisions", "/google/drive/v3/files/*/revisions", md5s,
         [this, file] {
           std::vector<TDriveRevisionInfo> revisions(1);
           const bool ok = FDrive->TryListFileRevisions(file, revisions);
           return Result(ok, revisions, &TDriveRevisionInfo::MD5);
         }},
    };
  }

  // One field of every entry a listing left; nullopt when it reported failure, and then it must
  // have left nothing.
  template <typename TEntry>
  [[nodiscard]] static std::optional<std::vector<std::string>> Result(
      bool ok, const std::vector<TEntry>& entries, std::string TEntry::*field) {
    std::vector<std::string> out;
    for (const TEntry& entry : entries) out.push_back(entry.*field);
    if (ok) return out;
    EXPECT_TRUE(out.empty());
    return std::nullopt;
  }

  // Drive's answer to a token it does not honour: 400 "invalid" on requests carrying one.
  [[nodiscard]] static devcloud::TFault RefuseToken(const std::string& path, int count,
                                                    int skip = 0) {
    devcloud::TFault fault;
    fault.FMethod = "GET";
    fault.FPath = path;
    fault.FQueryContains = "pageToken=";
    fault.FStatus = 400;
    fault.FReason = "invalid";
    fault.FCount = count;
    fault.FSkip = skip;
    return fault;
  }

  [[nodiscard]] static bool HasToken(const devcloud::TJournalEntry& entry) {
    return entry.FQuery.find("pageToken=") != std::string::npos;
  }
};

TEST_F(DriveListRestartTest, RefusedTokenReadsTheListingAgainFromPageOneWithoutDuplicates) {
  for (const TListing& listing : Listings()) {
    SCOPED_TRACE(listing.What);
    // Two pages are read, the token of the third is refused once.
    FCloud->AddFault(RefuseToken(listing.Path, 1, 1));
    FCloud->ClearJournal();
    ResetLog();

    const auto got = listing.Call();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, listing.Expected);

    const auto journal = FCloud->Journal();
    ASSERT_EQ(journal.size(), 6u);
    EXPECT_EQ(journal[2].FStatus, 400);
    EXPECT_TRUE(HasToken(journal[2]));
    // The pass after the refusal starts without a token and reads all three pages.
    EXPECT_FALSE(HasToken(journal[3]));
    EXPECT_TRUE(HasToken(journal[4]));
    EXPECT_TRUE(HasToken(journal[5]));
    for (size_t i = 3; i < journal.size(); ++i) EXPECT_EQ(journal[i].FStatus, 200) << i;
    EXPECT_EQ(LogLinesWith("WARN ", "Drive sayfa belirtecini reddetti").size(), 1u);
    FCloud->ClearFaults();
  }
}

TEST_F(DriveListRestartTest, RefusalsThatDoNotStopEndInAnErrorAndPageOneRefusedIsNoRestart) {
  struct TFaultCase {
    std::string Why;
    bool TokenOnly;
    size_t Requests;  // what the listing may cost before it gives up
  };
  // Every pass reads page one and has the token of page two refused.
  const TFaultCase faults[] = {
      {"token refused every time", true, 2 * (kDriveListRestarts + 1)},
      {"page one refused", false, 1},
  };
  const auto listings = Listings();
  for (const TFaultCase& fault : faults) {
    for (const TListing& listing : listings) {
      SCOPED_TRACE(fault.Why + " / " + listing.What);
      devcloud::TFault refusal = RefuseToken(listing.Path, 100);
      if (!fault.TokenOnly) refusal.FQueryContains.clear();
      FCloud->AddFault(refusal);
      FCloud->ClearJournal();

      EXPECT_FALSE(listing.Call().has_value());
      const auto journal = FCloud->Journal();
      EXPECT_EQ(journal.size(), fault.Requests);
      for (const auto& entry : journal)
        EXPECT_EQ(HasToken(entry), entry.FStatus == 400 && fault.TokenOnly) << entry.FQuery;
      FCloud->ClearFaults();
    }
  }
  EXPECT_EQ(LogLinesWith("ERROR", "Drive listesi alinamadi").size(), 2u);
  EXPECT_EQ(LogLinesWith("ERROR", "reddedildi: HTTP 400").size(), 1u);
  EXPECT_EQ(LogLinesWith("WARN ", "Drive revision listesi sayfa belirteci " +
                                      std::to_string(kDriveListRestarts + 1) +
                                      " kez reddedildi: HTTP 400")
                .size(),
            1u);
}

TEST_F(DriveListRestartTest, FolderSearchPastAnEmptyPageFindsTheFolderAfterARefusedToken) {
  const std::string existing = FCloud->CreateDriveFolder(kEmail, FRoot, "Yedekler");
  // Page one comes back empty with a token, and that token is refused.
  FCloud->AddFault(RefuseToken("/google/drive/v3/files", 1));
  devcloud::TFault empty;
  empty.FKind = devcloud::TFaultKind::ShortPage;
  empty.FMethod = "GET";
  empty.FPath = "/google/drive/v3/files";
  empty.FPageEntries = 0;
  empty.FCount = 1;
  FCloud->AddFault(empty);

  EXPECT_EQ(FDrive->EnsureFolderPath(FRoot, "Yedekler"), existing);
  EXPECT_TRUE(JournalOf("POST", "").empty());
  const auto searches = JournalOf("GET", "/google/drive/v3/files");
  ASSERT_EQ(searches.size(), 3u);
  EXPECT_EQ(searches[1].FStatus, 400);
  EXPECT_FALSE(HasToken(searches[2]));

  // Refused every time: the search fails, and no second folder of the name is made.
  FCloud->AddFault(RefuseToken("/google/drive/v3/files", 100));
  empty.FCount = 100;
  FCloud->AddFault(empty);
  FCloud->ClearJournal();
  auto drive = MakeDrive(*FAuth);
  EXPECT_EQ(drive->EnsureFolderPath(FRoot, "Yedekler"), "");
  EXPECT_TRUE(JournalOf("POST", "").empty());
  EXPECT_EQ(JournalOf("GET", "/google/drive/v3/files").size(), 2u * (kDriveListRestarts + 1));
  EXPECT_EQ(LogLinesWith("ERROR", "FindSubFolder: Yedekler | sayfa belirteci").size(), 1u);
}

}  // namespace
}  // namespace brevanto
