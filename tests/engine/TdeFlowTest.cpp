// The TDE watch inside BackupPlan: pre-check, header layer, baseline, retention freeze and the
// result table, with the script played in-process and the upload going to the emulated Drive.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/Strings.h"
#include "engine/EngineTestSupport.h"
#include "engine/uTdeBaselineStore.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using testing::TFakeDatabase;

// The TDE texts are what these cases read; whether the upload made a new file or a new revision
// of the last run's is the upload pipeline's matter.
std::string Uploaded(const std::string& message) {
  // Only this exact prefix is rewritten; any other text passes through unchanged.
  return ReplaceAll(message, "Yedek alindi ve Drive uzerinde yeni surum olarak kaydedildi: ",
                    "Yedek alindi ve Drive'a yuklendi: ");
}

// The whole success text of one Sales run; run messages join their parts with " | ".
constexpr const char* kUploaded = "Yedek alindi ve Drive'a yuklendi: Sales_.bak (MD5 dogrulandi)";
// The suffix that follows an anomaly text: the plan-failed note, then the usual upload text.
constexpr const char* kFrozen =
    " | Yedek alindi ve Drive'a yuklendi ancak TDE anomalisi nedeniyle plan hatali isaretlendi. | "
    "Yedek alindi ve Drive'a yuklendi: Sales_.bak (MD5 dogrulandi)";

// Every test starts signed in, with no baseline file and one unencrypted database called Sales.
class TdeFlow : public testing::TEngineTest {
 protected:
  void SetUp() override {
    TEngineTest::SetUp();
    SignIn();
    FServer.Databases["Sales"] = {};
  }
  // The runs write their baseline at this path in the fixture's temporary directory, as the Entry
  // checks after each run show.
  [[nodiscard]] fs::path BaselinePath() const { return GetTdeBaselinePath(FDir.Path()); }
  [[nodiscard]] TJson Entry() const {
    const TJson root = TryParseJson(testing::ReadTextFile(BaselinePath())).value_or(TJson());
    // A missing file or a root that is not an object gives an empty TJson instead of an error.
    return root.is_object() ? root.value("sql01|sales", TJson()) : TJson();
  }
  // Returns a reference, so assigning to Sales() changes what the next run sees.
  TFakeDatabase& Sales() { return FServer.Databases["Sales"]; }
  // Copies of the backup on Drive: every run of the same name is a revision of one file.
  [[nodiscard]] size_t DriveCopies() const {
    size_t copies = 0;
    // Counts the revisions of live, non-folder entries, so two runs that produce the same file
    // name count as 2.
    for (const auto& f : FCloud.DriveChildren(AccountFolder()))
      if (!f.FTrashed && f.FMimeType != kDriveFolderMimeType) copies += f.FRevisionIds.size();
    return copies;
  }
  // The path as UTF-8 text, in the form the warning messages quote it.
  [[nodiscard]] std::string BaselineText() const { return PathToUtf8(BaselinePath()); }
};

TEST_F(TdeFlow, AnUnencryptedDatabaseIsRecordedQuietly) {
  for (int run = 0; run < 2; ++run) {
    const TRun result = Run(SqlPlan("Sales"));
    ASSERT_TRUE(result.Ok) << result.Message;
    EXPECT_EQ(Uploaded(result.Message), kUploaded);
    // When nothing holds it back, the Temizlik (retention) stage runs before the backup stage.
    EXPECT_TRUE(StageBefore("Temizlik", "SQL Backup"));
  }
  // Even an unencrypted database gets an entry, stored as NONE.
  EXPECT_EQ(Entry()["thumbprint"], "NONE");
}

TEST_F(TdeFlow, AnEncryptedDatabaseIsRecordedWithANote) {
  // The note quotes the thumbprint trimmed but in its original case, while the baseline stores it
  // uppercased.
  Sales() = TFakeDatabase::EncryptedWith(" ab12 ");
  const TRun run = Run(SqlPlan("Sales"));
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_EQ(Uploaded(run.Message),
            "Bilgi: Sales veritabani TDE ile sifreli bulundu ve bu durum referans olarak "
            "kaydedildi (sertifika: TDECert, thumbprint: ab12). TDE bilincli kullanilmiyorsa "
            "derhal inceleyin; kullaniliyorsa sertifika ve ozel anahtar yedeginizin guvende "
            "oldugundan emin olun. | " +
                std::string(kUploaded));
  EXPECT_EQ(Entry()["thumbprint"], "AB12");
  // Letter case does not count, in the baseline nor in the header.
  Sales().Thumbprint = "AB12";
  // The header value differs from the baseline only in case, so the run still counts as known.
  Sales().HeaderThumbprint = "Ab12";
  const TRun again = Run(SqlPlan("Sales"));
  ASSERT_TRUE(again.Ok) << again.Message;
  // A known encrypted state gives no note on later runs, only the upload text.
  EXPECT_EQ(Uploaded(again.Message), kUploaded);
}

