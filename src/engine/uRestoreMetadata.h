#pragma once

// What a restore needs to know about one backup (the plan, the server and machine, the file on
// Drive, whether it is an encrypted archive, the database files inside it), in the
// "restoreinfo.json" form kept locally and on Drive, and the plan list "plans.json".

#include <string>
#include <string_view>
#include <vector>

#include "common/DateTime.h"
#include "common/Json.h"
#include "foundation/uBackupPlans.h"

namespace brevanto {

struct TRestoreDbFile final {
  std::string LogicalName;
  std::string PhysicalName;
  std::string FileType;
};

struct TRestoreMetadata final {
  std::string PlanID;
  std::string PlanName;
  std::string BackupType;
  std::string DatabaseName;
  std::string SourceFolder;
  std::string DriveSubFolder;
  std::string Server;
  std::string BackupFileName;
  // True only when the archive was really made with a password.
  bool RarEncrypted = false;
  bool UseCompression = false;
  std::vector<TRestoreDbFile> DbFiles;
  TDateTime CreatedAt = 0;
  std::string ComputerName;
};

// Keys in the stored order; "CreatedAt" as "yyyy-mm-dd hh:nn:ss".
[[nodiscard]] TJson RestoreMetadataToJson(const TRestoreMetadata& metadata);
// Missing keys read as empty or false; an unreadable "CreatedAt" as 0; "DbFiles" only when it is
// an array (an element that is not an object gives an empty entry).
[[nodiscard]] TRestoreMetadata RestoreMetadataFromJson(const TJson& json);
// The script's "bakFileList": an array of objects, or one object standing for one entry.
[[nodiscard]] std::vector<TRestoreDbFile> RestoreDbFilesFromScript(const TJson& list);
// One object per plan: identity, source and target only; no password, schedule, retention or
// mail field.
[[nodiscard]] TJson PlansToRestoreJson(const std::vector<TBackupPlan>& plans);
// GetBackupFilePrefix + "restoreinfo.json".
[[nodiscard]] std::string GetRestoreInfoFileName(const TBackupPlan& plan);

}  // namespace brevanto
