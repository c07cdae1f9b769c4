// The script bridge through an in-process script double: what the engine hands the script, how it
// reads the answer, the bounds of the wait, and that no exchange file outlives the call.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <new>
#include <regex>
#include <set>
#include <string>

#include "engine/EngineTestSupport.h"
#include "platform/Environment.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using testing::TScriptAnswer;
using testing::TScriptCall;
namespace fs = std::filesystem;

class ScriptBridge : public testing::TEngineTest {
 protected:
  // The script's answer for the next calls.
  void Answer(TScriptAnswer answer) {
    // The lambda holds its own copy of the answer and ignores the call, so every later call gets
    // the same answer until Answer is called again. The table test relies on this to switch
    // answers per case.
    FRunner.Answer = [answer](const TScriptCall&) { return answer; };
  }
  // Sets only the result text and the exit code. Every other field keeps its default member value,
  // so the answer counts as started, not timed out and not stopped.
  static TScriptAnswer Result(const std::string& text, int exitCode = 0) {
    TScriptAnswer answer;
    answer.ResultText = text;
    answer.ExitCode = exitCode;
    return answer;
  }
};

// Each case replaces the double's answer, calls TestConnection and checks the boolean and the
// message. The table shows the rules: a result with success true, or the text "true" in any case
// (a leading BOM allowed), succeeds, while "yes" and the number 1 fail. A readable result wins
// over the exit code, so exit 3 with success true still passes. The exit code reaches the message
// only when no result was produced.
TEST_F(ScriptBridge, TheResultDecidesAndTheExitCodeOnlyWhenThereIsNone) {
  if (testing::UnderWine()) GTEST_SKIP() << testing::kWinePosixScriptHostReason;
  struct TCase {
    const char* Name;
    TScriptAnswer Script;
    bool Expected;
    std::string Message;
  };
  // The expected message names the interpreter /bin/sh and appends Error verbatim.
  TScriptAnswer notStarted;
  notStarted.Started = false;
  notStarted.Error = "No such file or directory";
  // This answer carries a readable failure result, yet the expected message is the timeout text,
  // so TimedOut decides the message before the result file is read.
  TScriptAnswer timedOut =
      Result(R"({"success":false,"message":"Script bir sinyal ile durduruldu."})");
  timedOut.TimedOut = true;
  timedOut.ExitCode = -1;
  // Copied from timedOut so that the two answers differ only in which flag is set, and each flag
  // picks its own message.
  TScriptAnswer stopped = timedOut;
  stopped.TimedOut = false;
  stopped.Stopped = true;
  // The default TScriptAnswer{} gives the no-result message, but Result("") gives the unreadable
  // message, so the double must keep "no result" apart from "empty result". An empty or null
  // message on failure falls back to the generic failure text, while a missing success key keeps
  // the script's message.
  const TCase cases[] = {
      {"true", Result(R"({"success":true,"message":"Baglanti tamam."})"), true, "Baglanti tamam."},
      {"TRUE as text", Result(R"({"success":"TRUE","message":"tamam"})"), true, "tamam"},
      {"true as text with BOM", Result("\xEF\xBB\xBF{\"success\":\"true\"}"), true, ""},
      {"yes as text", Result(R"({"success":"yes","message":"belki"})"), false, "belki"},
      {"no success key", Result(R"({"message":"sessiz"})"), false, "sessiz"},
      {"number 1", Result(R"({"success":1})"), false, "Backup script basarisiz oldu."},
      {"false, empty message", Result(R"({"success":false,"message":""})"), false,
       "Backup script basarisiz oldu."},
      {"false, null message", Result(R"({"success":false,"message":null})"), false,
       "Backup script basarisiz oldu."},
      {"exit 3 with success", Result(R"({"success":true,"message":"ok"})", 3), true, "ok"},
      {"exit 0 without result", TScriptAnswer{}, false,
       "Backup script sonucu uretmedi. Cikis kodu: 0"},
      {"exit 7 without result",
       [] {
         TScriptAnswer a;
         a.ExitCode = 7;
         return a;
       }(),
       false, "Backup script sonucu uretmedi. Cikis kodu: 7"},
      {"array", Result("[1,2]"), false, "Backup script sonucu okunamadi."},
      {"not JSON", Result("Hata olustu"), false, "Backup script sonucu okunamadi."},
      {"empty file", Result(""), false, "Backup script sonucu okunamadi."},
      {"not started", notStarted, false,
       "Script yorumlayicisi (/bin/sh) baslatilamadi: No such file or directory"},
      {"timed out", timedOut, false,
       "Script 2 dakika icinde bitmedi ve durduruldu (mod: test); baslattigi islemler de "
       "sonlandirildi."},
      {"stopped by the service", stopped, false, "Script islemi durdurma istegiyle sonlandirildi."},
  };
  for (const TCase& c : cases) {
    Answer(c.Script);
    std::string message;
    EXPECT_EQ(Engine().TestConnection(message), c.Expected) << c.Name;
    EXPECT_EQ(message, c.Message) << c.Name;
    // Checked after every case, failures included, because the exchange files must be removed on
    // every exit path.
    EXPECT_TRUE(ExchangeLeftovers().empty()) << c.Name;
  }
}

