// Firebird plans against the emulated Drive, with the Firebird script played in-process: one
// file, a folder of databases with its summary, the out-of-space stop, databases whose backup
// names would clash, where the backups go without a plan folder, and the connection test.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/Strings.h"
#include "engine/EngineTestSupport.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using testing::ReadTextFile;
using testing::TScriptAnswer;
using testing::TScriptCall;
using testing::WriteTextFile;
namespace fs = std::filesystem;

// The Firebird script as the case needs it: per database path a failure text or the bytes of
// its backup.
struct TFakeFirebird {
  // Keyed by the exact databasePath text of the payload, so keys must be built with PathToUtf8 of
  // the same path the engine sends. A hit fails before any file is written.
  std::map<std::string, std::string> Failures;
  // Bytes for a database's backup file. A database not listed here gets "fbk:" followed by its
  // path, which the tests compare with the Drive copy.
  std::map<std::string, std::string> Contents;
  // Success, but the reported file is not there.
  std::map<std::string, std::string> Unreachable;
  // With TestOk false and an empty TestMessage, the engine falls back to its own generic text; the
  // connection test relies on this.
  bool TestOk = true;
  std::string TestMessage = "gbak calisiyor (surum LI-V3.0).";

  // Builds one played script answer from call.Mode. For "test" it returns TestOk and TestMessage
  // as they stand. For "backup" it checks, in this order: Failures, then Unreachable, then an
  // empty backupDirectory, and only then success with a file. Any other mode leaves the result as
  // an empty JSON object.
  [[nodiscard]] TScriptAnswer Answer(const TScriptCall& call) const {
    TScriptAnswer answer;
    TJson result = TJson::object();
    if (call.Mode == "test") {
      result = {{"success", TestOk}, {"message", TestMessage}};
    } else if (call.Mode == "backup") {
      // The payload's databasePath is the lookup key for all three maps; a missing key gives an
      // empty text.
      const std::string db = JsonText(call.Payload.value("databasePath", TJson()));
      if (const auto failure = Failures.find(db); failure != Failures.end()) {
        result = {{"success", false}, {"message", failure->second}};
      } else if (const auto lost = Unreachable.find(db); lost != Unreachable.end()) {
        result = {{"success", true}, {"message", "ok"}, {"backupFilePath", lost->second}};
      } else if (JsonText(call.Payload.value("backupDirectory", TJson())).empty()) {
        result = {{"success", false},
                  {"message", "Yedek klasoru verilmedi (backupDirectory ve backupOutputDir bos)."}};
      } else {
        // The backup lands at backupDirectory / backupFileName, e.g. FWork / "MUHASEBE_.fbk". The
        // engine chooses both parts.
        const fs::path file = Utf8ToPath(JsonText(call.Payload.value("backupDirectory", TJson()))) /
                              Utf8ToPath(JsonText(call.Payload.value("backupFileName", TJson())));
        const auto content = Contents.find(db);
        // The fallback "fbk:" + path lets each test tell which database a backup came from.
        const std::string bytes = content != Contents.end() ? content->second : "fbk:" + db;
        // The file is written through the answer's Before hook rather than here, because Answer is
        // const and only composes the answer. The lambda captures file and bytes by value.
        answer.Before = [file, bytes](const TScriptCall&) { WriteTextFile(file, bytes); };
        result = {{"success", true},
                  {"message", "Firebird yedegi alindi: " + PathToUtf8(file)},
                  {"backupFilePath", PathToUtf8(file)}};
      }
    }
    // The result object becomes the script's result text; success, message and backupFilePath are
    // what the engine reads from it.
    answer.ResultText = WriteStoredJson(result);
    return answer;
  }
};

// Fixture that answers every script call from FFirebird and writes databases into FData. It reads
// the plan's stored activity and the account folder on the emulated Drive.
class FirebirdFlow : public testing::TEngineTest {
 protected:
  // Runs the base SetUp first, then signs in and stores enabled Firebird settings. The order
  // matters: the base set-up comes before anything that touches FConfig or FDir.
  void SetUp() override {
    TEngineTest::SetUp();
    SignIn();
    FConfig->SetFirebirdBackupConfig(FirebirdConfig());
    FData = FDir.Path() / "veri";
    fs::create_directories(FData);
    // Captures this, so a test may change FFirebird after SetUp and the change is seen at the time
    // of the call.
    FRunner.Answer = [this](const TScriptCall& call) { return FFirebird.Answer(call); };
  }

