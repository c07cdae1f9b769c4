// BackupPlan for SQL Server plans against the emulated Drive, with the script played in-process.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <new>
#include <optional>
#include <string>

#include "common/DateTime.h"
#include "common/Strings.h"
#include "drive/DriveTestSupport.h"
#include "engine/EngineTestSupport.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using testing::TFakeDatabase;
using testing::TScriptAnswer;
using testing::TScriptCall;
namespace fs = std::filesystem;

// Every test starts signed in, with one database, Sales, whose backup succeeds on the fake server.
class SqlBackupFlow : public testing::TEngineTest {
 protected:
  void SetUp() override {
    // The base SetUp must run first, because it builds the engine and the fake server used below.
    TEngineTest::SetUp();
    SignIn();
    FServer.Databases["Sales"] = {};
  }
};

TEST_F(SqlBackupFlow, OneDatabaseIsBackedUpAndUploadedIntoTheAccountFolder) {
  bool first = true;
  // Both forms must parse to the single name Sales, so separators, spaces and the CR/LF are
  // dropped.
  for (const std::string listed : {"Sales;", " Sales\r\n"}) {
    // Clearing the recorded calls lets Payloads and Modes see only this run.
    FRunner.Clear();
    const TRun run = Run(SqlPlan(listed));
    ASSERT_TRUE(run.Ok) << run.Message;
    // The one listed name, not the text it was listed in.
    const auto payloads = Payloads("backup");
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0]["databaseName"], "Sales");
    EXPECT_EQ(payloads[0]["backupFileName"], "Sales_.bak");
    EXPECT_EQ(payloads[0]["backupDirectory"], PathToUtf8(FWork));
    EXPECT_EQ(payloads[0]["useCompression"], true);
    EXPECT_EQ(payloads[0]["backupType"], "Full");
    EXPECT_EQ(Payloads("tdeStatus").at(0)["databaseName"], "Sales");
    // The TDE status check must come before the backup of each database.
    EXPECT_EQ(FRunner.Modes(), (std::vector<std::string>{"tdeStatus", "backup"}));
    EXPECT_EQ(run.Path, PathToUtf8(FWork / "Sales_.bak"));
    // The second run of the same name is a new revision of the first run's file.
    EXPECT_EQ(run.Message,
              first ? "Yedek alindi ve Drive'a yuklendi: Sales_.bak (MD5 dogrulandi)"
                    : "Yedek alindi ve Drive uzerinde yeni surum olarak kaydedildi: Sales_.bak "
                      "(MD5 dogrulandi)");
    // The second iteration finds Sales_.bak already in the account folder and expects the
    // new-revision message.
    first = false;
    EXPECT_EQ(run.Info.Kind, TBackupKind::bkFull);
    EXPECT_EQ(Stages(), (std::vector<std::string>{"TDE Kontrol", "Temizlik", "SQL Backup",
                                                  "Upload Hazir", "Upload", "Upload Tamamlandi"}));
  }
  const std::string account = AccountFolder();
  ASSERT_FALSE(account.empty());
  EXPECT_EQ(DriveFileNames(account), (std::vector<std::string>{"Sales_.bak"}));
  EXPECT_TRUE(DriveFileNames(FDriveRoot).empty());
  EXPECT_TRUE(ExchangeLeftovers().empty());
}

TEST_F(SqlBackupFlow, ThePlanSubFolderIsMadeBelowTheAccountFolder) {
  TBackupPlan plan = SqlPlan("Sales");
  // The padded value is trimmed and split on the backslash into nested folders Gece, then SQL,
  // under the account folder.
  plan.DriveSubFolder = " Gece\\SQL ";
  // Large enough for the resumable protocol, which reports progress.
  FRunner.Answer = [this](const TScriptCall& call) {
    TScriptAnswer answer = FServer.Answer(call);
    if (call.Mode == "backup")
      answer.Before = [this](const TScriptCall&) {
        // This replaces the server's Before with one writing a file one byte over
        // kSingleRequestLimit, which forces the resumable upload.
        testing::WriteTextFile(FWork / "Sales_.bak", std::string(kSingleRequestLimit + 1, 'y'));
      };
    return answer;
  };
  std::int64_t lastTotal = 0;
  Engine().SetOnUploadProgress([&](std::int64_t, std::int64_t total) { lastTotal = total; });
  const TRun run = Run(plan);
  // The last progress total reported must equal the file size.
  EXPECT_EQ(lastTotal, kSingleRequestLimit + 1);
  ASSERT_TRUE(run.Ok) << run.Message;
  const std::string sub = DriveFolder(DriveFolder(AccountFolder(), "Gece"), "SQL");
  ASSERT_FALSE(sub.empty());
  EXPECT_EQ(DriveFileNames(sub), (std::vector<std::string>{"Sales_.bak"}));
  EXPECT_TRUE(DriveFileNames(AccountFolder()).empty());
}

