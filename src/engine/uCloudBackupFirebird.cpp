// Firebird plans: one database file, or every database file directly inside a folder, each
// through the Firebird script (gbak) and then the same retention, upload and restore record as
// a SQL Server backup; and the connection test of the Firebird settings.
//
// Where the backups go: the plan's own folder; without one, the Firebird settings' output folder
// (the folder the Firebird connection test checks and the script itself falls back to), and only
// then the SQL Server one, which older configurations may have relied on. The folder is resolved
// once per run and carried in the plan copy, so the script, local retention and failed-copy
// clean-up all look at the same place.

#include <filesystem>
#include <map>
#include <system_error>

#include "common/Errors.h"
#include "common/Files.h"
#include "common/Format.h"
#include "common/Strings.h"
#include "engine/uCloudBackup.h"
#include "engine/uEngineErrors.h"
#include "foundation/uLogger.h"

namespace brevanto {
namespace {

constexpr std::string_view kStopLine =
    "Kalan veritabani gorevleri disk alani yetersiz oldugu icin durduruldu.";

std::string FileNameOf(const std::string& path) {
  return PathToUtf8(Utf8ToPath(path).filename());
}

}  // namespace

std::string TCloudBackupService::GetFirebirdWorkDirectory(const TBackupPlan& plan) const {
  std::string dir = Trim(plan.TempDirectory);
  if (dir.empty()) dir = Trim(FFirebirdConfig.BackupOutputDir);
  if (dir.empty()) dir = Trim(FConfig.BackupOutputDir);
  return dir;
}

TJson TCloudBackupService::BuildFirebirdBackupPayloadJson(const TBackupPlan& plan) const {
  TJson payload = TJson::object();
  payload["databasePath"] = plan.DatabaseName;
  payload["backupDirectory"] = GetPlanWorkDirectory(plan);
  payload["backupFileName"] = GetBackupFileName(plan, TBackupKind::bkFull);
  return payload;
}

bool TCloudBackupService::BackupFirebirdPlan(const TBackupPlan& plan, std::string& backupFilePath,
                                             std::string& resultMessage) {
  backupFilePath.clear();
  resultMessage.clear();
  const std::string source = Trim(plan.DatabaseName);
  const std::vector<std::string> files = GetFirebirdDatabaseFiles(plan);
  if (files.empty()) {
    resultMessage =
        IsFirebirdFolderSource(plan)
            ? "Belirtilen klasorde Firebird veritabani (.fdb/.gdb/.ib) bulunamadi: " + source
            : std::string("Firebird veritabani yolu bos veya bulunamadi.");
    UpdateStage(plan, "Hata", resultMessage, false, "");
    return false;
  }

  // Every step of the run reads the folder from the plan copy.
  TBackupPlan base = plan;
  base.TempDirectory = GetFirebirdWorkDirectory(plan);
  if (!base.TempDirectory.empty())
    std::filesystem::create_directories(Utf8ToPath(base.TempDirectory));

  if (files.size() == 1) {
    TBackupPlan one = base;
    one.DatabaseName = files.front();
    return BackupFirebirdDatabase(one, backupFilePath, resultMessage);
  }

  UpdateStage(
      plan, "Firebird Backup",
      Format("%d veritabani yedeklenecek (kaynak: %s).", static_cast<int>(files.size()), source),
      false, "");
  std::vector<std::string> paths;
  std::vector<std::string> details;
  // Backup name (letter case ignored) -> the database that owns it in this folder. "A.fdb" and
  // "A.gdb" both make A_.fbk; the later one would overwrite the earlier one's backup locally and
  // on Drive, and retention would weigh the two as one database. Letter case is ignored because
  // retention ignores it and a Windows folder cannot hold both names.
  std::map<std::string, std::string> owners;
  int successes = 0;
  int errors = 0;
  for (const std::string& file : files) {
    TBackupPlan one = base;
    one.DatabaseName = file;
    const std::string name = FileNameOf(file);
    const std::string backupName = GetBackupFileName(one, TBackupKind::bkFull);
    const auto [owner, fresh] = owners.try_emplace(LowerAscii(backupName), name);
    if (!fresh) {
      const std::string clash = Format(
          "Yedek dosya adi (%s) ayni klasordeki %s ile ayni; birbirinin yedegini "
          "ezmemesi icin bu veritabani yedeklenmedi. Dosyalardan birini yeniden "
          "adlandirin.",
          backupName, owner->second);
      LogWarnFmt("Firebird yedegi atlandi: %s | %s", file, clash);
      details.push_back(name + ": hatali - " + clash);
      ++errors;
      continue;
    }

    UpdateStage(plan, "Firebird Backup", Format("Coklu DB yedekleniyor: %s", file), false, "");
    // An exception here ends the whole run: a produced file the program cannot see will not be
    // visible for the next database either.
    std::string onePath;
    std::string oneMessage;
    if (BackupFirebirdDatabase(one, onePath, oneMessage)) {
      ++successes;
      if (!onePath.empty()) paths.push_back(onePath);
      details.push_back(name + ": basarili");
      continue;
    }
    ++errors;
    details.push_back(name + ": hatali - " + oneMessage);
    if (IsDiskSpaceError(oneMessage)) {
      details.emplace_back(kStopLine);
      break;
    }
  }

  backupFilePath = Join(paths, "; ");
  resultMessage = Format("%d veritabani yedeklendi, %d hata.", successes, errors);
  if (!details.empty()) resultMessage += " " + Join(details, " | ");
  if (errors > 0 || successes == 0) {
    UpdateStage(plan, "Hata", resultMessage, false, backupFilePath);
    return false;
  }
  UpdateStage(plan, "Upload Tamamlandi", resultMessage, true, backupFilePath);
  return true;
}

bool TCloudBackupService::BackupFirebirdDatabase(const TBackupPlan& plan,
                                                 std::string& backupFilePath,
                                                 std::string& resultMessage) {
  backupFilePath.clear();
  resultMessage.clear();
  UpdateStage(plan, "Temizlik",
              "Eski yerel ve Drive yedekleri kontrol ediliyor: " + plan.DatabaseName, false, "");
  CleanupLocalBackups(plan);
  CleanupDriveBackups(plan);
  CleanupOldFailedFiles(plan, "");

  UpdateStage(plan, "Firebird Backup", "Veritabani yedegi aliniyor: " + plan.DatabaseName, false,
              "");
  const TJson payload = BuildFirebirdBackupPayloadJson(plan);
  if (!RunFirebirdScript("backup", &payload, backupFilePath, resultMessage)) {
    UpdateStage(plan, "Hata", resultMessage, false, backupFilePath);
    return false;
  }
  std::error_code ec;
  if (Trim(backupFilePath).empty() ||
      !std::filesystem::is_regular_file(Utf8ToPath(backupFilePath), ec))
    throw EBrevantoError("Firebird backup tamamlandi ancak .fbk dosyasina erisemedi: " +
                         backupFilePath);
  return PackAndUpload(plan, backupFilePath, resultMessage);
}

bool TCloudBackupService::TestFirebirdConnection(std::string& errorMessage) {
  return RunConnectionTest(
      "Firebird backup",
      [this](std::string& message) {
        if (!FFirebirdConfig.Enabled) throw EBrevantoError("Firebird backup ayarlari etkin degil.");
        const TJson payload = TJson::object();
        std::string ignored;
        return RunFirebirdScript("test", &payload, ignored, message);
      },
      errorMessage);
}

}  // namespace brevanto