  // Uses a non-default port and a password with a non-ASCII letter, so tests can check that both
  // reach the script as typed.
  [[nodiscard]] static TFirebirdBackupConfig FirebirdConfig() {
    TFirebirdBackupConfig config;
    config.Enabled = true;
    config.Server = "fbsunucu";
    config.Port = 3051;
    config.UserName = "SYSDBA";
    config.Password = "Gizli-ğ1";
    config.GBackPath = "/opt/firebird/bin/gbak";
    return config;
  }

  // The fixed ID "{PLAN-1}" is what Activity reads back. TempDirectory set to FWork makes FWork
  // the plan folder for the backups.
  [[nodiscard]] TBackupPlan FirebirdPlan(const fs::path& source) const {
    TBackupPlan plan;
    plan.ID = "{PLAN-1}";
    plan.Name = "Muhasebe";
    plan.BackupType = "firebird";
    plan.DatabaseName = PathToUtf8(source);
    plan.TempDirectory = PathToUtf8(FWork);
    return plan;
  }

  // A database file in the data folder; its content does not matter to the played script.
  fs::path Database(const std::string& name) {
    // Writes "db:" + name; the played script never reads it, only the path matters.
    const fs::path path = FData / name;
    WriteTextFile(path, "db:" + name);
    return path;
  }

  // The plan's activity as "stage: message", oldest first.
  [[nodiscard]] std::vector<std::string> Activity() const {
    // Reads through a fresh TPlanActivityStore on the same folder and clock. An unknown plan
    // yields an empty list, so .at(0) in a test fails instead of reading garbage.
    TPlanActivitySnapshot snapshot;
    std::vector<std::string> events;
    if (TPlanActivityStore(FDir.Path(), FClock).TryGetPlanActivity("{PLAN-1}", snapshot))
      for (const auto& event : snapshot.RecentEvents)
        events.push_back(event.Title + ": " + event.Details);
    return events;
  }

  // The databasePath of each backup call, in call order, which is the order the engine worked
  // through the databases.
  [[nodiscard]] std::vector<std::string> BackedUpPaths() const {
    std::vector<std::string> paths;
    for (const TJson& payload : Payloads("backup"))
      paths.push_back(JsonText(payload["databasePath"]));
    return paths;
  }

  // The content of the named file in the account folder; empty when it is not there.
  [[nodiscard]] std::string DriveContent(const std::string& name) const {
    // Trashed files are skipped. A file whose content cannot be read counts as empty, the same as
    // a missing one.
    for (const auto& f : FCloud.DriveChildren(AccountFolder()))
      if (f.FName == name && !f.FTrashed) return FCloud.DriveFileContent(f.FId).value_or("");
    return {};
  }

  fs::path FData;
  TFakeFirebird FFirebird;
};