TEST_F(SqlBackupFlow, WithoutAFolderNothingGoesToTheDriveRoot) {
  // The account folder is there; the plan's sub-folder cannot be made.
  (void)FCloud.CreateDriveFolder(testing::kDriveEmail, FDriveRoot, "Musteri A");
  devcloud::TFault fault;
  fault.FMethod = "POST";
  fault.FPath = "/google/drive/v3/files";
  fault.FStatus = 403;
  // A count of 100 keeps the fault active through every retry, so the sub-folder is never made.
  fault.FCount = 100;
  FCloud.AddFault(fault);
  TBackupPlan plan = SqlPlan("Sales");
  plan.DriveSubFolder = "Yeni";
  const TRun run = Run(plan);
  EXPECT_FALSE(run.Ok);
  EXPECT_EQ(run.Message, "Drive hedef klasoru bulunamadi.");
  EXPECT_EQ(Stages().back(), "Hata");
  // Without a target folder nothing is uploaded, so no file lands in the root instead.
  EXPECT_EQ(UploadRequests(), 0u);
  EXPECT_TRUE(DriveFileNames(FDriveRoot).empty());

  // Without a signed-in account there is no account folder either.
  FCloud.ClearFaults();
  // Once the saved sign-in is cleared, the run must fail with kNoSavedSignInText before any
  // upload.
  ClearSavedSignIn(Ctx());
  const TRun unsigned_ = Run(SqlPlan("Sales"));
  EXPECT_FALSE(unsigned_.Ok);
  EXPECT_EQ(unsigned_.Message, std::string(kNoSavedSignInText));
  EXPECT_EQ(UploadRequests(), 0u);
  EXPECT_TRUE(DriveFileNames(FDriveRoot).empty());
  EXPECT_EQ(Stages().back(), "Hata");
}

// Differential runs take a full backup once the interval has passed since LastFullBackupAt. With
// 1440 minutes, 10 hours ago gives Diff and 25 hours ago gives Full.
TEST_F(SqlBackupFlow, TheKindIsDecidedOnceAndHandedBack) {
  TBackupPlan plan = SqlPlan("Sales");
  plan.EnableDifferential = true;
  plan.FullBackupIntervalMinutes = 1440;
  plan.LastFullBackupAt = IncMinutes(FClock.Now(), -10 * 60);
  TRun run = Run(plan);
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_EQ(run.Info.Kind, TBackupKind::bkDiff);
  EXPECT_EQ(Payloads("backup").back()["backupType"], "Diff");
  EXPECT_EQ(Payloads("backup").back()["backupFileName"], "Sales__DIFF.bak");
  EXPECT_TRUE(EndsText("Sales__DIFF.bak", run.Path)) << run.Path;

  plan.LastFullBackupAt = IncMinutes(FClock.Now(), -25 * 60);
  run = Run(plan);
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_EQ(run.Info.Kind, TBackupKind::bkFull);
  EXPECT_EQ(Payloads("backup").back()["backupType"], "Full");
  EXPECT_EQ(Payloads("backup").back()["backupFileName"], "Sales__FULL.bak");

  // A long list crosses the interval while it runs: still one kind for all, and master is full.
  FServer.Databases["Stock"] = {};
  FServer.Databases["master"] = {};
  FRunner.Clear();
  FRunner.Answer = [this](const TScriptCall& call) {
    TScriptAnswer answer = FServer.Answer(call);
    if (call.Mode == "backup") {
      auto write = answer.Before;
      // The server's own Before still runs to write the backup file; then the clock moves 5
      // minutes per database.
      answer.Before = [this, write](const TScriptCall& c) {
        write(c);
        FClock.Advance(5min);
      };
    }
    return answer;
  };
  plan.DatabaseName = "Sales;master;Stock";
  // The run starts 1430 minutes after the last full backup. After Sales and master the clock is at
  // 1440, yet Stock stays Diff because the kind is decided once at the start. master is backed up
  // Full regardless.
  plan.LastFullBackupAt = IncMinutes(FClock.Now(), -1430);
  run = Run(plan);
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_EQ(run.Info.Kind, TBackupKind::bkDiff);
  const auto payloads = Payloads("backup");
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[0]["backupFileName"], "Sales__DIFF.bak");
  EXPECT_EQ(payloads[1]["backupType"], "Full");
  EXPECT_EQ(payloads[1]["backupFileName"], "master__FULL.bak");
  EXPECT_EQ(payloads[2]["backupType"], "Diff");
  EXPECT_EQ(payloads[2]["backupFileName"], "Stock__DIFF.bak");
}