// Checks the whole request for the test mode and the exchange files as the script sees them while
// it runs.
TEST_F(ScriptBridge, HandsTheScriptPrivateFilesInTheStoredForm) {
  if (testing::UnderWine()) GTEST_SKIP() << testing::kWinePosixScriptHostReason;
  TMSSQLBackupConfig config = SqlConfig();
  config.Password = "Şifre-ğüç\"\\1";
  config.UserName = "kullanıcı";
  // The padded path is expected trimmed in the config bytes below, so the engine strips the
  // surrounding spaces.
  config.BackupOutputDir = "  " + PathToUtf8(FWork) + "  ";
  Answer(Result(R"({"success":true})"));
  std::string message;
  ASSERT_TRUE(Engine(config).TestConnection(message)) << message;
  EXPECT_TRUE(fs::is_directory(FWork));

  const auto calls = FRunner.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const TScriptCall& call = calls[0];
  EXPECT_EQ(call.Request.Program, fs::path("/bin/sh"));
  ASSERT_FALSE(call.Request.Arguments.empty());
  EXPECT_EQ(call.Request.Arguments[0],
            PathToUtf8(fs::path(BREVANTO_TEST_SQL_DIR) / "BackupDatabase.sh"));
  EXPECT_EQ(call.Mode, "test");
  ASSERT_TRUE(call.Request.Timeout.has_value());
  // With no configuration, the test mode is bounded at two minutes.
  EXPECT_EQ(*call.Request.Timeout, std::chrono::milliseconds(2min));
  // The password may travel only inside the config file, never in an argument.
  for (const std::string& argument : call.Request.Arguments)
    EXPECT_EQ(argument.find("Şifre"), std::string::npos) << "a password on the command line";

  // Exchange folder, names, modes.
  const fs::path folder = FTemp / "BrevantoBackup";
  EXPECT_EQ(call.ConfigPath.parent_path(), folder);
  // Tokens are exactly 11 ASCII letters or digits.
  const std::regex name("config_[0-9A-Za-z]{11}\\.json");
  const std::string configName = PathToUtf8(call.ConfigPath.filename());
  EXPECT_TRUE(std::regex_match(configName, name)) << configName;
  // "config_" is 7 characters, so the token is the 11 characters from offset 7. The payload and
  // result names must reuse the same token, e.g. config_Ab3…json pairs with payload_Ab3…json.
  const std::string token = configName.substr(7, 11);
  EXPECT_EQ(call.PayloadPath, folder / ("payload_" + token + ".json"));
  EXPECT_EQ(call.ResultPath, folder / ("result_" + token + ".json"));
  EXPECT_EQ(call.Request.Arguments,
            (std::vector<std::string>{call.Request.Arguments[0], "-Mode", "test", "-ConfigPath",
                                      PathToUtf8(call.ConfigPath), "-PayloadPath",
                                      PathToUtf8(call.PayloadPath), "-ResultPath",
                                      PathToUtf8(call.ResultPath)}));
  // The folder must be owner rwx only and the files owner read/write only, so no other local user
  // can read the password.
  EXPECT_EQ(call.FolderPerms & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(call.ConfigPerms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(call.PayloadPerms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // UTF-8 with a byte-order mark, then pure ASCII with \u escapes, keys in order.
  ASSERT_EQ(call.ConfigBytes.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(call.ConfigBytes.substr(3),
            "{\"server\":\"SQL01\",\"userName\":\"kullan\\u0131c\\u0131\",\"password\":"
            "\"\\u015eifre-\\u011f\\u00fc\\u00e7\\\"\\\\1\",\"backupOutputDir\":\"" +
                PathToUtf8(FWork) + "\"}");
  // The parsed copy must round-trip to the original password, so the escaping loses nothing.
  EXPECT_EQ(call.Config["password"], "Şifre-ğüç\"\\1");
  EXPECT_EQ(call.PayloadBytes, "\xEF\xBB\xBF{}");
  EXPECT_TRUE(ExchangeLeftovers().empty());

  // Each run draws its own token.
  ASSERT_TRUE(FEngine->TestConnection(message));
  ASSERT_EQ(FRunner.Calls().size(), 2u);
  EXPECT_NE(FRunner.Calls()[1].ConfigPath, call.ConfigPath);
}

TEST_F(ScriptBridge, TheScriptEnvironmentAndTheStopFlagReachTheChild) {
  Answer(Result(R"({"success":true})"));
  TCloudBackupOptions options = Options(&FRunner);
  options.FScriptEnvironment["FAKE_SQLCMD_STATE"] = "/tmp/state.json";
  std::atomic<bool> stop{false};
  options.FStopRequested = &stop;
  TCloudBackupService engine(SqlConfig(), options);
  std::string message;
  ASSERT_TRUE(engine.TestConnection(message));
  EXPECT_EQ(FRunner.Calls().at(0).Request.Environment.at("FAKE_SQLCMD_STATE"), "/tmp/state.json");
  // The engine passes the caller's atomic itself, not a snapshot, so a later store to it is
  // visible to the runner.
  EXPECT_EQ(FRunner.Calls().at(0).Request.StopRequested, &stop);
}

// With FScriptDir cleared, the script is looked up as sql/BackupDatabase.sh in the program's own
// folder. The test is skipped when that file exists, because the call would then go on to the
// runner.
TEST_F(ScriptBridge, ByDefaultTheScriptsAreBesideTheProgram) {
  if (testing::UnderWine()) GTEST_SKIP() << testing::kWinePosixScriptHostReason;
  const fs::path expected = GetProgramFilePath().parent_path() / "sql" / "BackupDatabase.sh";
  if (fs::exists(expected)) GTEST_SKIP() << "scripts assembled beside the test program";
  TCloudBackupOptions options = Options(&FRunner);
  options.FScriptDir.clear();
  TCloudBackupService engine(SqlConfig(), options);
  std::string message;
  EXPECT_FALSE(engine.TestConnection(message));
  EXPECT_EQ(message, "SQL backup script dosyasi bulunamadi: " + PathToUtf8(expected));
}

// The value 1500 goes to the backup mode, which this test does not run. TestConnection must take
// the test bound of 7, and ListDatabases the query bound.
TEST_F(ScriptBridge, BoundsPerModeComeFromTheConfiguration) {
  WriteConfig(testing::kDirectoryPassword,
              "[Engine]\nBackupScriptTimeoutMinutes=1500\nTestScriptTimeoutMinutes=7\n"
              "QueryScriptTimeoutMinutes=abc\n");
  // A new context is needed so the freshly written configuration is read.
  NewContext();
  Answer(Result(R"({"success":true,"databases":[]})"));
  std::string message;
  ASSERT_TRUE(Engine().TestConnection(message));
  std::vector<std::string> names;
  ASSERT_TRUE(FEngine->ListDatabases(names, message, false));
  const auto calls = FRunner.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(*calls[0].Request.Timeout, std::chrono::milliseconds(7min));
  EXPECT_EQ(*calls[1].Request.Timeout, std::chrono::milliseconds(10min));  // unreadable: default
}

TEST_F(ScriptBridge, NoExchangeFileOutlivesAnExceptionEvenOfTheStandardLibrary) {
  TScriptAnswer answer = Result(R"({"success":true})");
  // Before runs inside the runner call while the exchange files exist, so the exception must pass
  // through the engine's cleanup.
  answer.Before = [](const TScriptCall&) { throw std::bad_alloc(); };
  Answer(answer);
  std::string message;
  EXPECT_FALSE(Engine().TestConnection(message));
  EXPECT_EQ(message, "Bellek yetersiz; islem tamamlanamadi.");
  EXPECT_TRUE(ExchangeLeftovers().empty());

  answer.Before = [](const TScriptCall&) {
    throw fs::filesystem_error("kopyalanamadi", std::make_error_code(std::errc::io_error));
  };
  Answer(answer);
  EXPECT_FALSE(Engine().TestConnection(message));
  // Only the prefix is fixed; the rest of the message comes from the exception's own text.
  EXPECT_EQ(message.rfind("Dosya sistemi hatasi: ", 0), 0u) << message;
  EXPECT_TRUE(ExchangeLeftovers().empty());
  EXPECT_TRUE(LogHas("ERROR", "SQL backup baglanti testi hatasi"));
}

// A cleanup failure becomes a WARN log line. The caller still gets the script's own outcome, and
// exactly the undeletable entry is left behind.
TEST_F(ScriptBridge, AFileThatCannotBeDeletedIsLoggedNotRaised) {
  // The script leaves a folder where its configuration file was: it cannot be deleted as a file.
  TScriptAnswer answer;  // and no result: the call ends with an exception passing the cleanup
  // The config file is swapped for a non-empty folder of the same name, so removing that name as a
  // file fails.
  answer.Before = [](const TScriptCall& call) {
    fs::remove(call.ConfigPath);
    fs::create_directories(call.ConfigPath / "icerik");
  };
  Answer(answer);
  std::string message;
  EXPECT_FALSE(Engine().TestConnection(message));
  EXPECT_EQ(message, "Backup script sonucu uretmedi. Cikis kodu: 0");
  EXPECT_TRUE(LogHas("WARN ", "Script gecici dosyasi silinemedi: "));
  const auto left = ExchangeLeftovers();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind("config_", 0), 0u);
}

TEST_F(ScriptBridge, AMissingScriptIsNamed) {
  if (testing::UnderWine()) GTEST_SKIP() << testing::kWinePosixScriptHostReason;
  TCloudBackupOptions options = Options(&FRunner);
  options.FScriptDir = FDir.Path() / "yok";
  TCloudBackupService engine(SqlConfig(), options);
  std::string message;
  EXPECT_FALSE(engine.TestConnection(message));
  EXPECT_EQ(message, "SQL backup script dosyasi bulunamadi: " +
                         PathToUtf8(FDir.Path() / "yok" / "BackupDatabase.sh"));
  // The missing file is detected before the runner is ever called.
  EXPECT_TRUE(FRunner.Calls().empty());
}

TEST_F(ScriptBridge, NotConfiguredRunsNothing) {
  TMSSQLBackupConfig config = SqlConfig();
  // A user name made only of spaces counts as missing.
  config.UserName = "  ";
  std::string message;
  EXPECT_FALSE(Engine(config).TestConnection(message));
  EXPECT_EQ(message, "MSSQL backup ayarlari eksik.");
  std::vector<std::string> names;
  EXPECT_FALSE(FEngine->ListDatabases(names, message, true));
  EXPECT_EQ(message, "MSSQL backup ayarlari eksik.");
  EXPECT_TRUE(FRunner.Calls().empty());
  // IsConfigured is false both for a blank user name and for Enabled false.
  EXPECT_FALSE(TCloudBackupService::IsConfigured(config));
  config = SqlConfig();
  config.Enabled = false;
  EXPECT_FALSE(TCloudBackupService::IsConfigured(config));
  EXPECT_TRUE(TCloudBackupService::IsConfigured(SqlConfig()));
}

// Listing uses mode listDatabases and its own exchange folder, BrevantoSqlBackup, distinct from
// BrevantoBackup.
TEST_F(ScriptBridge, ListDatabasesHasItsOwnFolderTextsAndPayload) {
  Answer(Result(R"({"success":true,"message":"3 veritabani bulundu.","databases":["b","a",7]})"));
  std::vector<std::string> names;
  std::string message;
  ASSERT_TRUE(Engine().ListDatabases(names, message, false));
  // The order is kept as returned, not sorted, and the number 7 is turned into the text "7".
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "7"}));
  EXPECT_EQ(message, "3 veritabani bulundu.");
  ASSERT_TRUE(FEngine->ListDatabases(names, message, true));
  auto calls = FRunner.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Mode, "listDatabases");
  EXPECT_EQ(calls[0].ConfigPath.parent_path(), FTemp / "BrevantoSqlBackup");
  EXPECT_EQ(calls[0].PayloadBytes, "\xEF\xBB\xBF{}");
  // includeSystem appears in the payload only when it is true. With false the payload is the empty
  // object.
  EXPECT_EQ(calls[1].PayloadBytes, "\xEF\xBB\xBF{\"includeSystem\":true}");

  Answer(Result(
      R"({"success":"false","message":"Veritabani listesi alinamadi: izin yok","databases":["x"]})"));
  EXPECT_FALSE(FEngine->ListDatabases(names, message, true));
  // A failure clears the output even though the result listed a database.
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(message, "Veritabani listesi alinamadi: izin yok");

  Answer(TScriptAnswer{});
  EXPECT_FALSE(FEngine->ListDatabases(names, message, true));
  // Listing has its own texts for no result and unreadable results, and it logs them as ERROR.
  EXPECT_EQ(message, "SQL veritabani listeleme sonucu uretmedi. Cikis kodu: 0");
  Answer(Result("[]"));
  EXPECT_FALSE(FEngine->ListDatabases(names, message, true));
  EXPECT_EQ(message, "SQL veritabani listeleme sonucu okunamadi.");
  EXPECT_TRUE(LogHas("ERROR", "SQL veritabani listeleme hatasi"));
  EXPECT_TRUE(ExchangeLeftovers().empty());
}

