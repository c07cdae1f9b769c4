// Restore metadata: after every successful backup the record of what was backed up goes into the
// local "restoremeta" folder and the "restoremeta" folder on Drive, with the plan list beside it,
// so that a restore is possible after the machine is lost.

#include <fstream>
#include <system_error>

#include "common/Crypto.h"
#include "common/Errors.h"
#include "common/Files.h"
#include "common/Format.h"
#include "common/Strings.h"
#include "engine/uCloudBackup.h"
#include "foundation/uLogger.h"
#include "platform/Environment.h"

namespace brevanto {
namespace {

// A file only this user can read: the plan list names servers and folders.
void WritePrivateText(const std::filesystem::path& file, const std::string& bytes) {
  {
    // The file is first created empty and closed by this inner scope, so its permissions are
    // narrowed before any of the bytes are written into it.
    std::ofstream create(file, std::ios::binary | std::ios::trunc);
    if (!create) throw EFileStreamError("Dosya olusturulamadi: " + PathToUtf8(file));
  }
  // `replace` sets exactly owner read and write, removing every group and other bit that the
  // default creation mode may have given.
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace);
  // Opening again with truncation reuses the existing file, so the permissions set above stay in
  // place while the content is written.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // The check comes after `close`, so a failed flush is caught as well as a failed write.
  if (!out) throw EFileStreamError("Dosya yazilamadi: " + PathToUtf8(file));
}

}  // namespace

// Both members are cleared first, so non-object script data or a missing "bakFileList" key leaves
// them empty rather than holding an earlier run's list. The error text is read even when a list
// was found.
void TCloudBackupService::TakeScriptDbFileList() {
  FBackupDbFiles.clear();
  FBackupDbFilesError.clear();
  if (!FLastScriptData.is_object()) return;
  const auto list = FLastScriptData.find("bakFileList");
  if (list != FLastScriptData.end()) FBackupDbFiles = RestoreDbFilesFromScript(*list);
  FBackupDbFilesError = GetScriptValue("bakFileListError");
}

std::filesystem::path TCloudBackupService::GetRestoreMetaDir() const {
  return FAppConfig.GetConfigDir() / "restoremeta";
}

// Finds or creates "restoremeta" under the account root folder; a blank ID throws instead of being
// used.
std::string TCloudBackupService::GetRestoreMetaFolderID() {
  const std::string folder =
      FGoogleDrive->EnsureFolderPath(GetAccountRootFolderID(), "restoremeta");
  // Never the Drive root in place of a folder that could not be found or made.
  if (Trim(folder).empty()) throw EBrevantoError("Drive restoremeta klasoru bulunamadi.");
  return folder;
}

void TCloudBackupService::UploadRestoreMetaFile(const std::string& fileName,
                                                const std::string& text, const std::string& folder,
                                                const TDriveFileInfo& existing) {
  // The upload is skipped only when Drive already holds a file with this ID and an MD5 equal to
  // the MD5 of `text`, compared case-insensitively; an empty MD5 always forces the upload.
  if (!existing.FileID.empty() && !existing.MD5.empty() && SameText(existing.MD5, Md5Hex(text)))
    return;
  const std::filesystem::path tempDir =
      (FOptions.FTempDir.empty() ? GetPrivateTempDir() : FOptions.FTempDir) / "BrevantoBackup";
  std::filesystem::create_directories(tempDir);
  const std::filesystem::path file = tempDir / Utf8ToPath(fileName);
  // The destructor deletes the temporary copy on every exit, including a throw from writing or
  // uploading; the `error_code` overload keeps the destructor from throwing.
  struct TRemove {
    std::filesystem::path Path;
    ~TRemove() {
      std::error_code ec;
      std::filesystem::remove(Path, ec);
    }
  } remove{file};
  WritePrivateText(file, text);
  // An existing Drive file is updated in place, so its ID stays the same; otherwise a new file is
  // created in `folder`.
  const TDriveFileInfo sent = existing.FileID.empty()
                                  ? FGoogleDrive->UploadFile(file, folder)
                                  : FGoogleDrive->UpdateFileContent(existing.FileID, file);
  // An empty ID from either call is treated as a failed write.
  if (sent.FileID.empty())
    throw EBrevantoError("Restore bilgi dosyasi Drive'a yazilamadi: restoremeta/" + fileName);
  LogInfoFmt("Restore bilgi dosyasi Drive'a yazildi: restoremeta/%s", fileName);
}

