// The TDE watch of a SQL Server backup: the pre-check through the script, the backup header of
// the produced file, the comparison with the remembered baseline, and how their outcome shapes
// the run's result.

#include <exception>

#include "common/Files.h"
#include "common/Format.h"
#include "common/Strings.h"
#include "engine/uCloudBackup.h"
#include "engine/uTdeBaselineStore.h"
#include "foundation/uLogger.h"

namespace brevanto {

// Judges the Transparent Data Encryption state of the database around one backup and turns it into
// a note, or into an anomaly that fails the plan. CheckTdeBeforeBackup runs the "tdeStatus" script
// and, when the state is known, passes the thumbprint to EvaluateTdeBaseline. EvaluateTdeBaseline
// compares it with the stored baseline through FTdeBaseline and maps each outcome to either note
// or anomalyText. CheckTdeBackupHeader then reads the produced file's header values into a
// TTdeCheck that the caller fills, either as the only evidence or as a cross-check of the
// pre-check. CombineTdeOutcome merges that TTdeCheck with the upload result into the run's message
// and success flag.
bool TCloudBackupService::EvaluateTdeBaseline(const TBackupPlan& plan,
                                              const std::string& thumbprint, std::string& note,
                                              std::string& anomalyText,
                                              const std::string& certName) {
  // Both outputs start empty, so the return value says which one carries text: true means
  // anomalyText is set, false means note is set or nothing is.
  note.clear();
  anomalyText.clear();
  // A blank or whitespace-only certificate name becomes a fixed placeholder word, so the messages
  // never show an empty slot.
  const std::string cert = Trim(certName).empty() ? std::string("bilinmiyor") : Trim(certName);
  const std::string db = plan.DatabaseName;
  const std::string current = Trim(thumbprint);
  const std::string baselinePath = PathToUtf8(FTdeBaseline->FilePath());
  TTdeBaselineDetail detail;
  // The outcome picks one case below. The server and database name key the comparison, and detail
  // supplies the earlier thumbprint or the remembered header anomaly that the texts quote.
  switch (FTdeBaseline->CheckTdeBaseline(FConfig.Server, db, thumbprint, detail)) {
    case TTdeBaselineResult::tbrRecorded:
      // A first sighting is only noted when there is a thumbprint; an unencrypted database
      // recorded for the first time produces no text. Either way it is not an anomaly.
      if (!current.empty()) {
        note = Format(
            "Bilgi: %s veritabani TDE ile sifreli bulundu ve bu durum referans olarak kaydedildi "
            "(sertifika: %s, thumbprint: %s). TDE bilincli kullanilmiyorsa derhal inceleyin; "
            "kullaniliyorsa sertifika ve ozel anahtar yedeginizin guvende oldugundan emin olun.",
            db, cert, current);
        LogWarn(note);
      }
      return false;
    // The texts of the anomaly cases name the baseline file, because deleting that file is how an
    // operator accepts the new state.
    case TTdeBaselineResult::tbrNewlyEncrypted:
      anomalyText = Format(
          "%s veritabaninda TDE sifrelemesi YENI AKTIF EDILDI (sertifika: %s, thumbprint: %s). "
          "Bu, TDE suistimali fidye saldirisinin belirtisi olabilir: bundan sonraki tum yedekler "
          "bu sertifika olmadan geri yuklenemez. Eski yedeklerin silinmesi (retention) "
          "donduruldu. Degisiklik bilincli yapildiysa %s dosyasini silerek yeni durumu "
          "onaylayin.",
          db, cert, current, baselinePath);
      LogWarn("TDE ANOMALISI: " + anomalyText);
      return true;
    case TTdeBaselineResult::tbrCertificateChanged:
      anomalyText = Format(
          "%s veritabaninin TDE sertifikasi DEGISTI (eski thumbprint: %s, yeni thumbprint: %s, "
          "sertifika: %s). Yeni sertifika saldirgana ait olabilir; mevcut sertifika yedeginiz "
          "yeni yedekleri ACMAZ. Eski yedeklerin silinmesi (retention) donduruldu. Degisiklik "
          "bilincli yapildiysa %s dosyasini silerek yeni durumu onaylayin.",
          db, detail.Previous, current, cert, baselinePath);
      LogWarn("TDE ANOMALISI: " + anomalyText);
      return true;
    // Losing encryption is reported as a warning note only and returns false, so retention is not
    // frozen for it.
    case TTdeBaselineResult::tbrEncryptionRemoved:
      note = Format(
          "Uyari: %s veritabaninda TDE sifrelemesi KAPATILDI (onceki thumbprint: %s). Bu "
          "beklenmiyorsa inceleyin.",
          db, detail.Previous);
      LogWarn(note);
      return false;
    // The braces scope `damaged`, which a case label could not otherwise jump past. The damaged
    // path is quoted twice: once as where the file is set aside, and once as the file to delete.
    case TTdeBaselineResult::tbrBaselineDamaged: {
      const std::string damaged = PathToUtf8(FTdeBaseline->DamagedFilePath());
      anomalyText = Format(
          "TDE referans dosyasi %s bozuk veya okunamaz oldugundan %s veritabaninin TDE durumu "
          "referansla karsilastirilamadi (bozuk dosya %s olarak kenara alinir). Eski yedeklerin "
          "silinmesi (retention) donduruldu. Dosyayi inceledikten sonra %s dosyasini silerek "
          "referanslarin yeniden kaydedilmesini onaylayin.",
          baselinePath, db, damaged, damaged);
      LogWarn("TDE ANOMALISI: " + anomalyText);
      return true;
    }
    // This outcome returns true on every run while the baseline still holds the mismatch that
    // CheckTdeBackupHeader stored through RecordHeaderAnomaly.
    case TTdeBaselineResult::tbrHeaderAnomaly:
      anomalyText = Format(
          "%s veritabaninin onceki bir yedek dosyasinin basliginda beklenmeyen TDE sifrelemesi "
          "tespit edilmisti (thumbprint: %s, tarih: %s). Eski yedeklerin silinmesi (retention) "
          "donduruldu. Durum incelendiyse %s dosyasini silerek yeni durumu onaylayin.",
          db, detail.HeaderThumbprint, detail.HeaderSeenAt, baselinePath);
      LogWarn("TDE ANOMALISI: " + anomalyText);
      return true;
    // Unchanged state falls through to false with both texts empty.
    case TTdeBaselineResult::tbrUnchanged:
      break;
  }
  return false;
}

// Returns true only when the state was settled: either not encrypted, or encrypted with a readable
// thumbprint. Script failure, an exception, an unsupported read, or encryption without detail all
// return false, with the reason in note. anomaly is set only on the true paths.
bool TCloudBackupService::CheckTdeBeforeBackup(const TBackupPlan& plan, std::string& thumbprint,
                                               std::string& note, std::string& anomalyText,
                                               bool& encrypted, bool& anomaly) {
  // Resetting every output first means a false return never carries values from an earlier call.
  thumbprint.clear();
  note.clear();
  anomalyText.clear();
  encrypted = false;
  anomaly = false;
  const std::string& db = plan.DatabaseName;
  try {
    TJson payload = TJson::object();
    payload["databaseName"] = db;
    std::string ignored;
    std::string message;
    // GetScriptFlag and GetScriptValue below read what this script run left behind, so the run
    // must come first. Its direct output is not used.
    if (!RunSqlScript("tdeStatus", &payload, ignored, message)) {
      LogWarnFmt("TDE on kontrolu sorgulanamadi (%s): %s", db, message);
      note = "TDE on kontrolu yapilamadi: " + message;
      return false;
    }
  } catch (const std::exception& e) {
    LogException("TDE durum kontrolu istisnasi: " + db, &e);
    note = std::string("TDE on kontrolu yapilamadi: ") + e.what();
    return false;
  }
  // Without tdeSupported the flags that follow are not trusted; tdeError becomes the note.
  if (!GetScriptFlag("tdeSupported")) {
    const std::string error = GetScriptValue("tdeError");
    LogWarnFmt("TDE on kontrolu okunamadi (%s): %s", db, error);
    note = "TDE sifreleme durumu on kontrolde okunamadi: " + error;
    return false;
  }
  encrypted = GetScriptFlag("tdeIsEncrypted");
  if (!encrypted) {
    // An empty thumbprint and certificate name stand for "not encrypted" in the baseline
    // comparison. The tbrRecorded case adds no note for them.
    anomaly = EvaluateTdeBaseline(plan, "", note, anomalyText, "");
    return true;
  }
  if (GetScriptFlag("tdeDetailAvailable")) {
    thumbprint = Trim(GetScriptValue("tdeThumbprint"));
    anomaly =
        EvaluateTdeBaseline(plan, thumbprint, note, anomalyText, GetScriptValue("tdeCertName"));
    return true;
  }
  // Encrypted but without a thumbprint: the return is false while encrypted stays true. This
  // combination lets CombineTdeOutcome warn when the header check fails as well.
  LogWarnFmt(
      "TDE sifreleme aktif ancak thumbprint detayi on kontrolde okunamadi (%s); yedek dosyasi "
      "basligindan dogrulanacak: %s",
      db, GetScriptValue("tdeError"));
  note = "TDE sifreleme aktif; thumbprint yedek basligindan dogrulanacak.";
  return false;
}

void TCloudBackupService::CheckTdeBackupHeader(const TBackupPlan& plan, TTdeCheck& tde) {
  // HeaderChecked is true exactly when the header step reported no error. An empty BakThumbprint
  // then means the header showed no encryption.
  tde.BakThumbprint = Trim(GetScriptValue("bakTdeThumbprint"));
  tde.BakCheckError = Trim(GetScriptValue("bakTdeCheckError"));
  tde.HeaderChecked = tde.BakCheckError.empty();
  const std::string& db = plan.DatabaseName;
  // When the pre-check was not definite, the header thumbprint takes its place against the
  // baseline. A note from the header is kept only if the pre-check left none.
  if (!tde.Definite) {
    if (!tde.HeaderChecked) {
      LogWarnFmt("Yedek dosyasi TDE baslik kontrolu yapilamadi (%s): %s", db, tde.BakCheckError);
      return;
    }
    std::string note;
    std::string anomalyText;
    // The certificate name is not known from the header, so the message shows the placeholder.
    if (EvaluateTdeBaseline(plan, tde.BakThumbprint, note, anomalyText, "")) {
      tde.Anomaly = true;
      tde.AnomalyText = anomalyText;
    } else if (tde.Note.empty() && !note.empty()) {
      tde.Note = note;
    }
    return;
  }
  // An anomaly from the pre-check already fails the plan, and its text is kept as it is.
  if (tde.Anomaly) return;
  // Only a non-empty header thumbprint that differs, ignoring case, from the pre-check counts. For
  // example, a pre-check that saw no encryption (empty thumbprint) followed by any header
  // thumbprint is an anomaly. An empty header thumbprint never is.
  if (!tde.BakThumbprint.empty() && !SameText(tde.BakThumbprint, tde.Thumbprint)) {
    tde.Anomaly = true;
    tde.AnomalyText = Format(
        "Olusan yedek dosyasinin basliginda beklenmeyen TDE sifrelemesi tespit edildi "
        "(thumbprint: %s). Bu dosya ilgili sertifika olmadan GERI YUKLENEMEZ. Eski yedeklerin "
        "temizligi sonraki calismalarda dondurulacak.",
        tde.BakThumbprint);
    LogWarn("TDE ANOMALISI: " + tde.AnomalyText);
    // Kept in the baseline, so the next runs really freeze retention until a person deletes
    // the file, as the text promises.
    try {
      // A failure to store the anomaly is only logged; this run is still marked by tde.Anomaly.
      FTdeBaseline->RecordHeaderAnomaly(FConfig.Server, db, tde.Thumbprint, tde.BakThumbprint);
    } catch (const std::exception& e) {
      LogException("TDE baslik anomalisi kaydedilemedi: " + db, &e);
    }
  }
}

// Returns the run's success. Whenever it returns false after a successful upload, it also sets the
// "TDE Uyari" stage with the backup file path.
bool TCloudBackupService::CombineTdeOutcome(const TBackupPlan& plan, const TTdeCheck& tde,
                                            bool uploaded, const std::string& backupFilePath,
                                            const std::string& uploadMessage,
                                            std::string& resultMessage) {
  const std::string& db = plan.DatabaseName;
  // A failed upload stays failed; the anomaly text, if any, is put in front of the upload message.
  // No stage is set here.
  if (!uploaded) {
    resultMessage =
        tde.Anomaly ? "[TDE UYARISI] " + tde.AnomalyText + " | " + uploadMessage : uploadMessage;
    return false;
  }
  // A backup that was uploaded still fails the plan when an anomaly was found.
  if (tde.Anomaly) {
    resultMessage = "[TDE UYARISI] " + tde.AnomalyText +
                    " | Yedek alindi ve Drive'a yuklendi ancak TDE anomalisi nedeniyle plan "
                    "hatali isaretlendi. | " +
                    uploadMessage;
    UpdateStage(plan, "TDE Uyari", resultMessage, false, backupFilePath);
    return false;
  }
  // Known to be encrypted, but neither the pre-check nor the header gave a thumbprint: the copy
  // may not be restorable, so the plan is marked failed.
  if (!tde.Definite && !tde.HeaderChecked && tde.Encrypted) {
    resultMessage = "[TDE UYARISI] " + db +
                    " veritabani TDE ile sifreli ancak sertifika thumbprint bilgisi "
                    "dogrulanamadi. Yedek alindi ve yuklendi; bu yedek ilgili sertifika/ozel "
                    "anahtar olmadan GERI YUKLENEMEZ. Sertifika ve anahtar yedeginizin guvende "
                    "oldugunu dogrulayin. | " +
                    uploadMessage;
    UpdateStage(plan, "TDE Uyari", resultMessage, false, backupFilePath);
    return false;
  }
  // Nothing could be verified and nothing showed encryption, so the run succeeds. tde.Note carries
  // the pre-check's reason into the message.
  if (!tde.Definite && !tde.HeaderChecked) {
    resultMessage = "[TDE BILGI] TDE sifreleme durumu dogrulanamadi (" + tde.Note +
                    "). Sifreleme belirtisi bulunmadi; yedek basariyla tamamlandi. | " +
                    uploadMessage;
    LogWarnFmt(
        "TDE sifreleme durumu hicbir katmanda dogrulanamadi (%s); sifreleme belirtisi "
        "bulunmadigindan plan basarili sayildi.",
        db);
    return true;
  }
  // Definite or header-checked runs succeed; any note goes in front of the upload message.
  resultMessage = tde.Note.empty() ? uploadMessage : tde.Note + " | " + uploadMessage;
  return true;
}

}  // namespace brevanto