// The stored result keys come only from the last backup run that produced a result. Before any
// run, lookups return an empty string.
TEST_F(ScriptBridge, ResultKeysAreReadFromTheLastSuccessfulRunOnly) {
  TCloudBackupService& engine = Engine();
  EXPECT_EQ(TCloudBackupTestAccess::GetScriptValue(engine, "a"), "");
  Answer(Result(
      R"({"success":true,"a":"x","flag":"TRUE","no":"yes","n":null,"backupFilePath":"/y/z.bak"})"));
  std::string path;
  std::string message;
  ASSERT_TRUE(TCloudBackupTestAccess::RunSqlScript(engine, "backup", nullptr, path, message));
  EXPECT_EQ(path, "/y/z.bak");
  // With a null payload, RunSqlScript writes {} without the byte-order mark that TestConnection's
  // payload carries.
  EXPECT_EQ(FRunner.Calls().back().PayloadBytes, "{}");
  EXPECT_EQ(TCloudBackupTestAccess::GetScriptValue(engine, "a"), "x");
  // A null value reads as an empty string.
  EXPECT_EQ(TCloudBackupTestAccess::GetScriptValue(engine, "n"), "");
  EXPECT_TRUE(TCloudBackupTestAccess::GetScriptFlag(engine, "flag"));
  // GetScriptFlag is true for "TRUE" and false for "yes" or a missing key, the same rule as for
  // success.
  EXPECT_FALSE(TCloudBackupTestAccess::GetScriptFlag(engine, "no"));
  EXPECT_FALSE(TCloudBackupTestAccess::GetScriptFlag(engine, "missing"));

  // A run without a result, and a listing, leave the last result alone.
  Answer(TScriptAnswer{});
  // Unlike TestConnection, RunSqlScript throws EBrevantoError when there is no result instead of
  // returning false.
  EXPECT_THROW((void)TCloudBackupTestAccess::RunSqlScript(engine, "backup", nullptr, path, message),
               EBrevantoError);
  Answer(Result(R"({"success":true,"a":"listing","databases":[]})"));
  std::vector<std::string> names;
  ASSERT_TRUE(engine.ListDatabases(names, message, false));
  // The listing's "a" did not replace the value from the backup run.
  EXPECT_EQ(TCloudBackupTestAccess::GetScriptValue(engine, "a"), "x");
  EXPECT_TRUE(ExchangeLeftovers().empty());
}

TEST(QuoteCommandArg, EscapesQuotesAndWraps) {
  // The argument is wrapped in double quotes and inner quotes are escaped with a backslash; spaces
  // stay as they are. An empty argument becomes a pair of quotes.
  EXPECT_EQ(TCloudBackupTestAccess::QuoteCommandArg("a\"b c"), "\"a\\\"b c\"");
  EXPECT_EQ(TCloudBackupTestAccess::QuoteCommandArg(""), "\"\"");
}

}  // namespace
}  // namespace brevanto