// A failed database does not stop the list, and the summary counts successes and failures, then
// gives "name: outcome" entries joined by " | ".
TEST_F(SqlBackupFlow, AListIsSummarisedAndGoesOnAfterAFailure) {
  FServer.Databases["Stock"] =
      TFakeDatabase::FailingBackup("Veritabani yedegi alinamadi (Stock): disk hatasi");
  const TRun run = Run(SqlPlan("Sales;Stock"));
  EXPECT_FALSE(run.Ok);
  EXPECT_EQ(run.Message,
            "1 veritabani yedeklendi, 1 hata. Sales: basarili | Stock: hatali - Veritabani "
            "yedegi alinamadi (Stock): disk hatasi");
  // The path lists only the database that succeeded.
  EXPECT_EQ(run.Path, PathToUtf8(FWork / "Sales_.bak"));
  EXPECT_EQ(Stages().back(), "Hata");
  // Sales went up, but a failed run shows no size.
  EXPECT_EQ(run.Info.BackupSize, std::nullopt);

  FServer.Databases["Stock"] = {};
  const TRun both = Run(SqlPlan("Sales\nStock"));
  EXPECT_TRUE(both.Ok) << both.Message;
  EXPECT_EQ(both.Message, "2 veritabani yedeklendi, 0 hata. Sales: basarili | Stock: basarili");
  // Both databases' backups together, as Drive holds them now.
  std::int64_t stored = 0;
  for (const auto& f : FCloud.DriveChildren(AccountFolder()))
    if (f.FName == "Sales_.bak" || f.FName == "Stock_.bak") stored += f.FSize;
  EXPECT_GT(stored, 0);
  // A successful list reports the summed Drive sizes of both files, and Path joins the local files
  // with "; ".
  EXPECT_EQ(both.Info.BackupSize, stored);
  EXPECT_EQ(both.Path, PathToUtf8(FWork / "Sales_.bak") + "; " + PathToUtf8(FWork / "Stock_.bak"));
  EXPECT_EQ(Stages().back(), "Upload Tamamlandi");
}

// The engine treats this failure text as lack of space and stops the remaining databases. C never
// even gets a TDE status call.
TEST_F(SqlBackupFlow, OutOfSpaceStopsTheRestOfTheList) {
  FServer.Databases["B"] = TFakeDatabase::FailingBackup("Hesap kota yetersiz: 5 GB");
  FServer.Databases["C"] = {};
  const TRun run = Run(SqlPlan("Sales;B;C"));
  EXPECT_FALSE(run.Ok);
  EXPECT_EQ(run.Message,
            "1 veritabani yedeklendi, 1 hata. Sales: basarili | B: hatali - Hesap kota yetersiz: "
            "5 GB | Kalan veritabani gorevleri disk alani yetersiz oldugu icin durduruldu.");
  for (const TJson& payload : Payloads("tdeStatus")) EXPECT_NE(payload["databaseName"], "C");
}

