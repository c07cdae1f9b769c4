// Retention of local backups, Drive backups and failed copies: a plan's own names only, and
// never the newest backup of a database nor the full backup its differentials need. File times
// are set by the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/Strings.h"
#include "drive/DriveTestSupport.h"
#include "engine/EngineTestSupport.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using TAge = std::chrono::system_clock::duration;

// A whole number of days as a system_clock duration, used to age files relative to the test clock.
constexpr TAge Days(int n) {
  return std::chrono::hours(24) * n;
}

TEST(PlanBackupNames, OnlyThePlansOwnNamesMatch) {
  struct TCase {
    std::string Name;
    bool Match;
    bool Differential = false;
    bool Failed = false;
    int Part = 0;
  };
  // As these cases show, the prefix matches without regard to case. A FULL or DIFF tag or a stamp
  // may follow it, and the extension must be bak, rar or fbk. A .partN volume number and a .failed
  // marker are recognised. Other text after the prefix, such as Archive_ or 2023_, wrong or extra
  // extensions, and a missing underscore all fail to match.
  const std::vector<TCase> cases{
      {"Sales_.bak", true},
      {"SALES_.BAK", true},
      {"Sales__FULL.bak", true},
      {"Sales__DIFF.bak", true, true},
      {"Sales__full_20261201_0200.bak", true},
      {"Sales__DIFF-20261201T020000.rar", true, true},
      {"Sales_20261201.fbk", true},
      {"Sales__FULL.part3.rar", true, false, false, 3},
      {"Sales__FULL.part2.failed.rar", true, false, true, 2},
      {"Sales_.failed.bak", true, false, true},
      {"Sales_Archive_.bak", false},
      {"Sales_2023_.bak", false},
      {"Sales_Archive__FULL.bak", false},
      {"Sales_.txt", false},
      {"Sales_.bak.tmp", false},
      {"Sales.bak", false},
      {"Sales_.bak.failed.bak", false},
      {"Other_.bak", false},
  };
  for (const TCase& c : cases) {
    TPlanBackupName parsed;
    EXPECT_EQ(MatchPlanBackupName(c.Name, "Sales_", &parsed), c.Match) << c.Name;
    if (!c.Match) continue;
    EXPECT_EQ(parsed.Differential, c.Differential) << c.Name;
    EXPECT_EQ(parsed.Failed, c.Failed) << c.Name;
    EXPECT_EQ(parsed.Part, c.Part) << c.Name;
  }
  // Volumes and the raw file of one backup are one backup.
  TPlanBackupName a;
  TPlanBackupName b;
  ASSERT_TRUE(MatchPlanBackupName("Sales_20261201.part1.rar", "Sales_", &a));
  ASSERT_TRUE(MatchPlanBackupName("sales_20261201.bak", "Sales_", &b));
  EXPECT_EQ(a.Backup, b.Backup);
}

class Retention : public testing::TEngineTest {
 protected:
  void SetUp() override {
    TEngineTest::SetUp();
    SignIn();
    fs::create_directories(FWork);
  }

  [[nodiscard]] TBackupPlan Plan(int days) const {
    TBackupPlan plan = SqlPlan("Sales");
    plan.LocalBackupRetentionDays = days;
    return plan;
  }

