// BackupPlan and the SQL Server flow: validation and dispatch, one database, a list of databases,
// every database of the server; the connection test and the database listing.

#include <exception>
#include <filesystem>
#include <system_error>

#include "common/Errors.h"
#include "common/Files.h"
#include "common/Format.h"
#include "common/Strings.h"
#include "engine/uCloudBackup.h"
#include "engine/uEngineErrors.h"
#include "foundation/uLogger.h"
#include "foundation/uPlanActivityStore.h"

namespace brevanto {
namespace {

void CreateWorkDirectory(const std::string& dir) {
  // An empty folder name is skipped; create_directories throws if the folder cannot be made.
  if (!dir.empty()) std::filesystem::create_directories(Utf8ToPath(dir));
}

}  // namespace

// Example with an interval of 1440 minutes: a full backup taken 600 minutes ago gives bkDiff. One
// taken 1500 minutes ago, or exactly 1440, gives bkFull. When differential is off or no full
// backup is recorded, the result is always full.
TBackupKind TCloudBackupService::ResolveBackupKind(const TBackupPlan& plan, TDateTime now) {
  if (!plan.EnableDifferential || plan.LastFullBackupAt <= 0 || plan.FullBackupIntervalMinutes <= 0)
    return TBackupKind::bkFull;
  // A last full backup "in the future" comes from a clock set back; it proves nothing.
  if (plan.LastFullBackupAt > now) return TBackupKind::bkFull;
  if (MinutesBetween(plan.LastFullBackupAt, now) < plan.FullBackupIntervalMinutes)
    return TBackupKind::bkDiff;
  return TBackupKind::bkFull;
}

std::string TCloudBackupService::GetBackupFileName(const TBackupPlan& plan, TBackupKind kind) {
  std::string suffix;
  // The _DIFF/_FULL suffix appears only for SQL Server plans with differential enabled. With
  // prefix P this gives P_DIFF.bak or P_FULL.bak. Firebird plans get P.fbk with no suffix.
  if (!IsFirebirdPlan(plan) && !IsFolderPlan(plan) && plan.EnableDifferential)
    suffix = kind == TBackupKind::bkDiff ? "_DIFF" : "_FULL";
  return Format("%s%s%s", GetBackupFilePrefix(plan), suffix,
                std::string(IsFirebirdPlan(plan) ? ".fbk" : ".bak"));
}

bool TCloudBackupService::IsDiskSpaceError(std::string_view text) {
  // Matching is ASCII-lowercased substring search on the trimmed text, so the phrases must stay
  // lowercase ASCII.
  const std::string lower = LowerAscii(Trim(text));
  for (const char* words : {"disk alani yetersiz", "kota yetersiz", "hesap kotasi asiliyor",
                            "google drive kapasitesi yetersiz"})
    if (lower.find(words) != std::string::npos) return true;
  return false;
}

TJson TCloudBackupService::BuildSqlBackupPayloadJson(const TBackupPlan& plan,
                                                     TBackupKind kind) const {
  TJson payload = TJson::object();
  payload["databaseName"] = plan.DatabaseName;
  payload["backupDirectory"] = GetPlanWorkDirectory(plan);
  // The file name comes from the same kind as backupType, so the DIFF suffix and the requested
  // backup type always agree.
  payload["backupFileName"] = GetBackupFileName(plan, kind);
  payload["useCompression"] = plan.UseCompression;
  payload["backupType"] = std::string(BackupKindText(kind));
  return payload;
}

bool TCloudBackupService::BackupPlan(const TBackupPlan& plan, std::string& backupFilePath,
                                     std::string& resultMessage, TBackupRunInfo* runInfo) {
  backupFilePath.clear();
  resultMessage.clear();
  if (runInfo != nullptr) *runInfo = {};
  // Per-run state is reset before anything else: the upload-cap flag that stops database lists,
  // and the stored-byte total that fills BackupSize.
  FUploadCapReached = false;
  FRunStoredBytes = 0;
  try {
    // One decision for the whole run: every database of a list gets the same kind, and the
    // runner learns which it was.
    TBackupKind kind = TBackupKind::bkNone;
    // Firebird runs are always full. Folder plans keep bkNone, since ResolveBackupKind is not
    // consulted for them.
    if (IsFirebirdPlan(plan))
      kind = TBackupKind::bkFull;
    else if (!IsFolderPlan(plan))
      kind = ResolveBackupKind(plan, FClock.Now());
    if (runInfo != nullptr) runInfo->Kind = kind;
    const bool success = RunPlan(plan, kind, backupFilePath, resultMessage);
    // BackupSize is reported only on success; on failure runInfo keeps the kind and a zero size.
    if (success && runInfo != nullptr) runInfo->BackupSize = FRunStoredBytes;
    return success;
  } catch (...) {
    // RunPlan catches everything itself; this is the last guard of the edge.
    resultMessage = "Beklenmeyen hata; yedekleme tamamlanamadi.";
    LogException("DB backup istisnasi");
    return false;
  }
}

// Also re-entered by BackupDatabaseList once per database, with AllDatabases off. Every list
// member therefore passes the same validation and has its own catch, which turns an exception into
// false and a message.
bool TCloudBackupService::RunPlan(const TBackupPlan& plan, TBackupKind kind,
                                  std::string& backupFilePath, std::string& resultMessage) {
  backupFilePath.clear();
  resultMessage.clear();
  try {
    const bool folderPlan = IsFolderPlan(plan);
    const bool firebirdPlan = IsFirebirdPlan(plan);
    // Checks run before any stage update or folder creation, so a misconfigured plan fails with
    // only the "Hata" stage written by the catch.
    if (!folderPlan && !firebirdPlan && !IsConfigured(FConfig))
      throw EBrevantoError("MSSQL backup ayarlari eksik.");
    if (firebirdPlan && !FFirebirdConfig.Enabled)
      throw EBrevantoError("Firebird backup ayarlari etkin degil.");
    // A database name is required unless the plan covers all databases; a name of spaces counts as
    // empty.
    if (!folderPlan && !plan.AllDatabases && Trim(plan.DatabaseName).empty())
      throw EBrevantoError("Plan icin veritabani adi/yolu girilmemis.");

    // The Firebird flow makes its own folder, which need not be the SQL Server one.
    if (firebirdPlan) return BackupFirebirdPlan(plan, backupFilePath, resultMessage);
    if (folderPlan) {
      UpdateStage(plan, "Klasor Hazirlik", "Klasor dosyalari Drive hedefiyle esleniyor.", false,
                  "");
      if (!BackupFolderPlan(plan, backupFilePath, resultMessage)) {
        UpdateStage(plan, "Hata", resultMessage, false, backupFilePath);
        return false;
      }
      // The restore metadata is written only after the folder sync succeeded.
      WriteRestoreMetadata(plan, "", false);
      // The runner's end follows at once and carries this stage in the same write.
      if (FOptions.FActivity != nullptr)
        FActivity->HoldPlanActivityStage(plan, "Upload Tamamlandi", resultMessage, true,
                                         backupFilePath);
      else
        UpdateStage(plan, "Upload Tamamlandi", resultMessage, true, backupFilePath);
      return true;
    }

    // The work folder is created here before the script writes the backup file into it.
    CreateWorkDirectory(GetPlanWorkDirectory(plan));
    std::vector<std::string> names;
    if (plan.AllDatabases) {
      UpdateStage(plan, "SQL Backup",
                  "Tum veritabanlari (sistem DB dahil) SQL sunucusundan sorgulaniyor.", false, "");
      std::string error;
      // System databases are included in the list.
      if (!ListDatabases(names, error, true))
        throw EBrevantoError("Tum veritabanlari listelenemedi: " + error);
      if (names.empty())
        throw EBrevantoError("SQL Server uzerinde yedeklenecek veritabani bulunamadi.");
    } else {
      names = GetPlanDatabaseList(plan);
      // ";" alone names nothing.
      if (names.empty()) throw EBrevantoError("Plan icin veritabani adi/yolu girilmemis.");
    }
    // A plan for all databases uses the list path even when the server returns one name, so the
    // result keeps the list's summary form.
    if (names.size() > 1 || plan.AllDatabases)
      return BackupDatabaseList(plan, names, kind, backupFilePath, resultMessage);

    // The one listed name, not the text it was listed in ("Sales;" backs up Sales).
    TBackupPlan single = plan;
    single.DatabaseName = names.front();
    return BackupSqlDatabase(single, kind, backupFilePath, resultMessage);
  } catch (const std::exception& e) {
    resultMessage = ExceptionText(e);
    TryUpdateStage(plan, "Hata", resultMessage, false, backupFilePath);
    LogException("DB backup istisnasi", &e);
    return false;
  } catch (...) {
    resultMessage = "Beklenmeyen hata; yedekleme tamamlanamadi.";
    TryUpdateStage(plan, "Hata", resultMessage, false, backupFilePath);
    LogException("DB backup istisnasi");
    return false;
  }
}

// Backs up each name with the run's single kind and keeps going after a failure. It stops early
// only when that failure is a disk-space error, a cancel request or the upload cap; these are
// checked only after a failed database. Example: three names where the second fails for another
// reason gives "2 veritabani yedeklendi, 1 hata." plus the details, and the method returns false.
bool TCloudBackupService::BackupDatabaseList(const TBackupPlan& plan,
                                             const std::vector<std::string>& names,
                                             TBackupKind kind, std::string& backupFilePath,
                                             std::string& resultMessage) {
  std::vector<std::string> paths;
  std::vector<std::string> details;
  int successes = 0;
  int errors = 0;
  for (const std::string& name : names) {
    TBackupPlan one = plan;
    one.DatabaseName = name;
    one.AllDatabases = false;
    UpdateStage(plan, "SQL Backup", "Coklu DB yedekleniyor: " + name, false, "");
    std::string onePath;
    std::string oneMessage;
    if (RunPlan(one, kind, onePath, oneMessage)) {
      ++successes;
      if (!onePath.empty()) paths.push_back(onePath);
      details.push_back(name + ": basarili");
      continue;
    }
    ++errors;
    details.push_back(name + ": hatali - " + oneMessage);
    if (IsDiskSpaceError(oneMessage)) {
      details.emplace_back(
          "Kalan veritabani gorevleri disk alani yetersiz oldugu icin durduruldu.");
      break;
    }
    if (CancelRequested()) {
      details.emplace_back("Kalan veritabani gorevleri iptal edildi.");
      break;
    }
    if (FUploadCapReached) {
      details.emplace_back(
          "Kalan veritabani gorevleri Google Drive gunluk yukleme siniri nedeniyle durduruldu.");
      break;
    }
  }
  // Only non-empty paths of successful databases are joined.
  backupFilePath = Join(paths, "; ");
  resultMessage = Format("%d veritabani yedeklendi, %d hata.", successes, errors);
  if (!details.empty()) resultMessage += " " + Join(details, " | ");
  // One failed database makes the whole list fail, even when others were uploaded.
  if (errors > 0) {
    UpdateStage(plan, "Hata", resultMessage, false, backupFilePath);
    return false;
  }
  UpdateStage(plan, "Upload Tamamlandi", resultMessage, true, backupFilePath);
  return true;
}

// The order is: TDE pre-check, retention decision, script backup, check that the file can be
// reached, header check, then upload. CombineTdeOutcome forms the final result from the upload and
// the TDE findings.
bool TCloudBackupService::BackupSqlDatabase(const TBackupPlan& plan, TBackupKind runKind,
                                            std::string& backupFilePath,
                                            std::string& resultMessage) {
  // master takes no differential backup.
  const TBackupKind kind =
      SameText(Trim(plan.DatabaseName), "master") ? TBackupKind::bkFull : runKind;
  TTdeCheck tde;
  UpdateStage(plan, "TDE Kontrol", "Veritabani sifreleme (TDE) durumu dogrulaniyor.", false, "");
  tde.Definite = CheckTdeBeforeBackup(plan, tde.Thumbprint, tde.Note, tde.AnomalyText,
                                      tde.Encrypted, tde.Anomaly);
  if (tde.Anomaly) {
    UpdateStage(plan, "TDE Uyari",
                "TDE anomalisi tespit edildi; eski yedeklerin temizligi (retention) donduruldu.",
                false, "");
  } else if (tde.Definite) {
    // Retention runs before the backup only when the pre-check was definite and found no anomaly.
    // When an anomaly is found, retention is frozen for this run.
    RunRetention(plan);
  }
  // Without a definite answer retention waits for the backup header.

  UpdateStage(plan, "SQL Backup", "Veritabani yedegi aliniyor.", false, "");
  const TJson payload = BuildSqlBackupPayloadJson(plan, kind);
  std::string scriptMessage;
  if (!RunSqlScript("backup", &payload, backupFilePath, scriptMessage)) {
    resultMessage =
        tde.Anomaly ? "[TDE UYARISI] " + tde.AnomalyText + " | " + scriptMessage : scriptMessage;
    UpdateStage(plan, "Hata", resultMessage, false, backupFilePath);
    return false;
  }
  // Right away: the TDE header check below may run another script.
  TakeScriptDbFileList();
  std::error_code ec;
  // The backup must be visible to this process as a regular file. Otherwise the method throws, and
  // RunPlan records the message as the "Hata" stage.
  if (Trim(backupFilePath).empty() ||
      !std::filesystem::is_regular_file(Utf8ToPath(backupFilePath), ec))
    throw EBrevantoError(
        "SQL backup olustu ancak uygulama backup dosyasina erisemedi: " + backupFilePath +
        ". Uzak SQL Server kullaniyorsaniz SQL Server servisi ile uygulamanin birlikte "
        "erisebildigi UNC paylasim yolu kullanin.");

  CheckTdeBackupHeader(plan, tde);
  // This is reached only when the pre-check was not definite; a definite pre-check has already
  // settled retention above. Retention then runs only if the header check succeeded without an
  // anomaly, and is otherwise skipped with a warning.
  if (!tde.Definite) {
    if (tde.Anomaly) {
      UpdateStage(plan, "TDE Uyari",
                  "TDE anomalisi tespit edildi; eski yedeklerin temizligi (retention) donduruldu.",
                  false, backupFilePath);
    } else if (tde.HeaderChecked) {
      RunRetention(plan);
    } else {
      LogWarnFmt(
          "TDE durumu dogrulanamadigi icin eski yedeklerin temizligi (retention) bu calismada "
          "atlandi (%s).",
          plan.DatabaseName);
    }
  }

  std::string uploadMessage;
  const bool uploaded = PackAndUpload(plan, backupFilePath, uploadMessage);
  return CombineTdeOutcome(plan, tde, uploaded, backupFilePath, uploadMessage, resultMessage);
}

bool TCloudBackupService::TestConnection(std::string& errorMessage) {
  return RunConnectionTest(
      "SQL backup",
      [this](std::string& message) {
        // Thrown inside the lambda so RunConnectionTest turns it into the error message. The
        // output folder is created before the script runs in "test" mode with an empty payload;
        // the returned path is discarded.
        if (!IsConfigured(FConfig)) throw EBrevantoError("MSSQL backup ayarlari eksik.");
        CreateWorkDirectory(Trim(FConfig.BackupOutputDir));
        const TJson payload = TJson::object();
        std::string ignored;
        return RunSqlScript("test", &payload, ignored, message);
      },
      errorMessage);
}

bool TCloudBackupService::ListDatabases(std::vector<std::string>& databases,
                                        std::string& errorMessage, bool includeSystem) {
  databases.clear();
  errorMessage.clear();
  // Missing settings fail at once without starting a script.
  if (!IsConfigured(FConfig)) {
    errorMessage = "MSSQL backup ayarlari eksik.";
    return false;
  }
  try {
    static constexpr TScriptTexts kTexts{"BrevantoSqlBackup",
                                         "SQL veritabani listeleme sonucu uretmedi. Cikis kodu: ",
                                         "SQL veritabani listeleme sonucu okunamadi."};
    TJson payload = TJson::object();
    // The includeSystem key is sent only when true; otherwise it is absent.
    if (includeSystem) payload["includeSystem"] = true;
    const TJson result =
        ExecuteScript(GetSqlScriptPath(), BuildSqlConfigJson(), &payload, "listDatabases", kTexts);
    const auto message = result.find("message");
    // The message is passed on even when the listing succeeds.
    errorMessage = message == result.end() ? std::string() : JsonText(*message);
    const auto success = result.find("success");
    if (success == result.end() || !SameText(JsonText(*success), "true")) return false;
    const auto list = result.find("databases");
    // A missing or non-array "databases" value still returns true, with an empty list.
    if (list != result.end() && list->is_array())
      for (const TJson& item : *list) databases.push_back(JsonText(item));
    return true;
  } catch (const std::exception& e) {
    // On an exception the list is cleared, so entries added before the failure are never returned.
    databases.clear();
    errorMessage = ExceptionText(e);
    LogException("SQL veritabani listeleme hatasi", &e);
    return false;
  } catch (...) {
    databases.clear();
    errorMessage = "Beklenmeyen hata; veritabani listesi alinamadi.";
    LogException("SQL veritabani listeleme hatasi");
    return false;
  }
}

}  // namespace brevanto