// Even a single database is reported with the list summary. The server listing is asked for system
// databases too.
TEST_F(SqlBackupFlow, AllDatabasesAsksTheServerAndAlwaysLoops) {
  TBackupPlan plan = SqlPlan("");
  plan.AllDatabases = true;
  TRun run = Run(plan);
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_EQ(run.Message, "1 veritabani yedeklendi, 0 hata. Sales: basarili");
  ASSERT_FALSE(FRunner.Calls().empty());
  EXPECT_EQ(FRunner.Calls()[0].Mode, "listDatabases");
  EXPECT_EQ(FRunner.Calls()[0].Payload, TJson::parse(R"({"includeSystem":true})"));

  FServer.ListFails = true;
  run = Run(plan);
  EXPECT_FALSE(run.Ok);
  // A listing failure is reported with the listing's message appended.
  EXPECT_EQ(run.Message, "Tum veritabanlari listelenemedi: Veritabani listesi alinamadi.");
  FServer.ListFails = false;
  FServer.Databases.clear();
  run = Run(plan);
  EXPECT_FALSE(run.Ok);
  EXPECT_EQ(run.Message, "SQL Server uzerinde yedeklenecek veritabani bulunamadi.");
  EXPECT_EQ(Stages().back(), "Hata");
}

// Each invalid setup must fail with only the Hata stage and without a single script call.
TEST_F(SqlBackupFlow, ValidationComesFirst) {
  struct TCase {
    const char* Name;
    TMSSQLBackupConfig Config;
    TBackupPlan Plan;
    const char* Message;
  };
  TMSSQLBackupConfig off = SqlConfig();
  off.Enabled = false;
  TBackupPlan firebird = SqlPlan("/data/a.fdb");
  firebird.BackupType = "firebird";
  const TCase cases[] = {
      {"settings incomplete", off, SqlPlan("Sales"), "MSSQL backup ayarlari eksik."},
      {"no name", SqlConfig(), SqlPlan("   "), "Plan icin veritabani adi/yolu girilmemis."},
      {"only separators", SqlConfig(), SqlPlan(" ; \n"),
       "Plan icin veritabani adi/yolu girilmemis."},
      {"firebird off", SqlConfig(), firebird, "Firebird backup ayarlari etkin degil."},
  };
  for (const TCase& c : cases) {
    FRunner.Clear();
    // Replaces the engine with one built from this case's config before the plan runs.
    Engine(c.Config);
    const TRun run = Run(c.Plan);
    EXPECT_FALSE(run.Ok) << c.Name;
    EXPECT_EQ(run.Message, c.Message) << c.Name;
    EXPECT_EQ(Stages(), (std::vector<std::string>{"Hata"})) << c.Name;
    EXPECT_TRUE(FRunner.Calls().empty()) << c.Name;
  }
}

TEST_F(SqlBackupFlow, AFileThisProgramCannotSeeIsNamedWithTheUncAdvice) {
  FRunner.Answer = [this](const TScriptCall& call) {
    // Other modes are still answered by the fake server; only backup returns a path that this
    // machine cannot open.
    if (call.Mode != "backup") return FServer.Answer(call);
    TScriptAnswer answer;
    answer.ResultText = R"({"success":true,"backupFilePath":"D:\\SQLBackups\\Sales_.bak"})";
    return answer;
  };
  const TRun run = Run(SqlPlan("Sales"));
  EXPECT_FALSE(run.Ok);
  EXPECT_EQ(
      run.Message,
      "SQL backup olustu ancak uygulama backup dosyasina erisemedi: D:\\SQLBackups\\Sales_.bak. "
      "Uzak SQL Server kullaniyorsaniz SQL Server servisi ile uygulamanin birlikte "
      "erisebildigi UNC paylasim yolu kullanin.");
  // No upload is tried for a file the program cannot read, and the case is logged as an ERROR.
  EXPECT_EQ(UploadRequests(), 0u);
  EXPECT_TRUE(LogHas("ERROR", "DB backup istisnasi"));
}