TEST_F(FirebirdFlow, OneDatabaseFileGoesThroughTheFirebirdScriptAndIsUploaded) {
  // Skipped under Wine for the reason the support code gives.
  if (testing::UnderWine()) GTEST_SKIP() << testing::kWinePosixScriptHostReason;
  const fs::path db = Database("MUHASEBE.FDB");
  // The backup name is the stem plus "_" and ".fbk": MUHASEBE.FDB becomes MUHASEBE_.fbk, written
  // into the plan folder FWork.
  const TRun run = Run(FirebirdPlan(db));
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_EQ(run.Message, "Yedek alindi ve Drive'a yuklendi: MUHASEBE_.fbk (MD5 dogrulandi)");
  EXPECT_EQ(run.Path, PathToUtf8(FWork / "MUHASEBE_.fbk"));

  const auto calls = FRunner.Calls();
  // Exactly one script call: no connection test runs before the backup.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Mode, "backup");
  ASSERT_FALSE(calls[0].Request.Arguments.empty());
  // The first argument is the script's path; only its file name is pinned.
  EXPECT_EQ(Utf8ToPath(calls[0].Request.Arguments[0]).filename(), "BackupFirebird.sh");
  // The Firebird settings, with the port as a number; the payload with its keys in order.
  EXPECT_EQ(calls[0].Config, (TJson{{"server", "fbsunucu"},
                                    {"port", 3051},
                                    {"userName", "SYSDBA"},
                                    {"password", "Gizli-ğ1"},
                                    {"gbackPath", "/opt/firebird/bin/gbak"},
                                    {"backupOutputDir", ""}}));
  // The raw config bytes carry the port unquoted, as a JSON number.
  EXPECT_NE(calls[0].ConfigBytes.find("\"port\":3051"), std::string::npos) << calls[0].ConfigBytes;
  const std::string payload = calls[0].PayloadBytes;
  // Key order is checked on the raw payload text: databasePath, then backupDirectory, then
  // backupFileName.
  EXPECT_LT(payload.find("\"databasePath\""), payload.find("\"backupDirectory\""));
  EXPECT_LT(payload.find("\"backupDirectory\""), payload.find("\"backupFileName\""));
  EXPECT_EQ(calls[0].Payload, (TJson{{"databasePath", PathToUtf8(db)},
                                     {"backupDirectory", PathToUtf8(FWork)},
                                     {"backupFileName", "MUHASEBE_.fbk"}}));
  EXPECT_EQ(run.Info.Kind, TBackupKind::bkFull);

  // Stages in order: clean-up first, then the Firebird backup, then the three upload stages.
  EXPECT_EQ(Stages(), (std::vector<std::string>{"Temizlik", "Firebird Backup", "Upload Hazir",
                                                "Upload", "Upload Tamamlandi"}));
  EXPECT_EQ(Activity().at(0),
            "Temizlik: Eski yerel ve Drive yedekleri kontrol ediliyor: " + PathToUtf8(db));
  EXPECT_EQ(Activity().at(1), "Firebird Backup: Veritabani yedegi aliniyor: " + PathToUtf8(db));
  // Contents has no entry for this database, so Drive holds the fallback bytes the played script
  // wrote.
  EXPECT_EQ(DriveContent("MUHASEBE_.fbk"), "fbk:" + PathToUtf8(db));
  // The upload lands in the account folder only; nothing is left at the Drive root.
  EXPECT_TRUE(DriveFileNames(FDriveRoot).empty());

  // The restore record names the Firebird server and the backup file.
  const std::string meta = ReadTextFile(FDir.Path() / "restoremeta" / "MUHASEBE_restoreinfo.json");
  const TJson record = TryParseJson(meta).value_or(TJson());
  EXPECT_EQ(record.value("BackupType", ""), "firebird") << meta;
  EXPECT_EQ(record.value("Server", ""), "fbsunucu");
  EXPECT_EQ(record.value("BackupFileName", ""), "MUHASEBE_.fbk");
  EXPECT_EQ(record.value("DatabaseName", ""), PathToUtf8(db));
  EXPECT_TRUE(ExchangeLeftovers().empty());
}