// Every failure is caught and logged, so writing this metadata can never change the result of the
// backup that called it.
void TCloudBackupService::WriteRestoreMetadata(const TBackupPlan& plan,
                                               const std::string& backupFilePath,
                                               bool rarEncrypted) noexcept {
  try {
    TRestoreMetadata m;
    m.PlanID = plan.ID;
    m.PlanName = plan.Name;
    m.BackupType = NormalizeBackupType(plan.BackupType);
    m.DatabaseName = plan.DatabaseName;
    m.SourceFolder = plan.SourceFolder;
    m.DriveSubFolder = plan.DriveSubFolder;
    // Folder plans record no server, backup file name or RAR encryption; Firebird plans record the
    // Firebird server instead of the main one.
    const bool folderPlan = IsFolderPlan(plan);
    if (IsFirebirdPlan(plan))
      m.Server = FFirebirdConfig.Server;
    else if (!folderPlan)
      m.Server = FConfig.Server;
    if (!folderPlan && !backupFilePath.empty())
      m.BackupFileName = PathToUtf8(Utf8ToPath(backupFilePath).filename());
    m.RarEncrypted = !folderPlan && rarEncrypted;
    m.UseCompression = plan.UseCompression;
    // Only "sql" backups carry the database file list. It comes from `FBackupDbFiles`, so
    // `TakeScriptDbFileList` must have run for this backup; otherwise the list is empty and only a
    // warning is logged.
    if (m.BackupType == "sql") {
      m.DbFiles = FBackupDbFiles;
      if (m.DbFiles.empty())
        LogWarnFmt("Yedek dosya listesi (MDF/LDF) metadata'ya alinamadi (%s): %s",
                   plan.DatabaseName, FBackupDbFilesError);
    }
    m.CreatedAt = FClock.Now();
    m.ComputerName = GetComputerName();

    // The same text, BOM included, is written locally and uploaded, so a later MD5 check against
    // the Drive copy can match.
    const std::string text = std::string(kUtf8Bom) + WriteStoredJson(RestoreMetadataToJson(m));
    const std::string name = GetRestoreInfoFileName(plan);
    std::filesystem::create_directories(GetRestoreMetaDir());
    // The local copy is written before any Drive call, so it survives a Drive failure.
    WriteFileAtomic(GetRestoreMetaDir() / Utf8ToPath(name), text);

    // One folder lookup and one listing serve both files.
    const std::string folder = GetRestoreMetaFolderID();
    std::vector<TDriveFileInfo> entries;
    // If the listing fails, each lookup below falls back to its own `FindFileInFolder` call.
    const bool listed = FGoogleDrive->TryListFiles(folder, entries);
    const auto existing = [&](const std::string& fileName) {
      if (!listed) return FGoogleDrive->FindFileInFolder(folder, fileName);
      for (const TDriveFileInfo& entry : entries) {
        // Folders are ignored, names compare case-insensitively, and the first match wins. An
        // empty `TDriveFileInfo` makes the upload create a new file.
        if (entry.MimeType != kDriveFolderMimeType && SameText(entry.Name, fileName)) return entry;
      }
      return TDriveFileInfo{};
    };
    UploadRestoreMetaFile(name, text, folder, existing(name));

    // With no saved plans, "plans.json" is not uploaded and any copy already on Drive is left
    // unchanged.
    const std::vector<TBackupPlan> plans = TBackupPlanStore(FAppConfig.GetConfigDir()).LoadPlans();
    if (!plans.empty())
      UploadRestoreMetaFile("plans.json",
                            std::string(kUtf8Bom) + WriteStoredJson(PlansToRestoreJson(plans)),
                            folder, existing("plans.json"));
  } catch (const std::exception& e) {
    LogException("Geri yukleme metadata kaydi basarisiz (yedek etkilenmedi)", &e);
  } catch (...) {
    LogException("Geri yukleme metadata kaydi basarisiz (yedek etkilenmedi)");
  }
}