TEST_F(SqlBackupFlow, EveryExceptionEndsAsAResult) {
  FRunner.Answer = [this](const TScriptCall& call) {
    TScriptAnswer answer = FServer.Answer(call);
    // The exception is thrown during the backup call itself.
    if (call.Mode == "backup") answer.Before = [](const TScriptCall&) { throw std::bad_alloc(); };
    return answer;
  };
  TRun run = Run(SqlPlan("Sales"));
  EXPECT_FALSE(run.Ok);
  EXPECT_EQ(run.Message, "Bellek yetersiz; islem tamamlanamadi.");
  EXPECT_EQ(Stages().back(), "Hata");

  // A work folder that cannot be made (a file is in the way).
  FRunner.Answer = [this](const TScriptCall& call) { return FServer.Answer(call); };
  // A plain file named engel blocks creating the folder engel/alt, which raises a filesystem
  // error.
  testing::WriteTextFile(FDir.Path() / "engel", "x");
  TBackupPlan plan = SqlPlan("Sales");
  plan.TempDirectory = PathToUtf8(FDir.Path() / "engel" / "alt");
  run = Run(plan);
  EXPECT_FALSE(run.Ok);
  EXPECT_EQ(run.Message.rfind("Dosya sistemi hatasi: ", 0), 0u) << run.Message;
  EXPECT_TRUE(ExchangeLeftovers().empty());
}

// The client ID in the license record is used trimmed, paired with the built-in client secret,
// when the engine refreshes the token.
TEST_F(SqlBackupFlow, TheAccountsOwnClientRefreshesTheTokenWithTheConfiguredSecret) {
  FCloud.WriteNode("Lisanslar", R"({"musteri": {"Email": "musteri@x", "Sifre": "1",
                                    "Musteri": "Musteri A", "OAuthClientID": " kendi-istemci "}})");
  Ctx().ResetCaches();
  // An access token past its time: the first Drive step refreshes it.
  TGoogleAuth cache(FCloud.DefaultClientId(), FCloud.DefaultClientSecret(), 8080, false);
  // The access token expired 60 seconds ago, so the first Drive step must refresh it.
  cache.SetTokenData({"eski-erisim", "yenileme-tokeni", IncSeconds(FClock.Now(), -60)});
  cache.SaveTokens(FConfig->GetGoogleTokenCachePath());
  testing::TRecordingTransport transport;
  TCloudBackupOptions options = Options(&FRunner);
  options.FAuthOptions.FTransport = &transport;
  FEngine = std::make_unique<TCloudBackupService>(SqlConfig(), options);
  const TRun run = Run(SqlPlan("Sales"));
  EXPECT_FALSE(run.Ok);
  EXPECT_EQ(run.Message, "Google erisim tokeni yenilenemedi.");
  const auto sent = transport.Requests();
  ASSERT_FALSE(sent.empty());
  // The "&" right after the ID shows the value ends there, so both surrounding spaces were
  // removed.
  EXPECT_NE(sent[0].Body.find("client_id=kendi-istemci&"), std::string::npos) << sent[0].Body;
  EXPECT_NE(sent[0].Body.find("client_secret=" + UrlEncode(BuiltInClientSecret())),
            std::string::npos)
      << sent[0].Body;
  EXPECT_EQ(UploadRequests(), 0u);
  transport.Close();

  // No token at all.
  fs::remove(FConfig->GetGoogleTokenCachePath());
  Engine();
  const TRun none = Run(SqlPlan("Sales"));
  EXPECT_FALSE(none.Ok);
  EXPECT_EQ(none.Message,
            "Google yetkilendirme tokeni bulunamadi. Masaustu uygulamadan yeniden yetkilendirme "
            "yapin.");
  EXPECT_EQ(UploadRequests(), 0u);
}

TEST_F(SqlBackupFlow, ACacheWithOnlyARefreshTokenIsRefreshedNotRefused) {
  // The token pool hands a freshly linked account over with a refresh token alone.
  FConfig->SetClientID(FCloud.DefaultClientId());
  FConfig->SetClientSecret(FCloud.DefaultClientSecret());
  const auto tokens = FCloud.IssueDriveTokens(testing::kDriveEmail, FCloud.DefaultClientId());
  TGoogleAuth cache(FCloud.DefaultClientId(), FCloud.DefaultClientSecret(), 8080, false);
  // An empty access token and an expiry of 0 leave only the refresh token. The engine must refresh
  // it and go on to upload instead of refusing.
  cache.SetTokenData({std::string(), tokens.FRefreshToken, 0});
  cache.SaveTokens(FConfig->GetGoogleTokenCachePath());
  Engine();
  const TRun run = Run(SqlPlan("Sales"));
  EXPECT_TRUE(run.Ok) << run.Message;
  EXPECT_GT(UploadRequests(), 0u);
}

}  // namespace
}  // namespace brevanto