// Only the top-level files ending in .FDB, .gdb and .ib are taken, whatever their letter case.
// notes.txt and alt/D.fdb are not backed up.
TEST_F(FirebirdFlow, AFolderIsBackedUpDatabaseByDatabaseWithASummary) {
  const fs::path a = Database("A.FDB");
  const fs::path b = Database("B.gdb");
  const fs::path c = Database("c.ib");
  Database("notes.txt");
  fs::create_directories(FData / "alt");
  WriteTextFile(FData / "alt" / "D.fdb", "db");
  const TRun run = Run(FirebirdPlan(FData));
  ASSERT_TRUE(run.Ok) << run.Message;
  // Summary format: "<ok> veritabani yedeklendi, <failed> hata." followed by "name: state" entries
  // joined by " | ".
  EXPECT_EQ(run.Message,
            "3 veritabani yedeklendi, 0 hata. A.FDB: basarili | B.gdb: basarili | c.ib: basarili");
  // run.Path joins the local backup paths with "; " in the order the backups were made.
  EXPECT_EQ(run.Path, PathToUtf8(FWork / "A_.fbk") + "; " + PathToUtf8(FWork / "B_.fbk") + "; " +
                          PathToUtf8(FWork / "c_.fbk"));
  EXPECT_EQ(BackedUpPaths(),
            (std::vector<std::string>{PathToUtf8(a), PathToUtf8(b), PathToUtf8(c)}));
  std::vector<std::string> names;
  for (const TJson& payload : Payloads("backup"))
    names.push_back(JsonText(payload["backupFileName"]));
  EXPECT_EQ(names, (std::vector<std::string>{"A_.fbk", "B_.fbk", "c_.fbk"}));
  for (const auto& [name, source] : {std::pair{"A_.fbk", a}, {"B_.fbk", b}, {"c_.fbk", c}})
    EXPECT_EQ(DriveContent(name), "fbk:" + PathToUtf8(source)) << name;

  const auto activity = Activity();
  // Each database of a folder gets its own "Coklu DB" activity entry naming its path.
  EXPECT_NE(std::find(activity.begin(), activity.end(),
                      "Firebird Backup: Coklu DB yedekleniyor: " + PathToUtf8(b)),
            activity.end());
  // The last activity entry repeats the run's summary under the final upload stage.
  EXPECT_EQ(activity.back(), "Upload Tamamlandi: " + run.Message);

  // A folder with exactly one database takes the single-file path: no summary.
  fs::remove(b);
  // With B and C gone only A.FDB is left, so the second run takes the single-file path.
  fs::remove(c);
  const TRun single = Run(FirebirdPlan(FData));
  ASSERT_TRUE(single.Ok) << single.Message;
  // A_.fbk is already on Drive from the first run, so the message speaks of a new version instead
  // of a first upload.
  EXPECT_EQ(single.Message,
            "Yedek alindi ve Drive uzerinde yeni surum olarak kaydedildi: A_.fbk (MD5 dogrulandi)");
  EXPECT_EQ(Stages().front(), "Temizlik");
}

TEST_F(FirebirdFlow, AFailedDatabaseIsNamedAndTheOthersGoOn) {
  Database("A.fdb");
  const fs::path b = Database("B.fdb");
  Database("C.fdb");
  // B fails with the script's own text; A and C are still backed up and uploaded.
  FFirebird.Failures[PathToUtf8(b)] = "Firebird yedegi alinamadi (B.fdb): I/O error";
  const TRun run = Run(FirebirdPlan(FData));
  EXPECT_FALSE(run.Ok);
  EXPECT_EQ(run.Message,
            "2 veritabani yedeklendi, 1 hata. A.fdb: basarili | B.fdb: hatali - Firebird yedegi "
            "alinamadi (B.fdb): I/O error | C.fdb: basarili");
  // run.Path lists only the backups that succeeded.
  EXPECT_EQ(run.Path, PathToUtf8(FWork / "A_.fbk") + "; " + PathToUtf8(FWork / "C_.fbk"));
  // Any failure ends the activity with a "Hata" entry that carries the summary.
  EXPECT_EQ(Activity().back(), "Hata: " + run.Message);
  auto uploaded = DriveFileNames(AccountFolder());
  std::sort(uploaded.begin(), uploaded.end());
  EXPECT_EQ(uploaded, (std::vector<std::string>{"A_.fbk", "C_.fbk"}));
}

TEST_F(FirebirdFlow, OutOfDriveSpaceStopsTheRestOfTheFolder) {
  const fs::path a = Database("A.fdb");
  const fs::path b = Database("B.fdb");
  const fs::path c = Database("C.fdb");
  // A is 100 bytes and B is 20000 against a 10000-byte limit. A fits, B's upload cannot, and C is
  // never started.
  FFirebird.Contents[PathToUtf8(a)] = std::string(100, 'a');
  FFirebird.Contents[PathToUtf8(b)] = std::string(20000, 'b');
  FCloud.SetStorageLimit(testing::kDriveEmail, 10000);
  const TRun run = Run(FirebirdPlan(FData));
  EXPECT_FALSE(run.Ok);
  // Only the prefix and suffix are pinned; the Drive error text for B sits between them.
  EXPECT_TRUE(StartsText("1 veritabani yedeklendi, 1 hata. A.fdb: basarili | B.fdb: hatali - ",
                         run.Message))
      << run.Message;
  EXPECT_TRUE(EndsText(" | Kalan veritabani gorevleri disk alani yetersiz oldugu icin durduruldu.",
                       run.Message))
      << run.Message;
  // C was never attempted; B's file was kept under its failed name.
  EXPECT_EQ(BackedUpPaths(), (std::vector<std::string>{PathToUtf8(a), PathToUtf8(b)}));
  // B's local backup stays behind, renamed with ".failed" before the extension.
  EXPECT_TRUE(fs::exists(FWork / "B_.failed.fbk"));
  EXPECT_EQ(DriveContent("A_.fbk"), std::string(100, 'a'));
  EXPECT_EQ(DriveContent("B_.fbk"), "");
  const auto activity = Activity();
  // The first entry announces the count found in the folder (3), before any backup runs.
  EXPECT_EQ(activity.front(),
            "Firebird Backup: 3 veritabani yedeklenecek (kaynak: " + PathToUtf8(FData) + ").");
  EXPECT_EQ(activity.back(), "Hata: " + run.Message);
}

