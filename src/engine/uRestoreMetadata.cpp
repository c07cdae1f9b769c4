// The restore record and the plan list in their stored JSON forms.

#include "engine/uRestoreMetadata.h"

#include <cstdio>

#include "common/Strings.h"

namespace brevanto {
namespace {

// A missing key and a JSON null both read as empty.
std::string StringAt(const TJson& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end() || it->is_null()) return {};
  return JsonText(*it);
}

// Only text equal to "true", case ignored, gives true; a missing key gives false.
bool FlagAt(const TJson& json, const char* key) {
  const auto it = json.find(key);
  return it != json.end() && SameText(JsonText(*it), "true");
}

std::string CreatedAtText(TDateTime value) {
  const TDateTimeParts p = DecodeDateTime(value);
  char text[32];
  // Fixed, zero-padded widths, the form ParseCreatedAt reads back.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", p.Year, p.Month, p.Day, p.Hour,
                p.Minute, p.Second);
  return text;
}

TDateTime ParseCreatedAt(std::string_view text) {
  TDateTimeParts parts;
  char tail = 0;
  const std::string copy = Trim(text);
  // %c catches anything after the seconds: trailing text makes the count 7, and the value is 0.
  // Fewer fields also give 0.
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &parts.Year, &parts.Month, &parts.Day,
                  &parts.Hour, &parts.Minute, &parts.Second, &tail) != 6)
    return 0;
  TDateTime value = 0;
  // Parts that scan but make no valid moment, such as month 13, also give 0.
  return TryEncodeDateTime(parts, value) ? value : 0;
}

// Key names are parameters because the stored form uses LogicalName, PhysicalName and FileType,
// while the script uses logicalName, physicalName and type.
TRestoreDbFile DbFileFrom(const TJson& item, const char* logical, const char* physical,
                          const char* type) {
  TRestoreDbFile file;
  // A non-object still yields an entry, so the list keeps one entry per array element.
  if (!item.is_object()) return file;
  file.LogicalName = StringAt(item, logical);
  file.PhysicalName = StringAt(item, physical);
  file.FileType = StringAt(item, type);
  return file;
}

}  // namespace

TJson RestoreMetadataToJson(const TRestoreMetadata& m) {
  TJson json = TJson::object();
  json["PlanID"] = m.PlanID;
  json["PlanName"] = m.PlanName;
  json["BackupType"] = m.BackupType;
  json["DatabaseName"] = m.DatabaseName;
  json["SourceFolder"] = m.SourceFolder;
  json["DriveSubFolder"] = m.DriveSubFolder;
  json["Server"] = m.Server;
  json["BackupFileName"] = m.BackupFileName;
  json["RarEncrypted"] = m.RarEncrypted;
  json["UseCompression"] = m.UseCompression;
  json["CreatedAt"] = CreatedAtText(m.CreatedAt);
  json["ComputerName"] = m.ComputerName;
  TJson files = TJson::array();
  for (const TRestoreDbFile& f : m.DbFiles)
    files.push_back({{"LogicalName", f.LogicalName},
                     {"PhysicalName", f.PhysicalName},
                     {"FileType", f.FileType}});
  json["DbFiles"] = std::move(files);
  return json;
}

TRestoreMetadata RestoreMetadataFromJson(const TJson& json) {
  TRestoreMetadata m;
  if (!json.is_object()) return m;
  m.PlanID = StringAt(json, "PlanID");
  m.PlanName = StringAt(json, "PlanName");
  m.BackupType = StringAt(json, "BackupType");
  m.DatabaseName = StringAt(json, "DatabaseName");
  m.SourceFolder = StringAt(json, "SourceFolder");
  m.DriveSubFolder = StringAt(json, "DriveSubFolder");
  m.Server = StringAt(json, "Server");
  m.BackupFileName = StringAt(json, "BackupFileName");
  m.RarEncrypted = FlagAt(json, "RarEncrypted");
  m.UseCompression = FlagAt(json, "UseCompression");
  // Reads the text written by CreatedAtText back; unreadable text gives 0.
  m.CreatedAt = ParseCreatedAt(StringAt(json, "CreatedAt"));
  m.ComputerName = StringAt(json, "ComputerName");
  const auto files = json.find("DbFiles");
  if (files != json.end() && files->is_array())
    for (const TJson& item : *files)
      m.DbFiles.push_back(DbFileFrom(item, "LogicalName", "PhysicalName", "FileType"));
  return m;
}

std::vector<TRestoreDbFile> RestoreDbFilesFromScript(const TJson& list) {
  std::vector<TRestoreDbFile> files;
  // One object stands for one entry; null, text or a number give an empty list.
  if (list.is_object()) {
    files.push_back(DbFileFrom(list, "logicalName", "physicalName", "type"));
  } else if (list.is_array()) {
    for (const TJson& item : list)
      files.push_back(DbFileFrom(item, "logicalName", "physicalName", "type"));
  }
  return files;
}

TJson PlansToRestoreJson(const std::vector<TBackupPlan>& plans) {
  TJson list = TJson::array();
  for (const TBackupPlan& plan : plans) {
    TJson item = TJson::object();
    item["ID"] = plan.ID;
    item["Name"] = plan.Name;
    item["Description"] = plan.Description;
    item["BackupType"] = NormalizeBackupType(plan.BackupType);
    item["DatabaseName"] = plan.DatabaseName;
    item["SourceFolder"] = plan.SourceFolder;
    item["TempDirectory"] = plan.TempDirectory;
    item["DriveSubFolder"] = plan.DriveSubFolder;
    item["UseCompression"] = plan.UseCompression;
    item["UseRarEncryption"] = plan.UseRarEncryption;
    list.push_back(std::move(item));
  }
  return list;
}

std::string GetRestoreInfoFileName(const TBackupPlan& plan) {
  return GetBackupFilePrefix(plan) + "restoreinfo.json";
}

}  // namespace brevanto
