/*
 * Tests TBackupPlanStore, which keeps all backup plans in one backupplans.json in a given folder,
 * and the helpers that name plans, build file prefixes and list databases. Saving writes a UTF-8
 * BOM and one protected Base64 line that wraps a compact JSON array. Loading unprotects the file,
 * parses it and corrects each plan with fallbacks and range checks. Damage is handled two ways:
 * text that cannot be unprotected is moved to backupplans.json.corrupt, while readable but wrong
 * content leaves the file in place. The last test runs this binary a second time as a writer to
 * check loads that overlap rewrites.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "FoundationTestSupport.h"
#include "common/Errors.h"
#include "common/Files.h"
#include "common/Json.h"
#include "foundation/IniFile.h"
#include "foundation/uBackupPlans.h"
#include "foundation/uSecureString.h"
#include "platform/Environment.h"

namespace brevanto {
namespace {

using testing::ReadTextFile;
using testing::WriteTextFile;

// Folder of JSON fixtures for earlier-release and damaged contents, under the TEST_DATA_DIR given
// at build time.
const std::filesystem::path kFixtures = std::filesystem::path(TEST_DATA_DIR) / "plans";

class PlanStore : public testing::TFoundationTest {
 protected:
  // Every call builds a new store over FDir, so each save and load goes through the file rather
  // than through memory.
  TBackupPlanStore Store() const { return TBackupPlanStore(FDir.Path()); }
  std::filesystem::path File() const { return FDir / "backupplans.json"; }
  void WritePlain(const std::string& json) { WriteTextFile(File(), json); }
  // Stores the JSON protected and written atomically, as the store itself saves it. WritePlain
  // writes JSON unprotected, as an earlier release stored it.
  void WriteProtected(const std::string& json) { WriteUtf8FileAtomic(File(), ProtectString(json)); }
  // Loads a one-element array. If the count check fails it returns a default plan, so the caller's
  // field checks still run instead of reading past an empty vector.
  TBackupPlan LoadOne(const std::string& objectJson) {
    WriteProtected("[" + objectJson + "]");
    const auto plans = Store().LoadPlans();
    EXPECT_EQ(plans.size(), 1u) << objectJson;
    return plans.empty() ? TBackupPlan{} : plans.front();
  }
  // Strips the BOM first, because the protected text begins after it.
  std::string DecryptedFile() const {
    return UnprotectString(std::string(StripUtf8Bom(ReadTextFile(File()))));
  }
};

// Sample with non-ASCII text, quotes, CRLF, both dates set and a fresh generated ID, so encoding
// and escaping are exercised.
TBackupPlan SamplePlan() {
  TBackupPlan p = NewBackupPlan();
  p.ID = TBackupPlanStore::GeneratePlanID();
  p.Name = "G\xC3\xBCnl\xC3\xBCk \"Sat\xC4\xB1\xC5\x9F\"";
  p.Description = "line1\r\nline2";
  p.BackupType = "firebird";
  p.DatabaseName = "C:\\Data\\erp.fdb";
  p.ScheduleType = "weekly";
  p.ScheduleTime = "23:30";
  p.WeeklyDays = "1,3,7";
  p.IntervalMinutes = 15;
  p.UseRarEncryption = true;
  p.RarPassword = "\xC5\x9Fifre";
  p.RarSplitVolumeMB = 100;
  p.ReportEmailAddresses = "a@x.com;b@y.com";
  p.LocalBackupRetentionDays = 7;
  p.UploadRetryCount = 4;
  p.EnableDifferential = true;
  p.FullBackupIntervalMinutes = 1440;
  p.LastFullBackupAt = EncodeDateTime(2024, 1, 2, 3, 4, 5);
  p.LastRunAt = EncodeDateTime(2024, 12, 31, 23, 59, 59);
  p.LastStatus =
      "Ba\xC5\x9F"
      "ar\xC4\xB1l\xC4\xB1";
  p.LastMessage = "ok";
  p.LastBackupFile = "erp_20241231.fbk";
  return p;
}

TEST_F(PlanStore, SaveAndLoadRoundTripEveryField) {
  const TBackupPlan saved = SamplePlan();
  // The second plan keeps new-plan values, including a FullBackupIntervalMinutes of 0, which
  // loading replaces with 43200.
  TBackupPlan second = NewBackupPlan();
  second.ID = "B";
  second.Name = "second";
  Store().SavePlans({saved, second});

  const std::string raw = ReadTextFile(File());
  // The raw file must start with the UTF-8 BOM and then "dpapi:"; the message shows its first 12
  // bytes.
  ASSERT_TRUE(
      raw.starts_with("\xEF\xBB\xBF"
                      "dpapi:"))
      << raw.substr(0, 12);
  const std::string json = DecryptedFile();
  // No plain archive password key is written; the password goes under RarPasswordProtected.
  EXPECT_EQ(json.find("RarPassword\""), std::string::npos);
  EXPECT_EQ(json.find("\xC5\x9F"), std::string::npos) << "non-ASCII must be escaped";
  EXPECT_NE(json.find("\"LastRunAt\":\"2024-12-31 23:59:59\""), std::string::npos);
  // The second plan never ran, so its LastRunAt is written as an empty string rather than a zero
  // date.
  EXPECT_NE(json.find("\"LastRunAt\":\"\""), std::string::npos) << "never is an empty string";

  const auto plans = Store().LoadPlans();
  ASSERT_EQ(plans.size(), 2u);
  const TBackupPlan& p = plans[0];
  EXPECT_EQ(p.ID, saved.ID);
  EXPECT_EQ(p.Name, saved.Name);
  EXPECT_EQ(p.Description, saved.Description);
  EXPECT_EQ(p.BackupType, "firebird");
  EXPECT_EQ(p.DatabaseName, saved.DatabaseName);
  EXPECT_EQ(p.ScheduleType, "weekly");
  EXPECT_EQ(p.ScheduleTime, "23:30");
  EXPECT_EQ(p.WeeklyDays, "1,3,7");
  EXPECT_EQ(p.IntervalMinutes, 15);
  EXPECT_TRUE(p.UseRarEncryption);
  // The archive password comes back unprotected from its own protected field.
  EXPECT_EQ(p.RarPassword, saved.RarPassword);
  EXPECT_EQ(p.RarSplitVolumeMB, 100);
  EXPECT_EQ(p.ReportEmailAddresses, saved.ReportEmailAddresses);
  EXPECT_EQ(p.LocalBackupRetentionDays, 7);
  EXPECT_EQ(p.UploadRetryCount, 4);
  EXPECT_TRUE(p.EnableDifferential);
  EXPECT_EQ(p.FullBackupIntervalMinutes, 1440);
  EXPECT_EQ(FormatPlanDateTime(p.LastFullBackupAt), "2024-01-02 03:04:05");
  EXPECT_EQ(FormatPlanDateTime(p.LastRunAt), "2024-12-31 23:59:59");
  EXPECT_EQ(p.LastStatus, saved.LastStatus);
  EXPECT_EQ(p.LastBackupFile, saved.LastBackupFile);
  // SamplePlan leaves these three fields at their new-plan values, which must come back true.
  EXPECT_TRUE(p.Enabled);
  EXPECT_TRUE(p.AutoRun);
  EXPECT_TRUE(p.DeleteLocalAfterUpload);
  EXPECT_EQ(plans[1].FullBackupIntervalMinutes, 43200) << "0 from a new plan is corrected on load";
}

// Every field set away from both its missing-key value and the new-plan value, and a second
// plan with every Boolean the other way: a field the reader drops or the writer forgets (or
// writes under another key) comes back changed.
std::vector<TBackupPlan> PlansWithEveryFieldSet() {
  // Plan a sets every field away from both its missing-key default and its new-plan value.
  TBackupPlan a;
  a.ID = "{0B1C2D3E-0000-4000-8000-000000000001}";
  a.Name = "Ad";
  a.Description = "Aciklama";
  a.Enabled = true;
  a.BackupType = "folder";
  a.DatabaseName = "Sales;Stock";
  a.AllDatabases = true;
  a.SourceFolder = "D:\\Kaynak";
  a.TempDirectory = "D:\\Gecici";
  a.DriveSubFolder = "Alt/Klasor";
  a.AutoRun = false;
  a.ScheduleType = "daily";
  a.ScheduleTime = "04:15";
  a.WeeklyDays = "2,4";
  a.IntervalMinutes = 17;
  a.RunOnServiceStart = true;
  a.UseCompression = false;
  a.UseRarEncryption = true;
  a.RarPassword = "rar-sifre";
  a.RarSplitVolumeMB = 333;
  a.ReportEmailAddresses = "a@x.com";
  a.DeleteLocalAfterUpload = true;
  a.LocalBackupRetentionDays = 9;
  a.UploadRetryCount = 5;
  a.CleanupFailedFiles = false;
  a.FailedFileRetentionHours = 7;
  a.EnableDifferential = true;
  a.FullBackupIntervalMinutes = 555;
  a.LastFullBackupAt = EncodeDateTime(2023, 2, 3, 4, 5, 6);
  a.LastRunAt = EncodeDateTime(2023, 7, 8, 9, 10, 11);
  a.LastStatus = "Hatali";
  a.LastMessage = "mesaj";
  a.LastBackupFile = "dosya.bak";

  // b copies a but changes ID, type and every Boolean, so each Boolean is saved and loaded both
  // ways.
  TBackupPlan b = a;
  b.ID = "{0B1C2D3E-0000-4000-8000-000000000002}";
  b.BackupType = "firebird";
  b.Enabled = false;
  b.AllDatabases = false;
  b.AutoRun = true;
  b.RunOnServiceStart = false;
  b.UseCompression = true;
  b.UseRarEncryption = false;
  b.DeleteLocalAfterUpload = false;
  b.CleanupFailedFiles = true;
  b.EnableDifferential = false;
  return {a, b};
}

// Compares every field, with dates compared as formatted text to the second.
void ExpectSamePlan(const TBackupPlan& x, const TBackupPlan& y) {
  // Tags each failure with the plan ID, so it shows which of the two plans differed.
  SCOPED_TRACE(x.ID);
  EXPECT_EQ(x.ID, y.ID);
  EXPECT_EQ(x.Name, y.Name);
  EXPECT_EQ(x.Description, y.Description);
  EXPECT_EQ(x.Enabled, y.Enabled);
  EXPECT_EQ(x.BackupType, y.BackupType);
  EXPECT_EQ(x.DatabaseName, y.DatabaseName);
  EXPECT_EQ(x.AllDatabases, y.AllDatabases);
  EXPECT_EQ(x.SourceFolder, y.SourceFolder);
  EXPECT_EQ(x.TempDirectory, y.TempDirectory);
  EXPECT_EQ(x.DriveSubFolder, y.DriveSubFolder);
  EXPECT_EQ(x.AutoRun, y.AutoRun);
  EXPECT_EQ(x.ScheduleType, y.ScheduleType);
  EXPECT_EQ(x.ScheduleTime, y.ScheduleTime);
  EXPECT_EQ(x.WeeklyDays, y.WeeklyDays);
  EXPECT_EQ(x.IntervalMinutes, y.IntervalMinutes);
  EXPECT_EQ(x.RunOnServiceStart, y.RunOnServiceStart);
  EXPECT_EQ(x.UseCompression, y.UseCompression);
  EXPECT_EQ(x.UseRarEncryption, y.UseRarEncryption);
  EXPECT_EQ(x.RarPassword, y.RarPassword);
  EXPECT_EQ(x.RarSplitVolumeMB, y.RarSplitVolumeMB);
  EXPECT_EQ(x.ReportEmailAddresses, y.ReportEmailAddresses);
  EXPECT_EQ(x.DeleteLocalAfterUpload, y.DeleteLocalAfterUpload);
  EXPECT_EQ(x.LocalBackupRetentionDays, y.LocalBackupRetentionDays);
  EXPECT_EQ(x.UploadRetryCount, y.UploadRetryCount);
  EXPECT_EQ(x.CleanupFailedFiles, y.CleanupFailedFiles);
  EXPECT_EQ(x.FailedFileRetentionHours, y.FailedFileRetentionHours);
  EXPECT_EQ(x.EnableDifferential, y.EnableDifferential);
  EXPECT_EQ(x.FullBackupIntervalMinutes, y.FullBackupIntervalMinutes);
  EXPECT_EQ(FormatPlanDateTime(x.LastFullBackupAt), FormatPlanDateTime(y.LastFullBackupAt));
  EXPECT_EQ(FormatPlanDateTime(x.LastRunAt), FormatPlanDateTime(y.LastRunAt));
  EXPECT_EQ(x.LastStatus, y.LastStatus);
  EXPECT_EQ(x.LastMessage, y.LastMessage);
  EXPECT_EQ(x.LastBackupFile, y.LastBackupFile);
}

TEST_F(PlanStore, EveryFieldOfEveryPlanSurvivesSaveAndLoad) {
  const auto saved = PlansWithEveryFieldSet();
  Store().SavePlans(saved);
  const auto loaded = Store().LoadPlans();
  ASSERT_EQ(loaded.size(), saved.size());
  // Order is kept: the i-th loaded plan must match the i-th saved one.
  for (std::size_t i = 0; i < saved.size(); ++i) ExpectSamePlan(loaded[i], saved[i]);
}

// The stored file as the other program and earlier releases read it: BOM, one protected line,
// and inside a compact array whose objects carry exactly these keys in this order, each with
// its JSON kind.
TEST_F(PlanStore, RawFileHoldsTheDocumentedKeysAndKinds) {
  Store().SavePlans(PlansWithEveryFieldSet());
  const std::string raw = ReadTextFile(File());
  ASSERT_TRUE(
      raw.starts_with("\xEF\xBB\xBF"
                      "dpapi:"))
      << raw.substr(0, 12);
  // No CR, LF or blank anywhere: the protected text is a single unbroken line after the BOM.
  EXPECT_EQ(raw.find_first_of("\r\n "), std::string::npos) << "one line of Base64";
  const std::string json = DecryptedFile();
  // Inside, the JSON is compact, with no line breaks.
  EXPECT_EQ(json.find_first_of("\r\n"), std::string::npos) << "compact";
  const auto doc = TryParseJson(json);
  ASSERT_TRUE(doc.has_value() && doc->is_array() && doc->size() == 2u);
  // Key table in the exact written order, with the JSON kind each value must have.
  struct TKey {
    const char* Name;
    char Kind;  // 's' string, 'b' Boolean, 'n' number
  };
  constexpr TKey kKeys[] = {
      {"ID", 's'},
      {"Name", 's'},
      {"Description", 's'},
      {"Enabled", 'b'},
      {"BackupType", 's'},
      {"DatabaseName", 's'},
      {"AllDatabases", 'b'},
      {"SourceFolder", 's'},
      {"TempDirectory", 's'},
      {"DriveSubFolder", 's'},
      {"AutoRun", 'b'},
      {"ScheduleType", 's'},
      {"ScheduleTime", 's'},
      {"WeeklyDays", 's'},
      {"IntervalMinutes", 'n'},
      {"RunOnServiceStart", 'b'},
      {"UseCompression", 'b'},
      {"UseRarEncryption", 'b'},
      {"RarPasswordProtected", 's'},
      {"RarSplitVolumeMB", 'n'},
      {"ReportEmailAddresses", 's'},
      {"DeleteLocalAfterUpload", 'b'},
      {"LocalBackupRetentionDays", 'n'},
      {"UploadRetryCount", 'n'},
      {"CleanupFailedFiles", 'b'},
      {"FailedFileRetentionHours", 'n'},
      {"EnableDifferential", 'b'},
      {"FullBackupIntervalMinutes", 'n'},
      {"LastFullBackupAt", 's'},
      {"LastRunAt", 's'},
      {"LastStatus", 's'},
      {"LastMessage", 's'},
      {"LastBackupFile", 's'},
  };
  // Each object's keys must equal the table in order with nothing extra. Numbers must be integers,
  // so 17 passes but 17.0 fails.
  for (const auto& plan : *doc) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : plan.items()) keys.push_back(key);
    std::vector<std::string> expected;
    for (const TKey& key : kKeys) {
      expected.push_back(key.Name);
      const auto it = plan.find(key.Name);
      // A missing key already fails the key-list comparison below, so only its kind check is
      // skipped.
      if (it == plan.end()) continue;
      const bool kindOk = key.Kind == 's'   ? it->is_string()
                          : key.Kind == 'b' ? it->is_boolean()
                                            : it->is_number_integer();
      EXPECT_TRUE(kindOk) << key.Name << " is " << it->type_name();
    }
    EXPECT_EQ(keys, expected);
  }
  const auto& first = (*doc)[0];
  EXPECT_EQ(first.at("LastRunAt"), "2023-07-08 09:10:11");
  EXPECT_EQ(first.at("LastFullBackupAt"), "2023-02-03 04:05:06");
  // The archive password is protected again inside the already protected file and unprotects on
  // its own.
  EXPECT_EQ(UnprotectString(first.at("RarPasswordProtected").get<std::string>()), "rar-sifre");
}

TEST_F(PlanStore, EveryKeyIsWrittenInOrder) {
  // Even a fresh plan writes every key in the documented order.
  Store().SavePlans({NewBackupPlan()});
  const auto doc = TryParseJson(DecryptedFile());
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, value] : (*doc)[0].items()) keys.push_back(key);
  const std::vector<std::string> expected{"ID",
                                          "Name",
                                          "Description",
                                          "Enabled",
                                          "BackupType",
                                          "DatabaseName",
                                          "AllDatabases",
                                          "SourceFolder",
                                          "TempDirectory",
                                          "DriveSubFolder",
                                          "AutoRun",
                                          "ScheduleType",
                                          "ScheduleTime",
                                          "WeeklyDays",
                                          "IntervalMinutes",
                                          "RunOnServiceStart",
                                          "UseCompression",
                                          "UseRarEncryption",
                                          "RarPasswordProtected",
                                          "RarSplitVolumeMB",
                                          "ReportEmailAddresses",
                                          "DeleteLocalAfterUpload",
                                          "LocalBackupRetentionDays",
                                          "UploadRetryCount",
                                          "CleanupFailedFiles",
                                          "FailedFileRetentionHours",
                                          "EnableDifferential",
                                          "FullBackupIntervalMinutes",
                                          "LastFullBackupAt",
                                          "LastRunAt",
                                          "LastStatus",
                                          "LastMessage",
                                          "LastBackupFile"};
  EXPECT_EQ(keys, expected);
  // An empty archive password is stored as an empty string, not as protected text.
  EXPECT_EQ((*doc)[0]["RarPasswordProtected"], "");
}

TEST_F(PlanStore, PlainFileOfEarlierReleaseIsReadWithFallbacksAndProtected) {
  // The earlier-release file is plain JSON, and the checks cover both the values read from it and
  // the fallbacks loading fills in.
  WritePlain(ReadTextFile(kFixtures / "legacy-plain.json"));
  const auto plans = Store().LoadPlans();
  ASSERT_EQ(plans.size(), 1u);
  const TBackupPlan& p = plans[0];
  EXPECT_EQ(p.BackupType, "sql");
  EXPECT_EQ(p.DatabaseName, "Sales;Stock");
  EXPECT_EQ(p.Name, "Sales, Stock");
  // The prefix turns the blank after the comma into "_" and appends "_": "Sales, Stock" gives
  // "Sales,_Stock_".
  EXPECT_EQ(GetBackupFilePrefix(p), "Sales,_Stock_");
  EXPECT_TRUE(p.AutoRun) << "follows Enabled";
  EXPECT_TRUE(p.UseCompression);
  EXPECT_TRUE(p.CleanupFailedFiles);
  EXPECT_EQ(p.UploadRetryCount, 2);
  EXPECT_EQ(p.ScheduleType, "periodic");
  EXPECT_EQ(p.ScheduleTime, "02:00");
  EXPECT_EQ(p.IntervalMinutes, 60);
  EXPECT_EQ(p.RarPassword, "old-secret");
  EXPECT_EQ(p.RarSplitVolumeMB, 0);
  EXPECT_EQ(p.ReportEmailAddresses, "ops@example.com");
  EXPECT_EQ(p.FailedFileRetentionHours, 24);
  EXPECT_EQ(p.FullBackupIntervalMinutes, 2880);
  EXPECT_EQ(FormatPlanDateTime(p.LastRunAt), "2024-05-06 07:08:09");
  EXPECT_EQ(p.LastFullBackupAt, 0);
  // Loading the plain file rewrites it protected, so the old password text no longer appears in
  // it.
  EXPECT_TRUE(
      ReadTextFile(File()).starts_with("\xEF\xBB\xBF"
                                       "dpapi:"));
  EXPECT_EQ(ReadTextFile(File()).find("old-secret"), std::string::npos);
}

TEST_F(PlanStore, MissingKeysAndOutOfRangeNumbers) {
  struct Case {
    const char* json;
    int interval, split, retry, failedHours, fullMinutes, retention;
  };
  // Expected order: interval, split, retry, failed hours, full minutes, retention. Missing keys
  // give 60, 1024, 2, 24, 43200, 0. Negatives clamp split, retry and retention to 0, while
  // interval, failed hours and full minutes return to defaults when zero or below. Non-numeric
  // text gives defaults. Digits in a string, like "30", are read, and an unknown key is ignored. A
  // fraction and a value beyond int range are refused.
  const Case kCases[] = {
      {R"({"ID":"x"})", 60, 1024, 2, 24, 43200, 0},
      {R"({"IntervalMinutes":-1,"RarSplitVolumeMB":-5,"UploadRetryCount":-3,)"
       R"("FailedFileRetentionHours":0,"FullBackupIntervalMinutes":0,"LocalBackupRetentionDays":-2})",
       60, 0, 0, 24, 43200, 0},
      {R"({"IntervalMinutes":"abc","RarSplitVolumeMB":"x","UploadRetryCount":"y",)"
       R"("FailedFileRetentionHours":"z","FullBackupIntervalMinutes":"w"})",
       60, 1024, 2, 24, 43200, 0},
      {R"({"IntervalMinutes":"30","FullBackupIntervalDays":"x"})", 30, 1024, 2, 24, 43200, 0},
      {R"({"IntervalMinutes":1.5,"UploadRetryCount":99999999999})", 60, 1024, 2, 24, 43200, 0},
  };
  for (const Case& c : kCases) {
    // Each row is loaded from its own freshly written file, so no row sees another's values.
    const TBackupPlan p = LoadOne(c.json);
    EXPECT_EQ(p.IntervalMinutes, c.interval) << c.json;
    EXPECT_EQ(p.RarSplitVolumeMB, c.split) << c.json;
    EXPECT_EQ(p.UploadRetryCount, c.retry) << c.json;
    EXPECT_EQ(p.FailedFileRetentionHours, c.failedHours) << c.json;
    EXPECT_EQ(p.FullBackupIntervalMinutes, c.fullMinutes) << c.json;
    EXPECT_EQ(p.LocalBackupRetentionDays, c.retention) << c.json;
  }
}

TEST_F(PlanStore, BooleansByTextAndWrongKinds) {
  // "TRUE" as text reads true, while "no" and the number 1 read false. An object or array where
  // text belongs reads empty. "Folder" is lowered to "folder".
  const TBackupPlan p = LoadOne(
      R"({"Enabled":"TRUE","AutoRun":false,"UseCompression":"no","AllDatabases":1,)"
      R"("Name":{"nested":true},"DatabaseName":["a"],"BackupType":"Folder","SourceFolder":"D:\\Data\\"})");
  EXPECT_TRUE(p.Enabled);
  EXPECT_FALSE(p.AutoRun);
  EXPECT_FALSE(p.UseCompression);
  EXPECT_FALSE(p.AllDatabases);
  EXPECT_EQ(p.BackupType, "folder");
  // With the name empty, the base name comes from the source folder's last part, ignoring its
  // trailing separator.
  EXPECT_EQ(p.Name, "Data") << "an object as name reads empty, so the folder names the plan";
}

TEST_F(PlanStore, DatabaseFallsBackToConfigIni) {
  // The plan's DatabaseName is empty, so the store falls back to config.ini in the same folder.
  // The value there has blanks around protected text, which must be trimmed before it unprotects.
  WriteIniValue(FDir / "config.ini", "MSSQLBackup", "Database",
                "  " + ProtectString("Legacy") + " ");
  const TBackupPlan p = LoadOne(R"({"ID":"x","DatabaseName":""})");
  EXPECT_EQ(p.DatabaseName, "Legacy");
  // The empty name then follows the database taken from config.ini.
  EXPECT_EQ(p.Name, "Legacy");
}

TEST_F(PlanStore, UnreadableFileIsMovedAside) {
  WriteProtected("[]");
  // After the switch, the "[]" protected above can no longer be unprotected.
  BREVANTO_SWITCH_MACHINE();
  // An older .corrupt copy already exists, and the move replaces it.
  WriteTextFile(FDir / "backupplans.json.corrupt", "older corrupt copy");
  const std::string original = ReadTextFile(File());
  EXPECT_TRUE(Store().LoadPlans().empty());
  // The unreadable file is moved, not copied: the original name is gone.
  EXPECT_FALSE(std::filesystem::exists(File()));
  EXPECT_EQ(ReadTextFile(FDir / "backupplans.json.corrupt"), original);
  // Saving after the move starts a new file that loads normally.
  Store().SavePlans({NewBackupPlan()});
  EXPECT_EQ(Store().LoadPlans().size(), 1u);
}

TEST_F(PlanStore, DamagedContentLeavesTheFileAlone) {
  struct Case {
    const char* fixture;
    bool raises;
  };
  // A JSON value that is not an array loads as empty. An array holding a non-object throws
  // EBrevantoError. Neither case moves the file or creates a .corrupt copy.
  const Case kCases[] = {{"not-an-array.json", false}, {"element-not-object.json", true}};
  for (const Case& c : kCases) {
    WriteProtected(ReadTextFile(kFixtures / c.fixture));
    const std::string before = ReadTextFile(File());
    if (c.raises) {
      EXPECT_THROW((void)Store().LoadPlans(), EBrevantoError) << c.fixture;
    } else {
      EXPECT_TRUE(Store().LoadPlans().empty()) << c.fixture;
    }
    EXPECT_EQ(ReadTextFile(File()), before) << c.fixture;
    EXPECT_FALSE(std::filesystem::exists(FDir / "backupplans.json.corrupt")) << c.fixture;
  }
  // Text that is not a JSON array, however hostile, is an empty list and the file stays.
  const std::string kHostile[] = {"not json at all {", "[{\"ID\":\"\xFF\xFE\"}]",
                                  std::string(50000, '[') + std::string(50000, ']'), "[1e999]",
                                  "\"just a string\""};
  // Unparseable text, bad bytes in a string, 50000 levels of nesting, a number beyond double range
  // and a bare string all load as an empty list, and the file is left as it was.
  for (const std::string& text : kHostile) {
    WriteProtected(text);
    const std::string before = ReadTextFile(File());
    EXPECT_TRUE(Store().LoadPlans().empty()) << text.substr(0, 20);
    EXPECT_EQ(ReadTextFile(File()), before) << text.substr(0, 20);
  }
}

TEST_F(PlanStore, TruncatedFileIsMovedAside) {
  Store().SavePlans({SamplePlan()});
  const std::string whole = ReadTextFile(File());
  // Cut points are one byte short, seven short, half, and the first 12 bytes (3 of BOM, 6 of
  // "dpapi:", 3 of Base64). Each leaves text that cannot be unprotected, so it is moved aside.
  // Each pass overwrites the .corrupt copy with exactly that cut.
  for (const size_t keep : {whole.size() - 1, whole.size() - 7, whole.size() / 2, size_t{12}}) {
    WriteTextFile(File(), whole.substr(0, keep));
    EXPECT_TRUE(Store().LoadPlans().empty()) << keep;
    EXPECT_EQ(ReadTextFile(FDir / "backupplans.json.corrupt"), whole.substr(0, keep)) << keep;
  }
}

TEST_F(PlanStore, DamagedArchivePasswordFailsTheLoad) {
  // The whole file unprotects, but the archive password inside cannot. Unlike a damaged file, this
  // fails the load with an error.
  WriteProtected(R"([{"ID":"x","RarPasswordProtected":"dpapi:AAAA"}])");
  try {
    (void)Store().LoadPlans();
    FAIL() << "no error";
  } catch (const EBrevantoError& e) {
    // The exact message text is pinned, including its prefix.
    EXPECT_STREQ(e.what(), "Gizli bilgi okunamadi: Veri gecersiz");
  }
}

TEST_F(PlanStore, MissingFileIsAnEmptyList) {
  // No file at all is an empty list, and no error is raised.
  EXPECT_TRUE(Store().LoadPlans().empty());
}

TEST(PlanHelpers, NamesAndPrefixes) {
  struct Case {
    const char* type;
    const char* database;
    bool all;
    const char* folder;
    const char* name;
    const char* baseName;
    const char* prefix;
  };
  // The base name is the trimmed plan name if set, otherwise it comes from the type. sql joins
  // databases with ", " or uses a fixed text for all databases. folder takes the last folder name.
  // firebird takes the file stem, using the whole path when the stem would be empty. The prefix
  // turns blanks, "\" and ":" into "_" and appends "_", so "C:\Db\.fdb" gives "C__Db_.fdb_". An
  // empty base gives "backup_".
  const Case kCases[] = {
      {"sql", "Sales;Stock", false, "", "", "Sales, Stock", "Sales,_Stock_"},
      {"sql", "", true, "", "", "Tum Veritabanlari (Sistem DB dahil)",
       "Tum_Veritabanlari_(Sistem_DB_dahil)_"},
      {"sql", "", false, "", "", "", "backup_"},
      {"sql", "", false, "", " Named ", "Named", "Named_"},
      {"folder", "", false, "D:\\Data\\", "", "Data", "Data_"},
      {"folder", "", false, "/srv/share//", "", "share", "share_"},
      {"firebird", "C:\\Db\\erp.main.fdb", false, "", "", "erp.main", "erp.main_"},
      {"firebird", "C:\\Db\\.fdb", false, "", "", "C:\\Db\\.fdb", "C__Db_.fdb_"},
  };
  for (const Case& c : kCases) {
    TBackupPlan p;
    p.BackupType = c.type;
    p.DatabaseName = c.database;
    p.AllDatabases = c.all;
    p.SourceFolder = c.folder;
    p.Name = c.name;
    EXPECT_EQ(GetPlanBaseName(p), c.baseName) << c.type << " " << c.database << c.folder;
    EXPECT_EQ(GetBackupFilePrefix(p), c.prefix) << c.type << " " << c.database << c.folder;
  }
  TBackupPlan typed;
  // The type text ignores surrounding blanks and letter case, and any unknown or empty type reads
  // as SQL.
  const std::pair<const char*, const char*> kTypes[] = {{"FIREBIRD ", "Firebird"},
                                                        {" folder", "Klasor"},
                                                        {"sql", "SQL"},
                                                        {"tape", "SQL"},
                                                        {"", "SQL"}};
  for (const auto& [type, text] : kTypes) {
    typed.BackupType = type;
    EXPECT_EQ(GetPlanTypeText(typed), text) << type;
  }
}

TEST(PlanHelpers, DatabaseListSplitsAtSemicolonsAndLineBreaks) {
  TBackupPlan p;
  // Splits at ";", CR and LF, trims each part and drops empty ones. Input of only blanks gives an
  // empty list.
  p.DatabaseName = " Sales ;\r\nStock\rHR\n\n;; Payroll ";
  EXPECT_EQ(GetPlanDatabaseList(p), (std::vector<std::string>{"Sales", "Stock", "HR", "Payroll"}));
  p.DatabaseName = "  ";
  EXPECT_TRUE(GetPlanDatabaseList(p).empty());
}

TEST(PlanHelpers, FirebirdFolderSource) {
  testing::TTempDir dir;
  // The extensions fdb, gdb and ib count in any letter case. notes.txt, d.fdb.bak and the folder
  // sub.fdb do not.
  for (const char* name : {"b.FDB", "a.gdb", "c.ib", "D.fdb", "_e.fdb", "notes.txt", "d.fdb.bak"}) {
    WriteTextFile(dir / name, "");
  }
  std::filesystem::create_directories(dir / "sub.fdb");
  TBackupPlan p;
  p.BackupType = "firebird";
  // A DatabaseName that names a folder, after trimming blanks, makes the plan a folder source, and
  // its base name is the folder's name.
  p.DatabaseName = " " + dir.Path().string() + " ";
  EXPECT_TRUE(IsFirebirdFolderSource(p));
  EXPECT_EQ(GetPlanBaseName(p), dir.Path().filename().string());
  // Listed as NTFS lists a folder: by name without letter case ("_" after the letters).
  std::vector<std::string> names;
  for (const auto& file : GetFirebirdDatabaseFiles(p))
    names.push_back(std::filesystem::path(file).filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"a.gdb", "b.FDB", "c.ib", "D.fdb", "_e.fdb"}));
  // A path that does not exist comes back as the single file to back up. A plan that is not
  // firebird lists none.
  p.DatabaseName = "/missing/x.fdb";
  EXPECT_EQ(GetFirebirdDatabaseFiles(p), (std::vector<std::string>{"/missing/x.fdb"}));
  p.BackupType = "sql";
  EXPECT_TRUE(GetFirebirdDatabaseFiles(p).empty());
}

// The other program rewrites the store while this one loads it: every load sees a whole list.
// The writer runs as a second process: this test binary, started with a role variable.
TEST_F(PlanStore, ConcurrentRewriteInAnotherProcessNeverLooksDamaged) {
  std::vector<TBackupPlan> plans;
  // Forty plans, so any partial read shows up as a wrong count.
  for (int i = 0; i < 40; ++i) {
    TBackupPlan p = SamplePlan();
    p.ID = std::to_string(i);
    plans.push_back(p);
  }
  Store().SavePlans(plans);
  std::atomic<bool> done{false};
  int writerStatus = -1;
  // The second process runs only the writer role test, on this folder. Its exit status is read
  // after join, and done ends the load loop.
  std::thread writer([&] {
    writerStatus = testing::RunSelfInRole(
        "PlanStoreWriterRole.*", {{"BREVANTO_PLAN_WRITER_DIR", PathToUtf8(FDir.Path())}});
    done = true;
  });
  int loads = 0;
  // Loads as often as possible until the writer finishes, and every load must see all 40 plans.
  while (!done) {
    const auto loaded = Store().LoadPlans();
    ASSERT_EQ(loaded.size(), 40u) << "load " << loads;
    ++loads;
  }
  writer.join();
  EXPECT_EQ(writerStatus, 0);
  EXPECT_GT(loads, 0);
  // No load mistook a rewrite in progress for damage and moved the file aside.
  EXPECT_FALSE(std::filesystem::exists(FDir / "backupplans.json.corrupt"));
  EXPECT_EQ(Store().LoadPlans().size(), 40u);
}

TEST(PlanStoreWriterRole, RewriteLoop) {
  // Without the folder variable, this is an ordinary test run and skips.
  const char* dir = std::getenv("BREVANTO_PLAN_WRITER_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the writer of the concurrency test";
  const TBackupPlanStore store{std::filesystem::path(dir)};
  // Three hundred load, change and save rounds, each setting every plan's LastMessage so the saved
  // text changes every time.
  for (int round = 0; round < 300; ++round) {
    auto plans = store.LoadPlans();
    ASSERT_EQ(plans.size(), 40u);
    for (auto& p : plans) p.LastMessage = "round " + std::to_string(round);
    store.SavePlans(plans);
  }
}

}  // namespace
}  // namespace brevanto