// A.fdb and A.gdb both make A_.fbk: the later one would overwrite the earlier one's backup
// locally and replace its Drive copy with a revision of the other database.
TEST_F(FirebirdFlow, DatabasesWhoseBackupNamesClashAreNotBackedUpOverEachOther) {
  // A.gdb and a.ib clash with A.fdb, and A_B.fdb clashes with "A B.fdb". The space is replaced, so
  // both give A_B_.fbk. The name already claimed keeps it; later clashing databases fail without a
  // script call.
  const fs::path first = Database("A.fdb");
  Database("A.gdb");
  Database("a.ib");  // the same name in other letters: one backup for retention
  Database("A B.fdb");
  Database("A_B.fdb");  // "A B" makes A_B_.fbk too
  const TRun run = Run(FirebirdPlan(FData));
  EXPECT_FALSE(run.Ok);
  EXPECT_EQ(
      run.Message,
      "2 veritabani yedeklendi, 3 hata. A B.fdb: basarili | A.fdb: basarili | A.gdb: hatali - "
      "Yedek dosya adi (A_.fbk) ayni klasordeki A.fdb ile ayni; birbirinin yedegini ezmemesi "
      "icin bu veritabani yedeklenmedi. Dosyalardan birini yeniden adlandirin. | a.ib: hatali - "
      "Yedek dosya adi (a_.fbk) ayni klasordeki A.fdb ile ayni; birbirinin yedegini ezmemesi "
      "icin bu veritabani yedeklenmedi. Dosyalardan birini yeniden adlandirin. | A_B.fdb: "
      "hatali - Yedek dosya adi (A_B_.fbk) ayni klasordeki A B.fdb ile ayni; birbirinin "
      "yedegini ezmemesi icin bu veritabani yedeklenmedi. Dosyalardan birini yeniden "
      "adlandirin.");
  // Only the two databases that won their names reached the script.
  EXPECT_EQ(BackedUpPaths(),
            (std::vector<std::string>{PathToUtf8(FData / "A B.fdb"), PathToUtf8(first)}));
  // The first database's backup is intact, locally and on Drive, with no revision from another.
  EXPECT_EQ(ReadTextFile(FWork / "A_.fbk"), "fbk:" + PathToUtf8(first));
  // No second backup under other letters: one entry, also where file names fold case.
  std::vector<std::string> backups;
  // Scans with SameText so the check holds on file systems that fold case as well as on ones that
  // do not.
  for (const auto& entry : fs::directory_iterator(FWork)) {
    const std::string name = PathToUtf8(entry.path().filename());
    if (SameText(name, "a_.fbk")) backups.push_back(name);
  }
  EXPECT_EQ(backups, std::vector<std::string>{"A_.fbk"});
  EXPECT_EQ(DriveContent("A_.fbk"), "fbk:" + PathToUtf8(first));
  EXPECT_EQ(DriveContent("a_.fbk"), "");
  // Each skipped database is also logged as a warning with its path.
  EXPECT_TRUE(LogHas("WARN ", "Firebird yedegi atlandi: " + PathToUtf8(FData / "A.gdb")));
}

