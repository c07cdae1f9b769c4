#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/DateTime.h"

namespace brevanto {

// One backup plan: what to back up, where the work files go, how the result is packed, uploaded
// and kept, when it runs and who gets the report, and the outcome of its last run.
struct TBackupPlan {
  std::string ID;
  std::string Name;
  std::string Description;
  bool Enabled = false;
  std::string BackupType = "sql";  // "sql", "firebird" or "folder"
  std::string DatabaseName;  // SQL: names split by ";" or line breaks; Firebird: file or folder
  bool AllDatabases = false;
  std::string SourceFolder;
  std::string TempDirectory;
  std::string DriveSubFolder;
  bool AutoRun = false;
  std::string ScheduleType = "periodic";  // "periodic", "daily" or "weekly"
  std::string ScheduleTime = "02:00";
  std::string WeeklyDays;  // "1,3,5": 1 = Sunday ... 7 = Saturday
  int IntervalMinutes = 60;
  bool RunOnServiceStart = false;
  bool UseCompression = true;
  bool UseRarEncryption = false;
  std::string RarPassword;  // plain in memory only
  int RarSplitVolumeMB = 1024;
  std::string ReportEmailAddresses;
  bool DeleteLocalAfterUpload = false;
  int LocalBackupRetentionDays = 0;
  int UploadRetryCount = 2;
  bool CleanupFailedFiles = true;
  int FailedFileRetentionHours = 24;
  bool EnableDifferential = false;
  int FullBackupIntervalMinutes = 43200;
  TDateTime LastFullBackupAt = 0;
  TDateTime LastRunAt = 0;
  std::string LastStatus;
  std::string LastMessage;
  std::string LastBackupFile;
};

// The values of a plan made with the main window's "+ Yeni".
[[nodiscard]] TBackupPlan NewBackupPlan();

[[nodiscard]] std::string NormalizeBackupType(std::string_view text);
[[nodiscard]] bool IsFolderPlan(const TBackupPlan& plan);
[[nodiscard]] bool IsFirebirdPlan(const TBackupPlan& plan);
[[nodiscard]] std::string GetPlanTypeText(const TBackupPlan& plan);
[[nodiscard]] std::string GetPlanSourceText(const TBackupPlan& plan);
[[nodiscard]] std::string GetPlanBaseName(const TBackupPlan& plan);
[[nodiscard]] std::string GetBackupFilePrefix(const TBackupPlan& plan);
[[nodiscard]] bool IsFirebirdFolderSource(const TBackupPlan& plan);
[[nodiscard]] std::vector<std::string> GetFirebirdDatabaseFiles(const TBackupPlan& plan);
[[nodiscard]] std::vector<std::string> GetPlanDatabaseList(const TBackupPlan& plan);

// The plan list of the store's clear JSON text: empty when it is not a JSON array; raises
// EBrevantoError on a damaged plan record. planFile locates the legacy "config.ini".
[[nodiscard]] std::vector<TBackupPlan> ParsePlansJson(std::string_view json,
                                                      const std::filesystem::path& planFile);

// Keeps the plan list in "backupplans.json", protected as one value. Holds no plans itself:
// every call goes to the file, and callers always load, change and save whole lists.
class TBackupPlanStore final {
 public:
  explicit TBackupPlanStore(const std::filesystem::path& configDir);

  [[nodiscard]] const std::filesystem::path& FilePath() const { return FFilePath; }

  // Plans in file order; empty when the file is missing, not a JSON array, or cannot be
  // unprotected (then it is moved aside to ".corrupt"). Raises on a damaged plan record.
  [[nodiscard]] std::vector<TBackupPlan> LoadPlans() const;
  // Replaces the whole file atomically; raises EFileStreamError when it cannot be written.
  void SavePlans(const std::vector<TBackupPlan>& plans) const;
  [[nodiscard]] static std::string GeneratePlanID();

 private:
  std::filesystem::path FFilePath;
};

}  // namespace brevanto