// Returns true when "plans.json" or at least one restore info file was saved locally;
// `resultMessage` is set on every path that returns.
bool TCloudBackupService::DownloadAccountRestoreData(std::string& resultMessage) {
  resultMessage.clear();
  try {
    EnsureGoogleToken();
    const std::string folder = GetRestoreMetaFolderID();
    std::vector<TDriveFileInfo> entries;
    // Here a failed listing ends the download, because there is no per-name lookup to fall back
    // on.
    if (!FGoogleDrive->TryListFiles(folder, entries))
      throw EBrevantoError("Drive restoremeta klasoru listelenemedi.");
    const std::filesystem::path tempDir =
        (FOptions.FTempDir.empty() ? GetPrivateTempDir() : FOptions.FTempDir) / "BrevantoBackup";
    std::filesystem::create_directories(tempDir);
    std::filesystem::create_directories(GetRestoreMetaDir());
    bool plansFound = false;
    int count = 0;
    for (const TDriveFileInfo& entry : entries) {
      if (entry.FileID.empty() || entry.Name.empty() || entry.MimeType == kDriveFolderMimeType ||
          !EndsText(".json", entry.Name))
        continue;
      // A name that would leave the folder is not taken.
      const std::string safe = SafeLocalFileName(entry.Name);
      if (safe.empty()) {
        LogWarnFmt("Restore bilgi dosyasi indirilemedi: %s | %s", entry.Name,
                   std::string("gecersiz dosya adi"));
        continue;
      }
      const std::filesystem::path temp = tempDir / Utf8ToPath(safe);
      std::string message;
      // A failed download skips only that entry, after logging why.
      if (!DownloadDriveBackupFile(entry, PathToUtf8(temp), message)) {
        LogWarnFmt("Restore bilgi dosyasi indirilemedi: %s | %s", entry.Name, message);
        continue;
      }
      std::string text;
      try {
        // A read failure removes the temporary file, then rethrows into the outer catch, which
        // ends the whole download.
        text = ReadFileBytes(temp);
      } catch (...) {
        std::error_code ec;
        std::filesystem::remove(temp, ec);
        throw;
      }
      std::error_code ec;
      std::filesystem::remove(temp, ec);
      // "plans.json" is stored as downloaded, without being parsed.
      if (SameText(safe, "plans.json")) {
        WriteFileAtomic(GetRestoreMetaDir() / "plans.json", text);
        plansFound = true;
      } else if (EndsText("restoreinfo.json", safe)) {
        const std::optional<TJson> json = TryParseJson(text);
        if (!json || !json->is_object()) continue;
        // 16 is the length of "restoreinfo.json". The matched suffix is replaced with this
        // lowercase spelling, so "Sales_RestoreInfo.json" becomes "Sales_" + "restoreinfo.json".
        // The content is rewritten through `TRestoreMetadata`.
        const std::string name = safe.substr(0, safe.size() - 16) + "restoreinfo.json";
        WriteFileAtomic(GetRestoreMetaDir() / Utf8ToPath(name),
                        std::string(kUtf8Bom) +
                            WriteStoredJson(RestoreMetadataToJson(RestoreMetadataFromJson(*json))));
        ++count;
      }
    }
    // Finding neither kind of file is reported as failure, with a message explaining that the
    // files appear after the first backup.
    if (!plansFound && count == 0) {
      resultMessage =
          "Bulutta restoremeta klasorunde bilgi dosyasi bulunamadi. Bilgiler ilk yedek "
          "alindiginda otomatik olusur.";
      return false;
    }
    resultMessage = plansFound
                        ? Format("Plan listesi ve %d yedek bilgi dosyasi buluttan alindi.", count)
                        : Format("%d yedek bilgi dosyasi buluttan alindi.", count);
    return true;
  } catch (const std::exception& e) {
    resultMessage = e.what();
    LogException("Hesap restore bilgisi indirme hatasi", &e);
    return false;
  }
}

}  // namespace brevanto