TEST_F(FirebirdFlow, NothingToBackUpIsSaidBeforeAnyScript) {
  const fs::path empty = FDir.Path() / "bos";
  fs::create_directories(empty);
  WriteTextFile(empty / "notlar.txt", "x");
  struct TCase {
    const char* Why;
    std::string Source;
    std::string Message;
  };
  // Both cases fail before any script runs, each with its own message.
  const TCase cases[] = {
      {"folder without databases", PathToUtf8(empty),
       "Belirtilen klasorde Firebird veritabani (.fdb/.gdb/.ib) bulunamadi: " + PathToUtf8(empty)},
      {"no path at all", "  ", "Plan icin veritabani adi/yolu girilmemis."},
  };
  for (const TCase& c : cases) {
    TBackupPlan plan = FirebirdPlan(FData);
    // A path of only spaces counts as no path at all.
    plan.DatabaseName = c.Source;
    const TRun run = Run(plan);
    EXPECT_FALSE(run.Ok) << c.Why;
    EXPECT_EQ(run.Message, c.Message) << c.Why;
    // A plan rejected this early records only the "Hata" stage.
    EXPECT_EQ(Stages(), (std::vector<std::string>{"Hata"})) << c.Why;
  }

  // Firebird switched off in the settings.
  TFirebirdBackupConfig off = FirebirdConfig();
  off.Enabled = false;
  FConfig->SetFirebirdBackupConfig(off);
  // Engine() is called after the settings change and before the run, so the run sees Firebird
  // switched off.
  Engine();
  const TRun run = Run(FirebirdPlan(Database("A.fdb")));
  EXPECT_FALSE(run.Ok);
  EXPECT_EQ(run.Message, "Firebird backup ayarlari etkin degil.");
  // Switched-off settings stop the plan before any script call.
  EXPECT_TRUE(FRunner.Calls().empty());
}

// No existence check runs before the script; gbak's failure text comes back verbatim as the run
// message, and nothing is uploaded.
TEST_F(FirebirdFlow, AMissingFileReachesTheScriptWhoseTextIsTheRunMessage) {
  const std::string missing = PathToUtf8(FData / "YOK.FDB");
  FFirebird.Failures[missing] = "Firebird yedegi alinamadi (" + missing + "): I/O error";
  const TRun run = Run(FirebirdPlan(missing));
  EXPECT_FALSE(run.Ok);
  EXPECT_EQ(run.Message, FFirebird.Failures[missing]);
  EXPECT_EQ(Stages().back(), "Hata");
  EXPECT_EQ(UploadRequests(), 0u);
}

// A and B reach the script, then the unreachable B_.fbk ends the run with one message and no
// summary. C is never called.
TEST_F(FirebirdFlow, AnUnreachableBackupEndsTheWholeRun) {
  Database("A.fdb");
  const fs::path b = Database("B.fdb");
  const fs::path c = Database("C.fdb");
  const std::string elsewhere = "/sunucu/yedek/B_.fbk";
  FFirebird.Unreachable[PathToUtf8(b)] = elsewhere;
  const TRun run = Run(FirebirdPlan(FData));
  EXPECT_FALSE(run.Ok);
  EXPECT_EQ(run.Message, "Firebird backup tamamlandi ancak .fbk dosyasina erisemedi: " + elsewhere);
  EXPECT_EQ(BackedUpPaths().size(), 2u);
  EXPECT_EQ(Stages().back(), "Hata");
}

