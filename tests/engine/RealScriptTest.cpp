// The engine with the real process runner and the real sql/BackupDatabase.sh, against the
// stand-in sqlcmd that answers as SQL Server would (TDE and backup-header queries included).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/Strings.h"
#include "engine/EngineTestSupport.h"
#include "engine/uTdeBaselineStore.h"
#include "platform/Environment.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ReadTextFile;
using testing::WriteTextFile;

constexpr const char* kPassword = "Şifre-ğ1";

// Gone, or a zombie nobody has reaped yet.
bool ProcessGone(const std::string& pid) {
  // An empty read means the /proc entry is gone, which counts as gone, the same as when the
  // process has exited and been reaped.
  const std::string stat = ReadTextFile("/proc/" + pid + "/stat");
  if (stat.empty()) return true;
  // The state letter comes after the command name in parentheses, and that name can itself contain
  // ')'. Searching from the end finds the real closing one, and the state sits two characters
  // after it, past a space. Text without a ')' counts as still running.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

// A signal is delivered asynchronously; the bound only keeps a failing run from hanging.
bool WaitUntilGone(const std::string& pid) {
  // A fixed ten-second deadline, polled every 5 ms. A false result means the process outlived the
  // deadline.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ProcessGone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Each test runs the engine with PATH led by the test fakes folder, so the script finds the fake
// sqlcmd first. That sqlcmd reads the server state written by WriteState and records every call in
// sqlcmd.journal.
class RealScript : public testing::TEngineTest {
 protected:
  void SetUp() override {
    TEngineTest::SetUp();
    SignIn();
    FState = FDir.Path() / "sqlserver.json";
    // TMPDIR points the script here, so ScriptTempIsClean can tell whether the script removed
    // every temporary file it made.
    FScriptTemp = FDir.Path() / "scripttmp";
    fs::create_directories(FScriptTemp);
    // The thumbprint is stored in lower case here; the backup test expects the engine to report it
    // in upper case as AB12CD.
    WriteState(R"([{"name": "master", "id": 1}, {"name": "tempdb", "id": 2},
                   {"name": "Sales", "id": 5},
                   {"name": "Secure", "id": 6, "encrypted": true, "encryption_state": 3,
                    "thumbprint": "ab12cd", "cert": "TDECert"}])");
  }

  // The JSON is built by plain concatenation. `databases` must be a JSON array, and `extra` must
  // begin with a comma, as in ", \"deny_server_state\": true", because it is inserted straight
  // after the password value. The password goes in unescaped, which only works while it holds no
  // quote or backslash.
  void WriteState(const std::string& databases, const std::string& extra = {}) {
    WriteTextFile(FState, R"({"server": "SQL01", "user": "sa", "password": ")" +
                              std::string(kPassword) + "\"" + extra +
                              ", \"databases\": " + databases + "}");
  }

  // `pathFirst` is put ahead of the inherited PATH so that its sqlcmd wins. The hung-script test
  // passes its own folder here to shadow the usual fake.
  TCloudBackupOptions RealOptions(const fs::path& pathFirst = BREVANTO_TEST_FAKES_DIR) {
    TCloudBackupOptions options = Options(nullptr);
    options.FScriptEnvironment = {
        {"PATH", PathToUtf8(pathFirst) + ":" + GetEnvironmentValue("PATH")},
        {"FAKE_SQLCMD_STATE", PathToUtf8(FState)},
        {"FAKE_SQLCMD_JOURNAL", PathToUtf8(FDir.Path() / "sqlcmd.journal")},
        {"TMPDIR", PathToUtf8(FScriptTemp)}};
    return options;
  }

  // The previous engine is destroyed before the new one is built, so the fixture never holds two.
  // The returned reference is owned by FEngine and stays valid until the next call. The password
  // is set to kPassword so that it matches the state file.
  TCloudBackupService& RealEngine(TCloudBackupOptions options) {
    TMSSQLBackupConfig config = SqlConfig();
    config.Password = kPassword;
    FEngine.reset();
    FEngine = std::make_unique<TCloudBackupService>(config, std::move(options));
    return *FEngine;
  }

  [[nodiscard]] bool ScriptTempIsClean() const { return fs::is_empty(FScriptTemp); }

  fs::path FState;
  fs::path FScriptTemp;
};

