/*
 * Maps backup plans between their structure and the JSON array kept in the protected
 * "backupplans.json", and derives names, sources and database lists from a plan. LoadPlans goes
 * through ReadProtectedStore and ParsePlansJson, where PlanFromJson fills defaults for missing
 * members, accepts older member names, clamps out-of-range numbers and, when needed, takes the
 * database name from config.ini beside the plan file. SavePlans writes each plan through
 * PlanToJson, which uses only the newer names and the protected password, so one load and save
 * converts an older file. The backup type is normalized everywhere to "folder", "firebird" or
 * "sql".
 */
#include "foundation/uBackupPlans.h"

#include <algorithm>

#include "common/Crypto.h"
#include "common/Errors.h"
#include "common/Files.h"
#include "common/Json.h"
#include "common/Strings.h"
#include "foundation/StoreFile.h"
#include "foundation/IniFile.h"
#include "foundation/uSecureString.h"

namespace brevanto {
namespace {

// Shown as the source of an SQL plan with AllDatabases set. GetPlanBaseName and so
// GetBackupFilePrefix build on this text too.
constexpr std::string_view kAllDatabasesText = "Tum Veritabanlari (Sistem DB dahil)";

// Plan paths may be written with either delimiter (plans are edited on Windows).
bool IsDelimiter(char c) {
  return c == '\\' || c == '/';
}

// Trailing delimiters are dropped first, so "C:\Data\" gives "Data" and not an empty name. A path
// with no delimiter comes back whole.
std::string LastPathComponent(std::string_view path) {
  while (!path.empty() && IsDelimiter(path.back())) path.remove_suffix(1);
  const size_t cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Cuts at the last dot of the last component only, so "D:\db.v2\SHOP.FDB" gives "SHOP". A name
// without a dot stays whole, and ".fdb" gives empty text.
std::string FileNameWithoutExtension(std::string_view path) {
  std::string name = LastPathComponent(path);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

// Empty text is refused before the filesystem is asked. An error reported through ec counts as not
// a folder.
bool IsExistingFolder(std::string_view path) {
  if (path.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_directory(Utf8ToPath(path), ec);
}

// A plan without a database name takes it from the Database key of the MSSQLBackup section in the
// config.ini of the plan file's own folder. A value that does not unprotect gives empty text.
std::string ReadLegacyDatabaseName(const std::filesystem::path& planFile) {
  const std::string raw =
      Trim(ReadIniValue(planFile.parent_path() / "config.ini", "MSSQLBackup", "Database"));
  std::string plain;
  return TryUnprotectString(raw, plain) ? plain : std::string();
}

// Every member is read by its text, so a member missing from an older file gets the default
// written here. A non-object element raises, which fails the whole load instead of skipping one
// plan.
TBackupPlan PlanFromJson(const TJson& object, const std::filesystem::path& planFile) {
  if (!object.is_object()) {
    throw EBrevantoError("Yedekleme planlari okunamadi: plan kaydi gecersiz");
  }
  const TStoredObjectReader r(object);
  TBackupPlan p;
  p.ID = r.Text("ID");
  p.Name = r.Text("Name");
  p.Description = r.Text("Description");
  p.Enabled = r.Boolean("Enabled");
  p.BackupType = NormalizeBackupType(r.Text("BackupType"));
  p.DatabaseName = r.Text("DatabaseName");
  // The older member name is used only when DatabaseName is empty.
  if (p.DatabaseName.empty() && r.Has("Database")) p.DatabaseName = r.Text("Database");
  p.AllDatabases = r.Boolean("AllDatabases");
  p.SourceFolder = r.Text("SourceFolder");
  p.TempDirectory = r.Text("TempDirectory");
  p.DriveSubFolder = r.Text("DriveSubFolder");
  // Without an AutoRun member, a plan runs automatically exactly when it is enabled.
  p.AutoRun = r.Has("AutoRun") ? r.Boolean("AutoRun") : p.Enabled;
  p.ScheduleType = r.Text("ScheduleType");
  p.ScheduleTime = r.Text("ScheduleTime");
  p.WeeklyDays = r.Text("WeeklyDays");
  p.IntervalMinutes = r.Integer("IntervalMinutes", 60);
  p.RunOnServiceStart = r.Boolean("RunOnServiceStart");
  p.UseCompression = r.Has("UseCompression") ? r.Boolean("UseCompression") : true;
  p.UseRarEncryption = r.Boolean("UseRarEncryption");
  // The protected member wins. The plain RarPassword member is read only when no protected one is
  // present.
  p.RarPassword = r.Has("RarPasswordProtected") ? UnprotectString(r.Text("RarPasswordProtected"))
                                                : r.Text("RarPassword");
  p.RarSplitVolumeMB = r.Has("RarSplitVolumeMB") ? r.Integer("RarSplitVolumeMB", 1024) : 1024;
  p.ReportEmailAddresses =
      r.Has("ReportEmailAddresses") ? r.Text("ReportEmailAddresses") : r.Text("ReportEmail");
  p.DeleteLocalAfterUpload = r.Boolean("DeleteLocalAfterUpload");
  p.LocalBackupRetentionDays = r.Integer("LocalBackupRetentionDays", 0);
  p.UploadRetryCount = r.Has("UploadRetryCount") ? r.Integer("UploadRetryCount", 2) : 2;
  p.CleanupFailedFiles = r.Has("CleanupFailedFiles") ? r.Boolean("CleanupFailedFiles") : true;
  p.FailedFileRetentionHours = r.Integer("FailedFileRetentionHours", 24);
  p.EnableDifferential = r.Boolean("EnableDifferential");
  // Minutes win over days. Days convert at 1440 per day, so the default of 30 days gives 43200,
  // the same as the final default.
  if (r.Has("FullBackupIntervalMinutes")) {
    p.FullBackupIntervalMinutes = r.Integer("FullBackupIntervalMinutes", 43200);
  } else if (r.Has("FullBackupIntervalDays")) {
    p.FullBackupIntervalMinutes = r.Integer("FullBackupIntervalDays", 30) * 1440;
  } else {
    p.FullBackupIntervalMinutes = 43200;
  }
  p.LastFullBackupAt = r.DateTime("LastFullBackupAt");
  p.LastRunAt = r.DateTime("LastRunAt");
  p.LastStatus = r.Text("LastStatus");
  p.LastMessage = r.Text("LastMessage");
  p.LastBackupFile = r.Text("LastBackupFile");

  // Clamps run after every member is read. Counts that may be zero are raised to zero, while the
  // interval, the failed-file hours and the full-backup interval fall back to their defaults when
  // zero or negative.
  if (p.IntervalMinutes <= 0) p.IntervalMinutes = 60;
  if (p.LocalBackupRetentionDays < 0) p.LocalBackupRetentionDays = 0;
  if (p.UploadRetryCount < 0) p.UploadRetryCount = 0;
  if (p.RarSplitVolumeMB < 0) p.RarSplitVolumeMB = 0;
  if (p.FailedFileRetentionHours <= 0) p.FailedFileRetentionHours = 24;
  if (p.FullBackupIntervalMinutes <= 0) p.FullBackupIntervalMinutes = 43200;
  if (p.ScheduleType.empty()) p.ScheduleType = "periodic";
  if (p.ScheduleTime.empty()) p.ScheduleTime = "02:00";

  // This runs before the naming step because GetPlanBaseName builds an unnamed plan's name from
  // its database name.
  if (p.DatabaseName.empty()) p.DatabaseName = ReadLegacyDatabaseName(planFile);
  if (p.Name.empty()) p.Name = GetPlanBaseName(p);
  return p;
}

// Writes only the newer member names, and the password only in protected form, so an older file
// converts at the next save.
TJson PlanToJson(const TBackupPlan& p) {
  TJson o = TJson::object();
  o["ID"] = p.ID;
  o["Name"] = p.Name;
  o["Description"] = p.Description;
  o["Enabled"] = p.Enabled;
  o["BackupType"] = NormalizeBackupType(p.BackupType);
  o["DatabaseName"] = p.DatabaseName;
  o["AllDatabases"] = p.AllDatabases;
  o["SourceFolder"] = p.SourceFolder;
  o["TempDirectory"] = p.TempDirectory;
  o["DriveSubFolder"] = p.DriveSubFolder;
  o["AutoRun"] = p.AutoRun;
  o["ScheduleType"] = p.ScheduleType;
  o["ScheduleTime"] = p.ScheduleTime;
  o["WeeklyDays"] = p.WeeklyDays;
  o["IntervalMinutes"] = p.IntervalMinutes;
  o["RunOnServiceStart"] = p.RunOnServiceStart;
  o["UseCompression"] = p.UseCompression;
  o["UseRarEncryption"] = p.UseRarEncryption;
  o["RarPasswordProtected"] = ProtectString(p.RarPassword);
  o["RarSplitVolumeMB"] = p.RarSplitVolumeMB;
  o["ReportEmailAddresses"] = p.ReportEmailAddresses;
  o["DeleteLocalAfterUpload"] = p.DeleteLocalAfterUpload;
  o["LocalBackupRetentionDays"] = p.LocalBackupRetentionDays;
  o["UploadRetryCount"] = p.UploadRetryCount;
  o["CleanupFailedFiles"] = p.CleanupFailedFiles;
  o["FailedFileRetentionHours"] = p.FailedFileRetentionHours;
  o["EnableDifferential"] = p.EnableDifferential;
  o["FullBackupIntervalMinutes"] = p.FullBackupIntervalMinutes;
  o["LastFullBackupAt"] = FormatStoredDateTime(p.LastFullBackupAt);
  o["LastRunAt"] = FormatStoredDateTime(p.LastRunAt);
  o["LastStatus"] = p.LastStatus;
  o["LastMessage"] = p.LastMessage;
  o["LastBackupFile"] = p.LastBackupFile;
  return o;
}

}  // namespace

// A FullBackupIntervalMinutes of 0 does not survive storage: after a save and a load, the clamp in
// PlanFromJson turns it into 43200.
TBackupPlan NewBackupPlan() {
  TBackupPlan p;
  p.Enabled = true;
  p.AutoRun = true;
  p.RunOnServiceStart = true;
  p.RarSplitVolumeMB = 0;
  p.DeleteLocalAfterUpload = true;
  p.FullBackupIntervalMinutes = 0;
  return p;
}

// Blanks are trimmed and letter case is ignored. Any other text, including empty text, counts as
// "sql".
std::string NormalizeBackupType(std::string_view text) {
  const std::string trimmed = Trim(text);
  if (SameText(trimmed, "folder")) return "folder";
  if (SameText(trimmed, "firebird")) return "firebird";
  return "sql";
}

bool IsFolderPlan(const TBackupPlan& plan) {
  return NormalizeBackupType(plan.BackupType) == "folder";
}
bool IsFirebirdPlan(const TBackupPlan& plan) {
  return NormalizeBackupType(plan.BackupType) == "firebird";
}

std::string GetPlanTypeText(const TBackupPlan& plan) {
  if (IsFolderPlan(plan)) return "Klasor";
  if (IsFirebirdPlan(plan)) return "Firebird";
  return "SQL";
}

std::string GetPlanSourceText(const TBackupPlan& plan) {
  if (IsFolderPlan(plan)) return Trim(plan.SourceFolder);
  // AllDatabases applies only to SQL plans. A Firebird plan always shows its database name.
  if (!IsFirebirdPlan(plan) && plan.AllDatabases) return std::string(kAllDatabasesText);
  // Several names separated by semicolons show as a list, so "A;B" gives "A, B".
  return ReplaceAll(Trim(plan.DatabaseName), ";", ", ");
}

// Folder plans use the last folder name. Firebird plans use the folder name or the file name
// without extension. SQL plans use the source text. When the result is empty, the trimmed plan
// name is used, which is empty itself when called from PlanFromJson.
std::string GetPlanBaseName(const TBackupPlan& plan) {
  std::string result;
  if (IsFolderPlan(plan)) {
    result = LastPathComponent(GetPlanSourceText(plan));
  } else if (IsFirebirdPlan(plan)) {
    const std::string source = Trim(plan.DatabaseName);
    if (IsExistingFolder(source)) {
      result = LastPathComponent(source);
    } else {
      result = FileNameWithoutExtension(source);
      // A file name that is only an extension, such as "\.fdb", keeps the whole source text.
      if (result.empty()) result = source;
    }
  } else {
    result = GetPlanSourceText(plan);
  }
  return result.empty() ? Trim(plan.Name) : result;
}

// Blanks, colons and both delimiters become underscores, so "Shop DB" gives "Shop_DB_". A name
// that ends up empty gives "backup_".
std::string GetBackupFilePrefix(const TBackupPlan& plan) {
  std::string name = GetPlanBaseName(plan);
  for (char& c : name) {
    if (c == ' ' || c == ':' || c == '\\' || c == '/') c = '_';
  }
  name = Trim(name);
  if (name.empty()) name = "backup";
  return name + "_";
}

bool IsFirebirdFolderSource(const TBackupPlan& plan) {
  return IsFirebirdPlan(plan) && IsExistingFolder(Trim(plan.DatabaseName));
}

// A source that is not an existing folder is returned as the one file, without checking that it
// exists. A folder gives its .fdb, .gdb and .ib files in any letter case, without looking into
// subfolders.
std::vector<std::string> GetFirebirdDatabaseFiles(const TBackupPlan& plan) {
  std::vector<std::string> files;
  const std::string source = Trim(plan.DatabaseName);
  if (!IsFirebirdPlan(plan) || source.empty()) return files;
  if (!IsExistingFolder(source)) {
    files.push_back(source);
    return files;
  }
  std::error_code ec;
  // A folder that cannot be opened gives an empty listing through ec instead of raising.
  for (const auto& entry : std::filesystem::directory_iterator(Utf8ToPath(source), ec)) {
    std::error_code typeError;
    if (!entry.is_regular_file(typeError)) continue;
    const std::string extension = LowerAscii(PathToUtf8(entry.path().extension()));
    if (extension == ".fdb" || extension == ".gdb" || extension == ".ib") {
      files.push_back(PathToUtf8(entry.path()));
    }
  }
  // The listing order of the system the plans come from: NTFS lists a folder by name without
  // letter case ("a.fdb" before "B.fdb"). POSIX listings have no order of their own.
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    const std::string upperA = UpperAscii(a);
    const std::string upperB = UpperAscii(b);
    // Names equal apart from letter case fall back to byte order, so the order stays strict:
    // "A.fdb" comes before "a.fdb".
    return upperA != upperB ? upperA < upperB : a < b;
  });
  return files;
}

std::vector<std::string> GetPlanDatabaseList(const TBackupPlan& plan) {
  std::string text = Trim(plan.DatabaseName);
  // Every kind of line break counts as a separator, so "A\r\nB;C" gives three names. Empty parts
  // and blanks around names are dropped.
  text = ReplaceAll(ReplaceAll(ReplaceAll(text, "\r\n", ";"), "\r", ";"), "\n", ";");
  std::vector<std::string> names;
  for (const std::string& part : Split(text, ';')) {
    std::string name = Trim(part);
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

TBackupPlanStore::TBackupPlanStore(const std::filesystem::path& configDir)
    : FFilePath(configDir / "backupplans.json") {}

// A missing file gives no plans, and so does one that cannot be unprotected, which
// ReadProtectedStore has already moved aside.
std::vector<TBackupPlan> TBackupPlanStore::LoadPlans() const {
  std::string json;
  if (!ReadProtectedStore(FFilePath, json)) return {};
  return ParsePlansJson(json, FFilePath);
}

// Text that is not JSON, or not an array, gives no plans, while an element that is not an object
// raises.
std::vector<TBackupPlan> ParsePlansJson(std::string_view json,
                                        const std::filesystem::path& planFile) {
  const std::optional<TJson> document = TryParseJson(json);
  if (!document || !document->is_array()) return {};
  std::vector<TBackupPlan> plans;
  plans.reserve(document->size());
  for (const TJson& element : *document) plans.push_back(PlanFromJson(element, planFile));
  return plans;
}

// Rewrites the whole file from the given list, so a plan left out of the list is removed from the
// file.
void TBackupPlanStore::SavePlans(const std::vector<TBackupPlan>& plans) const {
  TJson array = TJson::array();
  for (const TBackupPlan& plan : plans) array.push_back(PlanToJson(plan));
  WriteProtectedStore(FFilePath, WriteStoredJson(array));
}

std::string TBackupPlanStore::GeneratePlanID() {
  return NewGuid();
}

}  // namespace brevanto