TEST_F(TdeFlow, NewEncryptionFreezesRetentionUntilTheBaselineIsDeleted) {
  ASSERT_TRUE(Run(SqlPlan("Sales")).Ok);
  Sales() = TFakeDatabase::EncryptedWith("CC33");
  const std::string anomaly =
      "[TDE UYARISI] Sales veritabaninda TDE sifrelemesi YENI AKTIF EDILDI (sertifika: TDECert, "
      "thumbprint: CC33). Bu, TDE suistimali fidye saldirisinin belirtisi olabilir: bundan sonraki "
      "tum yedekler bu sertifika olmadan geri yuklenemez. Eski yedeklerin silinmesi (retention) "
      "donduruldu. Degisiklik bilincli yapildiysa " +
      BaselineText() + " dosyasini silerek yeni durumu onaylayin.";
  // Both runs report the same anomaly, because the baseline is not rewritten while it stands.
  for (int run = 0; run < 2; ++run) {
    const TRun result = Run(SqlPlan("Sales"));
    EXPECT_FALSE(result.Ok);
    EXPECT_EQ(Uploaded(result.Message), anomaly + kFrozen);
    EXPECT_FALSE(HasStage("Temizlik"));
    EXPECT_TRUE(StageBefore("TDE Uyari", "SQL Backup"));
    // The warning stage comes before the backup and is also the last stage recorded.
    EXPECT_EQ(Stages().back(), "TDE Uyari");
    // The first run made one revision and each anomalous run adds one more, so the count is 2 and
    // then 3.
    EXPECT_EQ(DriveCopies(), 2u + static_cast<size_t>(run));  // the fresh backup always goes up
  }
  EXPECT_TRUE(LogHas("WARN ", "TDE ANOMALISI: Sales veritabaninda TDE sifrelemesi YENI"));
  // Deleting the baseline accepts CC33: the next run records it with the info note, and retention
  // runs again.
  fs::remove(BaselinePath());
  const TRun accepted = Run(SqlPlan("Sales"));
  ASSERT_TRUE(accepted.Ok) << accepted.Message;
  EXPECT_TRUE(StartsText("Bilgi: Sales veritabani TDE ile sifreli bulundu", accepted.Message));
  EXPECT_TRUE(HasStage("Temizlik"));
  EXPECT_EQ(Entry()["thumbprint"], "CC33");
}

TEST_F(TdeFlow, ARotatedCertificateAndRemovedEncryption) {
  Sales() = TFakeDatabase::EncryptedWith("AA11");
  ASSERT_TRUE(Run(SqlPlan("Sales")).Ok);
  // The second argument is the certificate name that the change message reports.
  Sales() = TFakeDatabase::EncryptedWith("BB22", "Yeni");
  TRun run = Run(SqlPlan("Sales"));
  EXPECT_FALSE(run.Ok);
  EXPECT_TRUE(
      StartsText("[TDE UYARISI] Sales veritabaninin TDE sertifikasi DEGISTI (eski "
                 "thumbprint: AA11, yeni thumbprint: BB22, sertifika: Yeni). ",
                 run.Message))
      << run.Message;
  // A changed certificate freezes retention just as new encryption does.
  EXPECT_FALSE(HasStage("Temizlik"));

  // Back to unencrypted: this is reported as a warning, but the run succeeds.
  Sales() = {};
  run = Run(SqlPlan("Sales"));
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_EQ(Uploaded(run.Message),
            "Uyari: Sales veritabaninda TDE sifrelemesi KAPATILDI (onceki thumbprint: AA11). Bu "
            "beklenmiyorsa inceleyin. | " +
                std::string(kUploaded));
  // Removal is written to the baseline at once, so the next run gives only the upload text.
  EXPECT_EQ(Entry()["thumbprint"], "NONE");
  run = Run(SqlPlan("Sales"));
  EXPECT_EQ(Uploaded(run.Message), kUploaded);
}