TEST_F(RealScript, ConnectionTestAndListingThroughTheRealScript) {
  TCloudBackupService& engine = RealEngine(RealOptions());
  std::string message;
  // The password with Turkish letters crossed the config file as \u escapes and reached sqlcmd
  // intact, through its environment.
  ASSERT_TRUE(engine.TestConnection(message)) << message;
  EXPECT_TRUE(StartsText("SQL Server baglantisi basarili: SQL01", message)) << message;
  const std::string journal = ReadTextFile(FDir.Path() / "sqlcmd.journal");
  EXPECT_NE(journal.find("\"password_env\": \"\\u015eifre-\\u011f1\""), std::string::npos)
      << journal;

  // The third argument decides whether system databases are listed. With false only Sales and
  // Secure come back; with true master is added, but tempdb stays out in both cases.
  std::vector<std::string> names;
  ASSERT_TRUE(engine.ListDatabases(names, message, false)) << message;
  EXPECT_EQ(names, (std::vector<std::string>{"Sales", "Secure"}));
  ASSERT_TRUE(engine.ListDatabases(names, message, true)) << message;
  EXPECT_EQ(names, (std::vector<std::string>{"master", "Sales", "Secure"}));

  // The state is rewritten before the second service is built. That service's wrong password must
  // fail, and its message must carry the server's own login error.
  WriteState("[]", ", \"password_unused\": 1");
  TMSSQLBackupConfig wrong = SqlConfig();
  wrong.Password = "yanlis";
  TCloudBackupService other(wrong, RealOptions());
  EXPECT_FALSE(other.TestConnection(message));
  EXPECT_NE(message.find("Login failed for user 'sa'"), std::string::npos) << message;
  EXPECT_TRUE(ExchangeLeftovers().empty());
  EXPECT_TRUE(ScriptTempIsClean());
}

TEST_F(RealScript, BackupOfAnEncryptedDatabaseWithItsBaselineAndUpload) {
  RealEngine(RealOptions());
  // On this first run the server reports the thumbprint before the backup, and that thumbprint
  // becomes the stored reference for Secure.
  TRun run = Run(SqlPlan("Secure"));
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_TRUE(StartsText("Bilgi: Secure veritabani TDE ile sifreli bulundu", run.Message))
      << run.Message;
  EXPECT_NE(run.Message.find("(sertifika: TDECert, thumbprint: AB12CD)"), std::string::npos);
  EXPECT_TRUE(
      EndsText("| Yedek alindi ve Drive'a yuklendi: Secure_.bak (MD5 dogrulandi)", run.Message));
  EXPECT_TRUE(fs::is_regular_file(FWork / "Secure_.bak"));
  EXPECT_EQ(DriveFileNames(AccountFolder()), (std::vector<std::string>{"Secure_.bak"}));

  // The certificate is rotated on the server: the anomaly, retention frozen, backup kept.
  WriteState(R"([{"name": "Secure", "id": 6, "encrypted": true, "encryption_state": 3,
                  "thumbprint": "EF99", "cert": "Yabanci", "has_full": true}])");
  // The server now reports a different thumbprint and certificate, so the run must fail with the
  // anomaly at the front of its message. The "Temizlik" stage must not run at all.
  run = Run(SqlPlan("Secure"));
  EXPECT_FALSE(run.Ok);
  EXPECT_TRUE(
      StartsText("[TDE UYARISI] Secure veritabaninin TDE sertifikasi DEGISTI (eski "
                 "thumbprint: AB12CD, yeni thumbprint: EF99, sertifika: Yabanci)",
                 run.Message))
      << run.Message;
  EXPECT_FALSE(HasStage("Temizlik"));
  // The backup is kept: a second revision of the same Drive file.
  EXPECT_EQ(DriveFileNames(AccountFolder()), (std::vector<std::string>{"Secure_.bak"}));
  // Two revisions on the one Drive file show that the second backup was uploaded as a new version
  // rather than as a second file.
  for (const auto& f : FCloud.DriveChildren(AccountFolder())) {
    if (f.FName == "Secure_.bak") {
      EXPECT_EQ(f.FRevisionIds.size(), 2u);
    }
  }
  EXPECT_TRUE(ExchangeLeftovers().empty());
  EXPECT_TRUE(ScriptTempIsClean());
}

// With deny_server_state the engine learns only that the database is encrypted, not its
// thumbprint, before the backup.
TEST_F(RealScript, WithoutServerStateTheHeaderDecides) {
  // The login may not read the key view: encrypted, but no thumbprint before the backup.
  WriteState(R"([{"name": "Secure", "id": 6, "encrypted": true, "encryption_state": 3,
                  "thumbprint": "AB12CD", "cert": "TDECert"}])",
             ", \"deny_server_state\": true");
  RealEngine(RealOptions());
  const TRun run = Run(SqlPlan("Secure"));
  ASSERT_TRUE(run.Ok) << run.Message;
  // The header carried the thumbprint: it became the reference, and retention ran after it.
  EXPECT_TRUE(
      StartsText("TDE sifreleme aktif; thumbprint yedek basligindan dogrulanacak. | ", run.Message))
      << run.Message;
  // Here retention runs after the backup, once the header has supplied the thumbprint. In the
  // idle-plan retention test it runs before the backup instead.
  EXPECT_TRUE(StageBefore("SQL Backup", "Temizlik"));
  // The baseline key is server and database joined by '|' and lower-cased, so SQL01 and Secure
  // become "sql01|secure".
  const std::string baseline = ReadTextFile(GetTdeBaselinePath(FDir.Path()));
  EXPECT_NE(baseline.find("\"sql01|secure\":{\"thumbprint\":\"AB12CD\""), std::string::npos)
      << baseline;
}