  // A file in the work folder last written `age` before now.
  void Local(const std::string& name, TAge age) {
    testing::WriteTextFile(FWork / name, name);
    fs::last_write_time(FWork / name, std::chrono::file_clock::from_sys(FClock.UtcNow() - age));
  }
  [[nodiscard]] std::vector<std::string> LocalNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(FWork))
      names.push_back(PathToUtf8(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
  }

  // A Drive file in the account folder, last modified `age` before now.
  void OnDrive(const std::string& name, TAge age) {
    // The account folder is created on first use and its ID kept for later files.
    if (FAccount.empty())
      FAccount = FCloud.CreateDriveFolder(testing::kDriveEmail, FDriveRoot, "Musteri A");
    // The fake cloud's clock is moved back by `age` so the file's modified time is old, then
    // restored so later files are not affected.
    FCloud.SetNow(FClock.UtcNow() - age);
    (void)FCloud.PutDriveFile(testing::kDriveEmail, FAccount, name, name);
    FCloud.SetNow(FClock.UtcNow());
  }
  [[nodiscard]] std::vector<std::string> DriveNames() const {
    std::vector<std::string> names = DriveFileNames(FAccount);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string FAccount;
};

TEST_F(Retention, LocalCopiesOlderThanTheDaysGoExceptLookAlikesFailedOnesAndTheNewest) {
  Local("Sales_20261101.bak", Days(8));
  Local("Sales_20261103.bak", Days(6));
  Local("Sales_20261001.rar", Days(40));
  Local("Sales_Archive_.bak", Days(30));
  Local("Sales_.failed.bak", Days(8));
  Local("Other_.bak", Days(30));
  Local("Sales_.txt", Days(30));
  // With 7 days, the 8- and 40-day copies go and the 6-day copy stays. The look-alike, the failed
  // copy, the other plan's file and the .txt file are never candidates.
  TCloudBackupTestAccess::CleanupLocalBackups(Engine(), Plan(7));
  EXPECT_EQ(LocalNames(), (std::vector<std::string>{"Other_.bak", "Sales_.failed.bak", "Sales_.txt",
                                                    "Sales_20261103.bak", "Sales_Archive_.bak"}));
  EXPECT_TRUE(LogHas("INFO ", "Eski local backup dosyasi temizlendi: " +
                                  PathToUtf8(FWork / "Sales_20261101.bak")));

  // No retention: nothing goes.
  Local("Sales_20261002.bak", Days(50));
  TCloudBackupTestAccess::CleanupLocalBackups(*FEngine, Plan(0));
  EXPECT_TRUE(fs::exists(FWork / "Sales_20261002.bak"));
}

TEST_F(Retention, AnIdlePlanKeepsItsLastCopyAndTheFullBaseOfItsDifferentials) {
  // The only copy is 30 days old, but it is the newest backup, so it stays.
  Local("Sales_.bak", Days(30));
  TCloudBackupTestAccess::CleanupLocalBackups(Engine(), Plan(7));
  EXPECT_EQ(LocalNames(), (std::vector<std::string>{"Sales_.bak"}));
  fs::remove(FWork / "Sales_.bak");

  TBackupPlan plan = Plan(7);
  plan.EnableDifferential = true;
  Local("Sales__FULL_20261020.bak", Days(20));
  Local("Sales__FULL_20261101.bak", Days(10));
  Local("Sales__DIFF_20261102.bak", Days(9));
  // The newest backup is a differential split into two volumes. Both volumes stay, and so does the
  // 10-day-old full backup it depends on. The older full backup and the older differential go.
  Local("Sales__DIFF_20261108.part1.rar", Days(3));
  Local("Sales__DIFF_20261108.part2.rar", Days(3));
  TCloudBackupTestAccess::CleanupLocalBackups(*FEngine, plan);
  EXPECT_EQ(LocalNames(), (std::vector<std::string>{"Sales__DIFF_20261108.part1.rar",
                                                    "Sales__DIFF_20261108.part2.rar",
                                                    "Sales__FULL_20261101.bak"}));
}

TEST_F(Retention, DriveCopiesFollowTheSameRules) {
  OnDrive("Sales_20261101.bak", Days(8));
  OnDrive("Sales_20261103.bak", Days(6));
  OnDrive("Sales_20261001.part1.rar", Days(40));
  OnDrive("Sales_20261001.part2.rar", Days(40));
  OnDrive("Sales_Archive_.bak", Days(30));
  OnDrive("Sales_.failed.bak", Days(30));
  OnDrive("Other_.bak", Days(30));
  (void)FCloud.CreateDriveFolder(testing::kDriveEmail, FAccount, "Sales_20261002.bak");
  TCloudBackupTestAccess::CleanupDriveBackups(Engine(), Plan(7));
  EXPECT_EQ(DriveNames(), (std::vector<std::string>{"Other_.bak", "Sales_.failed.bak",
                                                    "Sales_20261103.bak", "Sales_Archive_.bak"}));
  EXPECT_TRUE(LogHas("INFO ", "Eski Drive backup dosyasi silindi: Sales_20261101.bak"));
  // The folder of that name is not a backup.
  EXPECT_FALSE(DriveFolder(FAccount, "Sales_20261002.bak").empty());
}

TEST_F(Retention, AnIdlePlanKeepsItsLastDriveCopyAndAFullRunAppliesRetention) {
  OnDrive("Sales_.bak", Days(30));
  OnDrive("Sales_Archive_.bak", Days(30));
  OnDrive("Sales_20261001.bak", Days(31));
  FServer.Databases["Sales"] = {};
  // In a full run, retention runs before the backup. The 31-day stamped copy goes, while the
  // 30-day copy stays as the newest. The backup then updates that same file as a new version.
  const TRun run = Run(Plan(7));
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_TRUE(StageBefore("Temizlik", "SQL Backup"));
  // The old stamped copy went before the backup; the last copy stayed until the new one came.
  EXPECT_EQ(DriveNames(), (std::vector<std::string>{"Sales_.bak", "Sales_Archive_.bak"}));
  EXPECT_EQ(run.Message,
            "Yedek alindi ve Drive uzerinde yeni surum olarak kaydedildi: Sales_.bak "
            "(MD5 dogrulandi)");
}

TEST_F(Retention, FailedCopiesOfThePlanGoAfterTheirHoursExceptTheCurrentOne) {
  TBackupPlan plan = Plan(0);
  plan.FailedFileRetentionHours = 0;
  Local("Sales_.failed.bak", 1h);
  Local("Sales_.part2.failed.rar", 1h);
  Local("Other_.failed.bak", 1h);
  Local("Sales_.bak", Days(3));
  // With zero hours every failed copy of the plan is old enough to go, except the path passed as
  // the current one. The other plan's failed copy and the normal backup are left alone.
  TCloudBackupTestAccess::CleanupOldFailedFiles(Engine(), plan,
                                                PathToUtf8(FWork / "Sales_.part2.failed.rar"));
  EXPECT_EQ(LocalNames(), (std::vector<std::string>{"Other_.failed.bak", "Sales_.bak",
                                                    "Sales_.part2.failed.rar"}));

  // Now only the 25-hour-old copy passes the 24-hour limit. The part2 copy, written an hour ago,
  // stays even though it is no longer named as current.
  plan.FailedFileRetentionHours = 24;
  Local("Sales_.failed.bak", 23h);
  Local("Sales_.failed.rar", 25h);
  TCloudBackupTestAccess::CleanupOldFailedFiles(*FEngine, plan, "");
  EXPECT_TRUE(fs::exists(FWork / "Sales_.failed.bak"));
  EXPECT_FALSE(fs::exists(FWork / "Sales_.failed.rar"));
  EXPECT_TRUE(fs::exists(FWork / "Sales_.part2.failed.rar"));

  // Turning cleanup off keeps failed copies at any age.
  plan.CleanupFailedFiles = false;
  Local("Sales_.failed.rar", Days(9));
  TCloudBackupTestAccess::CleanupOldFailedFiles(*FEngine, plan, "");
  EXPECT_TRUE(fs::exists(FWork / "Sales_.failed.rar"));
}

}  // namespace
}  // namespace brevanto