TEST_F(TdeFlow, WithoutADefiniteAnswerTheResultTable) {
  struct TCase {
    const char* Name;
    TFakeDatabase Database;
    bool Ok;
    std::string Message;
    bool Retention;  // ran after the backup
  };
  // Both the status query and the header read fail, so no layer gives an answer.
  TFakeDatabase failing;
  failing.TdeStatusFails = true;
  failing.HeaderError = "Yedek basligi okunamadi: hata";
  // Encrypted, but neither the pre-check detail nor the header yields a thumbprint.
  TFakeDatabase noDetail = TFakeDatabase::EncryptedWith("AB12");
  noDetail.DetailAvailable = false;
  noDetail.HeaderError = "Yedek basligi okunamadi: hata";
  TFakeDatabase unsupported;
  // The pre-check cannot read the status, while the header read succeeds and finds nothing.
  unsupported.TdeUnsupported = true;
  const TCase cases[] = {
      {"nothing verified, no sign of encryption", failing, true,
       "[TDE BILGI] TDE sifreleme durumu dogrulanamadi (TDE on kontrolu yapilamadi: TDE durumu "
       "sorgulanamadi: baglanti yok). Sifreleme belirtisi bulunmadi; yedek basariyla "
       "tamamlandi. | " +
           std::string(kUploaded),
       false},
      {"encrypted, thumbprint nowhere", noDetail, false,
       "[TDE UYARISI] Sales veritabani TDE ile sifreli ancak sertifika thumbprint bilgisi "
       "dogrulanamadi. Yedek alindi ve yuklendi; bu yedek ilgili sertifika/ozel anahtar olmadan "
       "GERI YUKLENEMEZ. Sertifika ve anahtar yedeginizin guvende oldugunu dogrulayin. | " +
           std::string(kUploaded),
       false},
      {"pre-check unreadable, header clean", unsupported, true,
       "TDE sifreleme durumu on kontrolde okunamadi: izin yok | " + std::string(kUploaded), true},
  };
  for (const TCase& c : cases) {
    // Removing the baseline keeps each case independent of the one before.
    fs::remove(BaselinePath());
    Sales() = c.Database;
    const TRun run = Run(SqlPlan("Sales"));
    EXPECT_EQ(run.Ok, c.Ok) << c.Name;
    EXPECT_EQ(Uploaded(run.Message), c.Message) << c.Name;
    // Retention waits for the header: after the backup when it found nothing, else not at all.
    EXPECT_EQ(HasStage("Temizlik"), c.Retention) << c.Name;
    // Here retention runs after the backup, the reverse of the clean path.
    if (c.Retention) {
      EXPECT_TRUE(StageBefore("SQL Backup", "Temizlik")) << c.Name;
    }
  }
  // The first case also logs a warning that no layer could verify the status.
  EXPECT_TRUE(LogHas("WARN ", "TDE sifreleme durumu hicbir katmanda dogrulanamadi (Sales)"));
}

TEST_F(TdeFlow, AnUnansweredPreCheckLetsTheHeaderFreezeRetention) {
  ASSERT_TRUE(Run(SqlPlan("Sales")).Ok);  // baseline NONE
  TFakeDatabase db;
  db.TdeStatusFails = true;
  // The pre-check fails, but the header shows DD44, which alone flags new encryption against NONE
  // with an unknown certificate name.
  db.HeaderThumbprint = "DD44";
  Sales() = db;
  const TRun run = Run(SqlPlan("Sales"));
  EXPECT_FALSE(run.Ok);
  EXPECT_TRUE(
      StartsText("[TDE UYARISI] Sales veritabaninda TDE sifrelemesi YENI AKTIF EDILDI "
                 "(sertifika: bilinmiyor, thumbprint: DD44).",
                 run.Message))
      << run.Message;
  EXPECT_FALSE(HasStage("Temizlik"));
  // The anomalous backup was still uploaded, so the file now has two revisions.
  EXPECT_EQ(DriveCopies(), 2u);
}