TEST_F(RealScript, EveryDatabaseOfTheServerInOneKind) {
  WriteState(R"([{"name": "master", "id": 1, "has_full": true},
                 {"name": "Sales", "id": 5, "has_full": true}])");
  RealEngine(RealOptions());
  // The last full backup is 60 minutes old against an interval of 1440 minutes, so the run is
  // differential. The journal checks below show master was still written WITH FORMAT as a full
  // backup; SQL Server allows no differential backup of master.
  TBackupPlan plan = SqlPlan("");
  plan.AllDatabases = true;
  plan.EnableDifferential = true;
  plan.FullBackupIntervalMinutes = 1440;
  plan.LastFullBackupAt = IncMinutes(FClock.Now(), -60);
  const TRun run = Run(plan);
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_EQ(run.Info.Kind, TBackupKind::bkDiff);
  EXPECT_EQ(run.Message, "2 veritabani yedeklendi, 0 hata. master: basarili | Sales: basarili");
  EXPECT_TRUE(fs::is_regular_file(FWork / "master__FULL.bak"));
  EXPECT_TRUE(fs::is_regular_file(FWork / "Sales__DIFF.bak"));
  // master went to the server as a full backup, Sales as a differential one.
  const std::string journal = ReadTextFile(FDir.Path() / "sqlcmd.journal");
  // The journal stores each command as a JSON string, so the newlines inside it appear as the two
  // characters \n. That is why the expected text contains "\\n".
  EXPECT_NE(journal.find("BACKUP DATABASE [master]\\nTO DISK = N'" + PathToUtf8(FWork) +
                         "/master__FULL.bak'\\nWITH FORMAT"),
            std::string::npos)
      << journal;
  EXPECT_NE(journal.find("BACKUP DATABASE [Sales]\\nTO DISK = N'" + PathToUtf8(FWork) +
                         "/Sales__DIFF.bak'\\nWITH DIFFERENTIAL"),
            std::string::npos);
  EXPECT_EQ(DriveFileNames(AccountFolder()),
            (std::vector<std::string>{"master__FULL.bak", "Sales__DIFF.bak"}));
}

TEST_F(RealScript, AHungScriptIsStoppedAtItsBoundWithItsChild) {
  // A sqlcmd that never answers, first on PATH.
  const fs::path hang = FDir.Path() / "hang";
  fs::create_directories(hang);
  const fs::path pidFile = FDir.Path() / "sqlcmd.pid";
  // The script records its PID and then uses exec, so that PID belongs to the sleep process
  // itself. The test can then check that the child was killed, not merely the shell.
  WriteTextFile(hang / "sqlcmd",
                "#!/bin/sh\necho $$ > '" + PathToUtf8(pidFile) + "'\nexec sleep 300\n");
  // Without the execute bit the PATH lookup would skip this file and fall through to the usual
  // fake.
  fs::permissions(hang / "sqlcmd", fs::perms::owner_all);
  TCloudBackupOptions options = RealOptions(hang);
  // A one-second limit for the test mode, plus a two-second grace before the runner escalates,
  // keeps the whole test short.
  options.FScriptTimeouts.Test = 1s;
  options.FScriptKillGrace = 2000ms;
  TCloudBackupService& engine = RealEngine(options);

  const auto started = std::chrono::steady_clock::now();
  std::string message;
  EXPECT_FALSE(engine.TestConnection(message));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(message,
            "Script 1 saniye icinde bitmedi ve durduruldu (mod: test); baslattigi islemler de "
            "sonlandirildi.");
  EXPECT_LT(took, 60s);  // bounded at all; the figure itself is the runner's matter

  // Trim drops the newline that echo wrote after the PID.
  const std::string pid = Trim(ReadTextFile(pidFile));
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(WaitUntilGone(pid)) << "sqlcmd " << pid << " still runs";
  EXPECT_TRUE(ExchangeLeftovers().empty());
  // The script's own private folder went with it.
  EXPECT_TRUE(ScriptTempIsClean());
  EXPECT_TRUE(LogHas("ERROR", "SQL backup baglanti testi hatasi"));
}

}  // namespace
}  // namespace brevanto
