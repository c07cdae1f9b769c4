/*
 * Checks the static decisions of TCloudBackupService that need no database or cloud. These are the
 * full or differential choice from a plan and a fixed now, the backup file name for each kind, the
 * kind texts, which error texts count as a lack of capacity, and the per-mode script time bounds.
 * Each test builds plain values and compares the result with a literal.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/DateTime.h"
#include "common/Strings.h"
#include "engine/uCloudBackup.h"

namespace brevanto {
namespace {

// One row of the kind table. LastFullSecondsAgo is subtracted from now to give LastFullBackupAt,
// while Never sets it to 0 instead.
struct TKindCase {
  const char* Name;
  bool Differential;
  int IntervalMinutes;
  long long LastFullSecondsAgo;  // negative: in the future; 0 with Never: never
  bool Never;
  TBackupKind Expected;
};

TEST(BackupKind, IsDecidedByTheIntervalSinceTheLastFullBackup) {
  const TDateTime now = EncodeDateTime(2026, 3, 10, 14, 30, 0);
  // A full backup is chosen when differential is off, when there has never been one, when the
  // interval is zero or below, when a whole interval has passed, or when the last full backup lies
  // in the future. With 1440 minutes, 86,399 seconds gives Diff and 86,400 gives Full.
  const TKindCase cases[] = {
      {"differential off", false, 1440, 10 * 3600, false, TBackupKind::bkFull},
      {"never backed up", true, 1440, 0, true, TBackupKind::bkFull},
      {"interval 0", true, 0, 60, false, TBackupKind::bkFull},
      {"interval below 0", true, -10, 60, false, TBackupKind::bkFull},
      {"10 hours ago, interval a day", true, 1440, 10 * 3600, false, TBackupKind::bkDiff},
      {"25 hours ago, interval a day", true, 1440, 25 * 3600, false, TBackupKind::bkFull},
      {"exactly the interval ago", true, 1440, 1440 * 60, false, TBackupKind::bkFull},
      {"one second short of the interval", true, 1440, 1440 * 60 - 1, false, TBackupKind::bkDiff},
      {"59 s ago, interval one minute", true, 1, 59, false, TBackupKind::bkDiff},
      {"last full an hour in the future", true, 1440, -3600, false, TBackupKind::bkFull},
      {"last full a second in the future", true, 1440, -1, false, TBackupKind::bkFull},
  };
  for (const TKindCase& c : cases) {
    TBackupPlan plan;
    plan.EnableDifferential = c.Differential;
    plan.FullBackupIntervalMinutes = c.IntervalMinutes;
    // Negating a negative LastFullSecondsAgo moves the last full backup after now. For example,
    // -3600 gives an hour ahead.
    plan.LastFullBackupAt = c.Never ? 0 : IncSeconds(now, -c.LastFullSecondsAgo);
    EXPECT_EQ(TCloudBackupService::ResolveBackupKind(plan, now), c.Expected) << c.Name;
  }
}

TEST(BackupKind, NamesTheFileByPrefixKindAndExtension) {
  TBackupPlan plan;
  plan.BackupType = "sql";
  plan.DatabaseName = "Sales";
  // Without EnableDifferential no kind suffix is added, so both kinds give the same name.
  EXPECT_EQ(TCloudBackupService::GetBackupFileName(plan, TBackupKind::bkFull), "Sales_.bak");
  EXPECT_EQ(TCloudBackupService::GetBackupFileName(plan, TBackupKind::bkDiff), "Sales_.bak");
  plan.EnableDifferential = true;
  EXPECT_EQ(TCloudBackupService::GetBackupFileName(plan, TBackupKind::bkFull), "Sales__FULL.bak");
  EXPECT_EQ(TCloudBackupService::GetBackupFileName(plan, TBackupKind::bkDiff), "Sales__DIFF.bak");

  // A Firebird database given as a path gets a .fbk name, with no _FULL suffix even though
  // differential is on.
  TBackupPlan firebird;
  firebird.BackupType = "firebird";
  firebird.DatabaseName = "/data/muhasebe.fdb";
  firebird.EnableDifferential = true;
  const std::string name = TCloudBackupService::GetBackupFileName(firebird, TBackupKind::bkFull);
  EXPECT_TRUE(EndsText(".fbk", name)) << name;
  EXPECT_EQ(name.find("_FULL"), std::string::npos) << name;
}

TEST(BackupKind, KindTexts) {
  EXPECT_EQ(BackupKindText(TBackupKind::bkFull), "Full");
  EXPECT_EQ(BackupKindText(TBackupKind::bkDiff), "Diff");
  EXPECT_EQ(BackupKindText(TBackupKind::bkNone), "");
}

TEST(DiskSpaceError, RecognisesTheCapacityTexts) {
  // Matching ignores case and the surrounding spaces, and an empty text is never a capacity error.
  EXPECT_TRUE(TCloudBackupService::IsDiskSpaceError("  Disk alani yetersiz: 2 GB gerekli "));
  EXPECT_TRUE(TCloudBackupService::IsDiskSpaceError("Hesap KOTA YETERSIZ."));
  EXPECT_TRUE(TCloudBackupService::IsDiskSpaceError("Hesap kotasi asiliyor"));
  EXPECT_TRUE(TCloudBackupService::IsDiskSpaceError("Google Drive kapasitesi yetersiz."));
  EXPECT_FALSE(TCloudBackupService::IsDiskSpaceError("Drive yukleme basarisiz."));
  EXPECT_FALSE(TCloudBackupService::IsDiskSpaceError(""));
}

TEST(ScriptTimeouts, EachModeHasItsBound) {
  // The expected values are the bounds of a default-constructed TScriptTimeouts.
  const TScriptTimeouts bounds;
  EXPECT_EQ(bounds.For("backup"), std::chrono::hours(12));
  EXPECT_EQ(bounds.For("test"), std::chrono::minutes(2));
  EXPECT_EQ(bounds.For("listDatabases"), std::chrono::minutes(10));
  EXPECT_EQ(bounds.For("tdeStatus"), std::chrono::minutes(10));
  EXPECT_EQ(bounds.For("copy"), std::chrono::minutes(60));
}

}  // namespace
}  // namespace brevanto