TEST_F(TdeFlow, AHeaderAnomalyIsKeptUntilTheBaselineIsDeleted) {
  ASSERT_TRUE(Run(SqlPlan("Sales")).Ok);
  Sales().HeaderThumbprint = "FF00";  // the pre-check still says: not encrypted
  // The header finds FF00 while the baseline says NONE, so the run fails and the entry keeps NONE
  // but gains headerThumbprint.
  TRun run = Run(SqlPlan("Sales"));
  EXPECT_FALSE(run.Ok);
  EXPECT_EQ(Uploaded(run.Message),
            "[TDE UYARISI] Olusan yedek dosyasinin basliginda beklenmeyen TDE sifrelemesi tespit "
            "edildi (thumbprint: FF00). Bu dosya ilgili sertifika olmadan GERI YUKLENEMEZ. Eski "
            "yedeklerin temizligi sonraki calismalarda dondurulacak." +
                std::string(kFrozen));
  EXPECT_EQ(Entry()["thumbprint"], "NONE");
  EXPECT_EQ(Entry()["headerThumbprint"], "FF00");

  // The next runs freeze retention, as the text promised, even with a clean header.
  Sales().HeaderThumbprint.reset();
  for (int again = 0; again < 2; ++again) {
    run = Run(SqlPlan("Sales"));
    EXPECT_FALSE(run.Ok);
    EXPECT_TRUE(
        StartsText("[TDE UYARISI] Sales veritabaninin onceki bir yedek dosyasinin "
                   "basliginda beklenmeyen TDE sifrelemesi tespit edilmisti (thumbprint: "
                   "FF00, tarih: ",
                   run.Message))
        << run.Message;
    // The message names the baseline file to delete.
    EXPECT_NE(run.Message.find(BaselineText() + " dosyasini silerek"), std::string::npos);
    EXPECT_FALSE(HasStage("Temizlik"));
  }
  fs::remove(BaselinePath());
  // After the deletion the stored header anomaly is gone, so the run succeeds and retention runs.
  run = Run(SqlPlan("Sales"));
  EXPECT_TRUE(run.Ok) << run.Message;
  EXPECT_TRUE(HasStage("Temizlik"));
}

TEST_F(TdeFlow, TheAnomalyLeadsTheScriptAndUploadFailures) {
  ASSERT_TRUE(Run(SqlPlan("Sales")).Ok);
  Sales() = TFakeDatabase::EncryptedWith("CC33");
  // The backup itself fails, so the message ends with the backup error and the last stage is
  // "Hata".
  Sales().BackupFails = true;
  TRun run = Run(SqlPlan("Sales"));
  EXPECT_FALSE(run.Ok);
  EXPECT_TRUE(StartsText("[TDE UYARISI] Sales veritabaninda TDE sifrelemesi YENI AKTIF EDILDI",
                         run.Message));
  EXPECT_TRUE(EndsText("onaylayin. | Veritabani yedegi alinamadi.", run.Message)) << run.Message;
  EXPECT_EQ(Stages().back(), "Hata");

  Sales().BackupFails = false;
  // Every POST to the files endpoint is refused with 403, and FCount 100 covers every try. The run
  // therefore cannot get the new "Yeni" subfolder and ends with the folder error.
  devcloud::TFault fault;
  fault.FMethod = "POST";
  fault.FPath = "/google/drive/v3/files";
  fault.FStatus = 403;
  fault.FCount = 100;
  FCloud.AddFault(fault);
  TBackupPlan plan = SqlPlan("Sales");
  plan.DriveSubFolder = "Yeni";
  run = Run(plan);
  EXPECT_FALSE(run.Ok);
  EXPECT_TRUE(StartsText("[TDE UYARISI] Sales veritabaninda TDE sifrelemesi YENI", run.Message));
  EXPECT_TRUE(EndsText("onaylayin. | Drive hedef klasoru bulunamadi.", run.Message)) << run.Message;
}

TEST_F(TdeFlow, ADamagedBaselineFreezesRetentionAndIsKept) {
  // A truncated object counts as a damaged baseline.
  testing::WriteTextFile(BaselinePath(), "{\"sql01|sales\":{\"thumbprint\":\"AA");
  const TRun run = Run(SqlPlan("Sales"));
  EXPECT_FALSE(run.Ok);
  EXPECT_TRUE(StartsText("[TDE UYARISI] TDE referans dosyasi " + BaselineText() +
                             " bozuk veya okunamaz oldugundan Sales veritabaninin TDE durumu",
                         run.Message))
      << run.Message;
  EXPECT_FALSE(HasStage("Temizlik"));
  // The damaged text is kept under the baseline path with ".corrupt" appended.
  EXPECT_EQ(testing::ReadTextFile(PathToUtf8(BaselinePath()) + ".corrupt"),
            "{\"sql01|sales\":{\"thumbprint\":\"AA");
  EXPECT_FALSE(fs::exists(BaselinePath()));
  // The backup was still uploaded once.
  EXPECT_EQ(DriveCopies(), 1u);
}

}  // namespace
}  // namespace brevanto