// Without a folder of its own a plan writes where the Firebird settings say, else where the SQL
// Server settings say; retention and the failed-copy clean-up look at that same folder.
TEST_F(FirebirdFlow, WithoutAPlanFolderTheFirebirdOutputFolderIsUsed) {
  const fs::path fbOut = FDir.Path() / "fb-cikti";
  const fs::path sqlOut = FDir.Path() / "sql-cikti";
  struct TCase {
    const char* Why;
    bool PlanFolder;
    bool FirebirdFolder;
    bool SqlFolder;
    fs::path Expected;
  };
  // Folder priority: the plan's own folder, then the Firebird output folder, then the SQL Server
  // one.
  const TCase cases[] = {
      {"plan folder first", true, true, true, FWork},
      {"then the Firebird one", false, true, true, fbOut},
      {"then the SQL Server one", false, false, true, sqlOut},
  };
  const fs::path db = Database("MUHASEBE.FDB");
  for (const TCase& c : cases) {
    // Each case starts with none of the three folders present.
    fs::remove_all(FWork);
    fs::remove_all(fbOut);
    fs::remove_all(sqlOut);
    TFirebirdBackupConfig fb = FirebirdConfig();
    // The Firebird folder is padded with spaces, yet Expected is the bare path, so the engine
    // trims it.
    fb.BackupOutputDir = c.FirebirdFolder ? " " + PathToUtf8(fbOut) + " " : "";
    FConfig->SetFirebirdBackupConfig(fb);
    TMSSQLBackupConfig sql = SqlConfig();
    sql.BackupOutputDir = c.SqlFolder ? PathToUtf8(sqlOut) : "";
    Engine(sql);
    // Two old backups and an old failed copy of this database wait in the expected folder;
    // retention keeps the newer backup whatever its age.
    fs::create_directories(c.Expected);
    // Ages count down after use: 20200101 is 30 days old, 20200102 is 29 days and the failed copy
    // 28 days. With 7-day retention the newest old backup survives, and the failed copy is past
    // its 24 hours.
    int age = 30;
    for (const char* name :
         {"MUHASEBE_20200101.fbk", "MUHASEBE_20200102.fbk", "MUHASEBE_.failed.fbk"}) {
      WriteTextFile(c.Expected / name, "eski");
      // The file times are set relative to FClock, so retention sees ages on the engine's clock
      // rather than the wall clock.
      fs::last_write_time(c.Expected / name,
                          std::chrono::file_clock::from_sys(FClock.UtcNow() - 24h * age--));
    }
    TBackupPlan plan = FirebirdPlan(db);
    plan.TempDirectory = c.PlanFolder ? PathToUtf8(FWork) : "";
    plan.LocalBackupRetentionDays = 7;
    plan.CleanupFailedFiles = true;
    plan.FailedFileRetentionHours = 24;
    // Clears the recorded calls, so Payloads("backup").at(0) is this case's call.
    FRunner.Clear();
    const TRun run = Run(plan);
    ASSERT_TRUE(run.Ok) << c.Why << ": " << run.Message;
    EXPECT_EQ(Payloads("backup").at(0)["backupDirectory"], PathToUtf8(c.Expected)) << c.Why;
    EXPECT_EQ(run.Path, PathToUtf8(c.Expected / "MUHASEBE_.fbk")) << c.Why;
    EXPECT_FALSE(fs::exists(c.Expected / "MUHASEBE_20200101.fbk")) << c.Why;
    EXPECT_TRUE(fs::exists(c.Expected / "MUHASEBE_20200102.fbk")) << c.Why;
    // No other folder is made on the way.
    EXPECT_EQ(fs::exists(sqlOut), c.Expected == sqlOut) << c.Why;
    EXPECT_EQ(fs::exists(fbOut), c.Expected == fbOut) << c.Why;
    EXPECT_FALSE(fs::exists(c.Expected / "MUHASEBE_.failed.fbk")) << c.Why;
  }

  // None set: the folder is left to the script, which refuses without one.
  TFirebirdBackupConfig fb = FirebirdConfig();
  // The Firebird output folder is empty again, and the SQL settings from Engine() without
  // arguments give no folder either.
  FConfig->SetFirebirdBackupConfig(fb);
  Engine();
  TBackupPlan plan = FirebirdPlan(db);
  plan.TempDirectory = "";
  FRunner.Clear();
  const TRun none = Run(plan);
  EXPECT_FALSE(none.Ok);
  EXPECT_EQ(none.Message, "Yedek klasoru verilmedi (backupDirectory ve backupOutputDir bos).");
  // The engine still calls the script, with an empty backupDirectory, and passes on its refusal.
  EXPECT_EQ(Payloads("backup").at(0)["backupDirectory"], "");
}

TEST_F(FirebirdFlow, TheConnectionTestSaysWhatTheScriptSays) {
  if (testing::UnderWine()) GTEST_SKIP() << testing::kWinePosixScriptHostReason;
  TFirebirdBackupConfig fb = FirebirdConfig();
  const fs::path out = FDir.Path() / "fb-cikti";
  fb.BackupOutputDir = PathToUtf8(out);
  FConfig->SetFirebirdBackupConfig(fb);

  std::string message;
  ASSERT_TRUE(Engine().TestFirebirdConnection(message)) << message;
  EXPECT_EQ(message, "gbak calisiyor (surum LI-V3.0).");
  EXPECT_EQ(FRunner.Modes(), (std::vector<std::string>{"test"}));
  // After its first three bytes, the payload of the test mode is an empty JSON object.
  EXPECT_EQ(FRunner.Calls().at(0).PayloadBytes.substr(3), "{}");
  // The output folder is passed on in the config even though the test creates no folder.
  EXPECT_EQ(FRunner.Calls().at(0).Config["backupOutputDir"], PathToUtf8(out));
  EXPECT_TRUE(LogHas("INFO ", "Firebird backup baglanti testi basarili"));
  // Unlike the SQL Server test, no folder is made.
  EXPECT_FALSE(fs::exists(out));

  FFirebird.TestOk = false;
  FFirebird.TestMessage = "Firebird sunucusuna baglanilamadi (fbsunucu/3051:service_mgr): refused";
  EXPECT_FALSE(Engine().TestFirebirdConnection(message));
  EXPECT_EQ(message, FFirebird.TestMessage);
  EXPECT_TRUE(
      LogHas("WARN ", "Firebird backup baglanti testi basarisiz: " + FFirebird.TestMessage));

  // A failing answer with an empty message gives the engine's generic failure text.
  FFirebird.TestMessage.clear();
  EXPECT_FALSE(Engine().TestFirebirdConnection(message));
  EXPECT_EQ(message, "Backup script basarisiz oldu.");

  // No result at all.
  FRunner.Answer = [](const TScriptCall&) {
    TScriptAnswer answer;
    answer.ExitCode = 3;
    return answer;
  };
  EXPECT_FALSE(Engine().TestFirebirdConnection(message));
  EXPECT_EQ(message, "Backup script sonucu uretmedi. Cikis kodu: 3");
  EXPECT_TRUE(LogHas("ERROR", "Firebird backup baglanti testi hatasi"));

  // The script is missing from the program's folder.
  FRunner.Clear();
  // A service whose script folder lacks BackupFirebird.sh; the message names the full path it
  // looked for.
  TCloudBackupOptions options = Options(&FRunner);
  options.FScriptDir = FDir.Path() / "bos-sql";
  TCloudBackupService noScripts(SqlConfig(), options);
  EXPECT_FALSE(noScripts.TestFirebirdConnection(message));
  EXPECT_EQ(message, "Firebird backup script dosyasi bulunamadi: " +
                         PathToUtf8(FDir.Path() / "bos-sql" / "BackupFirebird.sh"));

  // Switched off: no script runs.
  fb.Enabled = false;
  FConfig->SetFirebirdBackupConfig(fb);
  EXPECT_FALSE(Engine().TestFirebirdConnection(message));
  EXPECT_EQ(message, "Firebird backup ayarlari etkin degil.");
  EXPECT_TRUE(FRunner.Calls().empty());
}

TEST_F(FirebirdFlow, TypedSettingsAreTestedWithoutBeingStored) {
  TFirebirdBackupConfig stored = FirebirdConfig();
  stored.Enabled = false;
  FConfig->SetFirebirdBackupConfig(stored);
  const std::string iniBefore = ReadTextFile(FDir.Path() / "config.ini");

  TFirebirdBackupConfig typed = FirebirdConfig();
  typed.Server = "yeni-sunucu";
  typed.Port = 3099;
  TCloudBackupOptions options = Options(&FRunner);
  // The typed settings in the options are what get tested: the stored ones are disabled, yet the
  // test passes, and server and port come from typed.
  options.FFirebirdConfig = typed;
  TCloudBackupService engine(SqlConfig(), options);
  std::string message;
  ASSERT_TRUE(engine.TestFirebirdConnection(message)) << message;
  ASSERT_EQ(FRunner.Modes(), (std::vector<std::string>{"test"}));
  EXPECT_EQ(FRunner.Calls().at(0).Config["server"], "yeni-sunucu");
  EXPECT_EQ(FRunner.Calls().at(0).Config["port"], 3099);
  // config.ini stays byte for byte the same, and the stored settings keep Enabled false.
  EXPECT_EQ(ReadTextFile(FDir.Path() / "config.ini"), iniBefore);
  EXPECT_FALSE(FConfig->GetFirebirdBackupConfig().Enabled);
}

}  // namespace
}  // namespace brevanto
