// brevanto-cli's commands in-process against the emulated cloud (the engine with the script
// double for "run", a stand-in systemctl for "service" and "status"), and the real program once.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include <sstream>
#include <string>
#include <vector>

#include "common/Strings.h"
#include "directory/uFirebaseAccountStore.h"
#include "engine/EngineTestSupport.h"
#include "platform/ProcessRunner.h"
#include "unattended/uCommandLineTool.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exit code and both streams of one in-process run; Code stays -1 until a run sets it.
struct TCliRun {
  int Code = -1;
  std::string Out;
  std::string Err;
  // Parses standard output, fails the test when it is not JSON, and then returns an empty object
  // so the caller's lookups give their defaults.
  [[nodiscard]] TJson Json() const {
    auto parsed = TryParseJson(Out);
    EXPECT_TRUE(parsed.has_value()) << Out;
    return parsed.value_or(TJson::object());
  }
};

class CommandLineTool : public testing::TEngineTest {
 protected:
  CommandLineTool() {
    // The account node is the one the sign-in tests log in as, and the config's MSSQL section is
    // what SQL plans run with; both are written before NewContext.
    FCloud.WriteNode("Lisanslar/musteri/Email", R"("musteri@x")");
    WriteConfig(testing::kDirectoryPassword,
                "[MSSQLBackup]\nEnabled=1\nServer=SQL01\nUserName=sa\nPassword=sa-parola\n");
    NewContext();
    fs::create_directories(FDir.Path() / "bin");
    // The scripted systemctl is copied into bin and Cli points the service control at it; units is
    // the folder given as UnitDir.
    fs::copy_file(fs::path(SOURCE_ROOT_DIR) / "tests/unattended/fake-systemctl.sh",
                  FDir.Path() / "bin" / "systemctl");
    fs::create_directories(FDir.Path() / "units");
    // A shell script with only a shebang line is the service program file in FServiceProgramDir.
    testing::WriteTextFile(FDir.Path() / "bin" / "BrevantoService", "#!/bin/sh\n");
  }

  // Runs the tool in this process with input as standard input, wired to the test's context,
  // manual clock, scripted engine and the scripted service tools.
  TCliRun Cli(std::vector<std::string> args, const std::string& input = {}) {
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    TCommandLineToolOptions options;
    options.FContext = &Ctx();
    options.FClock = &FClock;
    // The tool and the backup runner read the same manual clock, so a test that advances FClock
    // moves both.
    options.FRunner.FClock = &FClock;
    options.FRunner.FEngineOptions = Options(&FRunner);
    // Reports after a run go nowhere.
    options.FRunner.FSendReport = [](const TBackupPlan&, bool, const std::string&, TDateTime,
                                     TDateTime, const std::string&) {};
    options.FServiceControl.SystemctlPath = FDir.Path() / "bin" / "systemctl";
    options.FServiceControl.GroupAddPath = FDir.Path() / "bin" / "systemctl";
    options.FServiceControl.UnitDir = FDir.Path() / "units";
    options.FServiceProgramDir = FDir.Path() / "bin";
    options.FInteractiveInput = FInteractive;
    TCliRun run;
    run.Code = RunCommandLineTool(args, in, out, err, options);
    run.Out = out.str();
    run.Err = err.str();
    return run;
  }

  // Reads the stored plans straight from the plan store in the test folder, not through the tool.
  [[nodiscard]] std::vector<TBackupPlan> Plans() const {
    return TBackupPlanStore(FDir.Path()).LoadPlans();
  }

  bool FInteractive = false;  // as if standard input were a terminal

  // A valid SQL Server plan through the command.
  std::string AddPlan(const std::string& name = "Gece") {
    // Schedule defaults are left to the tool, which stores a periodic 60-minute schedule, as the
    // add-and-list test checks. The id comes from the JSON reply, empty when absent.
    const TCliRun run = Cli({"--json", "plans", "add", "--name", name, "--type", "sql", "--source",
                             "Muhasebe", "--work-dir", PathToUtf8(FWork)});
    EXPECT_EQ(run.Code, 0) << run.Out << run.Err;
    return run.Json()["plan"].value("id", std::string());
  }
};

TEST_F(CommandLineTool, EveryCommandHasHelp) {
  const std::vector<std::vector<std::string>> commands = {{"--help"},
                                                          {"sign-in", "--help"},
                                                          {"sign-out", "--help"},
                                                          {"plans", "--help"},
                                                          {"plans", "list", "--help"},
                                                          {"plans", "add", "--help"},
                                                          {"plans", "remove", "--help"},
                                                          {"run", "--help"},
                                                          {"status", "--help"},
                                                          {"service", "--help"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(Join(args, " "));
    // Each --help ends before the command runs: exit 0, usage on standard output, and the plan
    // file never appears.
    const TCliRun run = Cli(args);
    EXPECT_EQ(run.Code, 0);
    EXPECT_TRUE(StartsText("Kullanim: brevanto-cli", run.Out)) << run.Out;
    EXPECT_EQ(run.Err, "");
  }
  EXPECT_FALSE(fs::exists(FDir.Path() / "backupplans.json")) << "help changes nothing";
}

TEST_F(CommandLineTool, WrongUseIsExitCodeTwo) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"yok"},
                                             {"plans"},
                                             {"plans", "sil"},
                                             {"plans", "list", "--bilinmeyen"},
                                             {"service", "restart"},
                                             {"sign-in"},
                                             {"run"}}) {
    SCOPED_TRACE(Join(args, " "));
    // Wrong use, from no arguments to a missing operand, is code 2 with the error on standard
    // error and nothing on standard output, where --json output goes.
    const TCliRun run = Cli(args);
    EXPECT_EQ(run.Code, 2);
    EXPECT_TRUE(StartsText("Hata: ", run.Err)) << run.Err;
    EXPECT_EQ(run.Out, "");
  }
}

TEST_F(CommandLineTool, SignInReadsThePasswordFromStandardInput) {
  // A wrong password is a failure, code 1, not wrong use; empty input is wrong use, code 2.
  TCliRun run = Cli({"sign-in", "musteri@x"}, "yanlis\n");
  EXPECT_EQ(run.Code, 1);
  EXPECT_FALSE(HasSavedSignIn(Ctx()));

  run = Cli({"sign-in", "musteri@x"}, "");
  EXPECT_EQ(run.Code, 2) << "no password on standard input";
  EXPECT_NE(run.Err.find("Sifre standart girdiden okunamadi."), std::string::npos) << run.Err;

  // The password line may end in CR LF and is still accepted as "1".
  run = Cli({"--json", "sign-in", "musteri@x"}, "1\r\n");
  ASSERT_EQ(run.Code, 0) << run.Out;
  EXPECT_EQ(run.Json().value("login", std::string()), "musteri@x");
  EXPECT_TRUE(HasSavedSignIn(Ctx()));

  // Status shows the saved sign-in even when the Drive usage cannot be read.
  run = Cli({"status"});
  EXPECT_NE(run.Out.find("Oturum: musteri@x"), std::string::npos) << run.Out;
  // No Drive tokens for this account in the directory: the usage is not read, and says why.
  EXPECT_NE(run.Out.find("Drive kullanimi: okunamadi ("), std::string::npos) << run.Out;

  run = Cli({"sign-out"});
  EXPECT_EQ(run.Code, 0);
  EXPECT_FALSE(HasSavedSignIn(Ctx()));
}

// At a terminal the password is asked for on standard error (standard output stays for --json);
// piped in, no prompt is written.
TEST_F(CommandLineTool, SignInPromptsOnlyAtATerminal) {
  TCliRun run = Cli({"--json", "sign-in", "musteri@x"}, "1\n");
  ASSERT_EQ(run.Code, 0) << run.Out << run.Err;
  EXPECT_EQ(run.Err, "");

  // Forgets the first sign-in so that the second goes through the whole prompt path again.
  ClearSavedSignIn(Ctx());
  FInteractive = true;
  run = Cli({"--json", "sign-in", "musteri@x"}, "1\n");
  ASSERT_EQ(run.Code, 0) << run.Out << run.Err;
  // The prompt and a line break go to standard error, leaving standard output to the JSON.
  EXPECT_EQ(run.Err, "Sifre: \n");
  EXPECT_EQ(run.Json().value("login", std::string()), "musteri@x");
  EXPECT_TRUE(HasSavedSignIn(Ctx()));
}

TEST_F(CommandLineTool, SignInWithTheDirectoryDownFails) {
  devcloud::TFault fault;
  // Path "*" with 1000 uses answers 503 to every request the sign-in makes; the JSON reply still
  // comes, with ok false and a message.
  fault.FPath = "*";
  fault.FCount = 1000;
  fault.FStatus = 503;
  FCloud.AddFault(fault);
  const TCliRun run = Cli({"--json", "sign-in", "musteri@x"}, "1\n");
  EXPECT_EQ(run.Code, 1);
  EXPECT_FALSE(run.Json().value("ok", true));
  EXPECT_FALSE(run.Json().value("message", std::string()).empty());
  EXPECT_FALSE(HasSavedSignIn(Ctx()));
}

// The plan editor's checks and the schedule's forms; nothing is stored on a refusal.
TEST_F(CommandLineTool, PlansAddRefusesBadInput) {
  struct TCase {
    std::vector<std::string> Args;
    const char* Message;
  };
  // Cases cover a missing name, each type's required source, an unknown type, bad intervals,
  // schedules, times and days, negative or unreadable numbers, an unknown option and an option
  // without its value; all are code 2.
  const TCase cases[] = {
      {{"--type", "sql", "--source", "A"}, "Gorev adi zorunlu."},
      {{"--name", "G", "--type", "sql"}, "En az bir veritabani secin."},
      {{"--name", "G", "--type", "folder"}, "Kaynak klasor zorunlu."},
      {{"--name", "G", "--type", "firebird", "--work-dir", "/w"},
       "Firebird veritabani yolu zorunlu."},
      {{"--name", "G", "--type", "firebird", "--source", "/db.fdb"}, "Backup klasoru zorunlu."},
      {{"--name", "G", "--type", "ftp", "--source", "A"}, "Gecersiz plan turu: ftp"},
      {{"--name", "G", "--source", "A", "--interval", "0"},
       "Periyodik zamanlama icin dakika degeri 0'dan buyuk olmali."},
      {{"--name", "G", "--source", "A", "--interval", "on"},
       "Periyodik zamanlama icin dakika degeri 0'dan buyuk olmali."},
      {{"--name", "G", "--source", "A", "--schedule", "monthly"}, "Gecersiz zamanlama tipi"},
      {{"--name", "G", "--source", "A", "--schedule", "daily", "--time", "25:00"},
       "Gecersiz calisma saati: 25:00"},
      {{"--name", "G", "--source", "A", "--schedule", "daily", "--time", "2.30"},
       "Gecersiz calisma saati"},
      {{"--name", "G", "--source", "A", "--schedule", "weekly"},
       "Haftalik zamanlama icin en az bir gun secin."},
      {{"--name", "G", "--source", "A", "--schedule", "weekly", "--days", "1,8"},
       "Gecersiz gun: 8"},
      {{"--name", "G", "--source", "A", "--local-retention", "-1"},
       "Yerel saklama suresi 0 veya daha buyuk olmali."},
      {{"--name", "G", "--source", "A", "--upload-retry", "x"},
       "Ek upload deneme sayisi 0 veya daha buyuk olmali."},
      {{"--name", "G", "--source", "A", "--password", "gizli"}, "Bilinmeyen secenek: --password"},
      {{"--name"}, "--name bir deger bekliyor."},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> args = {"plans", "add"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    SCOPED_TRACE(Join(args, " "));
    const TCliRun run = Cli(args);
    EXPECT_EQ(run.Code, 2);
    EXPECT_NE(run.Err.find(c.Message), std::string::npos) << run.Err;
  }
  // Plans() reads the store directly, so an empty list proves no refusal wrote a plan.
  EXPECT_TRUE(Plans().empty());
}

TEST_F(CommandLineTool, PlansAddListAndRemove) {
  // The days "6, 2,2" are trimmed, sorted and made unique as "2,6", and "3:05" is stored as
  // "03:05".
  const TCliRun added = Cli({"plans", "add", "--name", "Haftalik", "--type", "folder", "--source",
                             "/srv/belgeler", "--schedule", "weekly", "--days", "6, 2,2", "--time",
                             "3:05", "--drive-folder", "Belgeler", "--run-on-start"});
  ASSERT_EQ(added.Code, 0) << added.Err;
  EXPECT_TRUE(StartsText("Plan eklendi: Haftalik ({", added.Out)) << added.Out;
  const std::string sqlId = AddPlan("Gece");

  std::vector<TBackupPlan> plans = Plans();
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].BackupType, "folder");
  EXPECT_EQ(plans[0].SourceFolder, "/srv/belgeler");
  EXPECT_EQ(plans[0].ScheduleType, "weekly");
  EXPECT_EQ(plans[0].WeeklyDays, "2,6");
  EXPECT_EQ(plans[0].ScheduleTime, "03:05");
  EXPECT_EQ(plans[0].DriveSubFolder, "Belgeler");
  // Plans added through the command are enabled and run by the service; --run-on-start sets
  // RunOnServiceStart.
  EXPECT_TRUE(plans[0].Enabled && plans[0].AutoRun && plans[0].RunOnServiceStart);
  // Plans are stored in the order added, and the SQL plan took the default periodic schedule of 60
  // minutes.
  EXPECT_EQ(plans[1].ID, sqlId);
  EXPECT_EQ(plans[1].DatabaseName, "Muhasebe");
  EXPECT_EQ(plans[1].ScheduleType, "periodic");
  EXPECT_EQ(plans[1].IntervalMinutes, 60);

  const TCliRun list = Cli({"--json", "plans", "list"});
  ASSERT_EQ(list.Code, 0);
  const TJson listed = list.Json()["plans"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["id"], sqlId);
  // The list shows a schedule as one text: type word, days, time.
  EXPECT_EQ(listed[0]["schedule"], "Haftalik 2,6 03:05");

  // An unknown plan is wrong use, code 2.
  EXPECT_EQ(Cli({"plans", "remove", "Yok"}).Code, 2);
  const TCliRun removed = Cli({"plans", "remove", "haftalik"});  // by name, any letter case
  EXPECT_EQ(removed.Code, 0) << removed.Err;
  plans = Plans();
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].ID, sqlId);

  AddPlan("Gece");
  // With two plans now named Gece, the name alone is refused as ambiguous and nothing is removed;
  // the id still picks one.
  const TCliRun twice = Cli({"plans", "remove", "Gece"});
  EXPECT_EQ(twice.Code, 2);
  EXPECT_NE(twice.Err.find("Birden fazla plan bu ada sahip"), std::string::npos);
  EXPECT_EQ(Cli({"plans", "remove", sqlId}).Code, 0);
  EXPECT_EQ(Plans().size(), 1u);
}

TEST_F(CommandLineTool, RunNeedsAKnownPlanAndASignIn) {
  // The plan is looked up before the sign-in is checked: an unknown plan gives code 2, a known one
  // without a sign-in gives code 1.
  TCliRun run = Cli({"run", "Yok"});
  EXPECT_EQ(run.Code, 2);
  EXPECT_NE(run.Err.find("Plan bulunamadı."), std::string::npos) << run.Err;

  const std::string id = AddPlan();
  run = Cli({"run", id});
  EXPECT_EQ(run.Code, 1);
  EXPECT_NE(run.Err.find("Oturum acik degil."), std::string::npos) << run.Err;
  // The scripted engine saw no call and the plan has no run time, so nothing started.
  EXPECT_EQ(Plans()[0].LastRunAt, 0) << "nothing ran";
  EXPECT_TRUE(FRunner.Calls().empty());
}

TEST_F(CommandLineTool, RunBacksThePlanUpAndRecordsIt) {
  SignIn();
  AddPlan();
  // Plans are found by name in any letter case, "gece" for "Gece"; the JSON carries the updated
  // plan and the backup file's name, which holds the database name.
  TCliRun run = Cli({"--json", "run", "gece"});
  ASSERT_EQ(run.Code, 0) << run.Out << run.Err;
  const TJson result = run.Json();
  EXPECT_EQ(result["plan"]["lastStatus"], "Başarılı");
  EXPECT_NE(result.value("backupFile", std::string()).find("Muhasebe"), std::string::npos);
  EXPECT_EQ(Plans()[0].LastStatus, "Başarılı");

  // From here the fake database fails its backup with this text; the run ends with code 1, the
  // text on standard error, and the failed status stored.
  FServer.Databases["Muhasebe"] = testing::TFakeDatabase::FailingBackup("Disk dolu.");
  run = Cli({"run", "Gece"});
  EXPECT_EQ(run.Code, 1);
  EXPECT_NE(run.Err.find("Disk dolu."), std::string::npos) << run.Err;
  EXPECT_EQ(Plans()[0].LastStatus, "Hatalı");

  // Status lists the service, the plans' last results and a Drive usage line even when the service
  // is not installed.
  run = Cli({"status"});
  EXPECT_EQ(run.Code, 0);
  EXPECT_NE(run.Out.find("Servis: Kurulu değil"), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("Hatalı - "), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("Drive kullanimi: "), std::string::npos) << run.Out;

  // An account quota: the limit is the account's, the usage the size of everything in the
  // account folder (the first run's backup and its restore information).
  std::int64_t folderBytes = 0;
  // Walks the account folder tree: entries with the folder MIME type are entered, files count
  // unless trashed; a std::function lets the lambda call itself.
  std::function<void(const std::string&)> sum = [&](const std::string& folderId) {
    for (const auto& entry : FCloud.DriveChildren(folderId)) {
      if (entry.FMimeType == "application/vnd.google-apps.folder")
        sum(entry.FId);
      else if (!entry.FTrashed)
        folderBytes += entry.FSize;
    }
  };
  sum(AccountFolder());
  // The walk must find more bytes than this text holds before its total is compared with what
  // status reports.
  ASSERT_GT(folderBytes, static_cast<std::int64_t>(std::string("yedek:Muhasebe").size()));
  const size_t childrenBefore = FCloud.DriveChildren(AccountFolder()).size();
  // The quota is in megabytes: 10 gives 10 * 1024 * 1024 = 10485760 bytes; the context is made
  // again after the write, before status runs.
  FCloud.WriteNode("Lisanslar/musteri/StorageQuotaMB", "10");
  NewContext();
  run = Cli({"--json", "status"});
  ASSERT_EQ(run.Code, 0);
  const TJson drive = run.Json()["drive"];
  EXPECT_EQ(drive.value("limitBytes", std::int64_t{0}), 10LL * 1024 * 1024) << drive.dump();
  EXPECT_TRUE(drive.value("accountQuota", false)) << drive.dump();
  EXPECT_EQ(drive.value("usedBytes", std::int64_t{0}), folderBytes) << drive.dump();
  // Reading the usage adds nothing under the account folder.
  EXPECT_EQ(FCloud.DriveChildren(AccountFolder()).size(), childrenBefore)
      << "no folder made by status";
}

// A backup that took ten minutes, then an upload of 20 MiB during which the clock stands
// still: nothing was measured over the upload itself, so no rate and no time left are shown
// (counting the backup's ten minutes would show a crawling upload).
TEST_F(CommandLineTool, RunProgressDoesNotCountTheBackupAsUpload) {
  SignIn();
  AddPlan();
  // Each script call is answered as FServer would; for a backup that writes its file, the writer
  // is wrapped to append 20 MiB (20 << 20 = 20971520 bytes) to that file and then advance the
  // clock 10 minutes, so the clock stands still for the whole upload that follows.
  FRunner.Answer = [this](const testing::TScriptCall& call) {
    testing::TScriptAnswer answer = FServer.Answer(call);
    if (call.Mode == "backup" && answer.Before) {
      answer.Before = [this, write = answer.Before](const testing::TScriptCall& c) {
        write(c);
        const fs::path file = Utf8ToPath(c.Payload.value("backupDirectory", std::string())) /
                              Utf8ToPath(c.Payload.value("backupFileName", std::string()));
        std::ofstream(file, std::ios::binary | std::ios::app) << std::string(20 << 20, 'y');
        FClock.Advance(std::chrono::minutes(10));
      };
    }
    return answer;
  };
  const TCliRun run = Cli({"run", "gece"});
  ASSERT_EQ(run.Code, 0) << run.Out << run.Err;
  ASSERT_FALSE(run.Err.empty());
  // Progress lines each start with a carriage return; the last character is dropped before
  // splitting on it, and the empty piece before the first return is skipped.
  std::stringstream lines(run.Err.substr(0, run.Err.size() - 1));
  int count = 0;
  for (std::string line; std::getline(lines, line, '\r');) {
    if (line.empty()) continue;
    ++count;
    // With no time measured over the upload, every line shows dashes for the rate and the time
    // left.
    EXPECT_NE(line.find("%  - MB/s  kalan -"), std::string::npos) << "[" << line << "]";
  }
  EXPECT_GE(count, 2) << run.Err;
}

TEST_F(CommandLineTool, ServiceControlThroughTheStandIn) {
#if defined(_WIN32)
  GTEST_SKIP() << "the stand-in is a systemctl";
#endif
  // Before install the scripted systemctl has no unit, so start fails with code 1 and its own "not
  // found" text comes through.
  TCliRun run = Cli({"service", "start"});
  EXPECT_EQ(run.Code, 1) << "not installed";
  EXPECT_NE(run.Err.find("not found"), std::string::npos) << run.Err;
  for (const char* verb : {"install", "start"}) {
    run = Cli({"service", verb});
    EXPECT_EQ(run.Code, 0) << verb << ": " << run.Err;
  }
  // Install puts the unit file in UnitDir, the test's units folder, and uninstall takes it away
  // again.
  EXPECT_TRUE(fs::exists(FDir.Path() / "units" / "BrevantoBackupService.service"));
  run = Cli({"--json", "status"});
  EXPECT_EQ(run.Json().value("service", std::string()), "Çalışıyor");
  EXPECT_EQ(Cli({"service", "stop"}).Code, 0);
  EXPECT_EQ(Cli({"service", "uninstall"}).Code, 0);
  EXPECT_FALSE(fs::exists(FDir.Path() / "units" / "BrevantoBackupService.service"));
}

// "status" on a machine without systemd: the state is "Bilinmiyor" with our reason, never
// systemctl's complaint; the rest of the status is still shown.
TEST_F(CommandLineTool, StatusWithoutAServiceManager) {
#if defined(_WIN32)
  GTEST_SKIP() << "the stand-in is a systemctl";
#endif
  SignIn();
  // fail.txt holds systemctl's complaint on a machine without systemd, for the scripted systemctl
  // to give back; status must show kServiceManagerMissingText instead and still show the sign-in.
  testing::WriteTextFile(FDir.Path() / "bin" / "fail.txt",
                         "System has not been booted with systemd as init system (PID 1). Can't "
                         "operate.\nFailed to connect to bus: Host is down\n");
  const std::string expected =
      "Servis: Bilinmiyor (" + std::string(kServiceManagerMissingText) + ")\n";
  TCliRun run = Cli({"status"});
  EXPECT_EQ(run.Code, 0) << run.Err;
  EXPECT_EQ(run.Out.substr(0, expected.size()), expected) << run.Out;
  EXPECT_NE(run.Out.find("Oturum: musteri@x"), std::string::npos) << run.Out;
  // The complaint's text appears on neither stream.
  EXPECT_EQ((run.Out + run.Err).find("booted"), std::string::npos) << run.Out << run.Err;

  run = Cli({"--json", "status"});
  EXPECT_EQ(run.Json().value("service", std::string()), "Bilinmiyor");
  EXPECT_EQ(run.Json().value("serviceError", std::string()), kServiceManagerMissingText);

  // No systemctl at all.
  fs::remove(FDir.Path() / "bin" / "systemctl");
  // With no systemctl program at all the service line is the same.
  run = Cli({"status"});
  EXPECT_EQ(run.Code, 0) << run.Err;
  EXPECT_EQ(run.Out.substr(0, expected.size()), expected) << run.Out;
}

TEST(CommandLineProgress, Line) {
  constexpr long long MiB = 1LL << 20;
  struct TCase {
    long long Sent, Total, Measured;
    double Seconds;
    const char* Line;
  };
  for (const TCase& c : {
           // The percent is right-aligned in three places, capped at 100, and 0 when the total is
           // 0. The rate is measured bytes over seconds in MiB per second with one decimal, and
           // time left is (total - sent) / rate: 10 MiB in 4 s is 2.5, so 30 MiB left takes 12 s;
           // 7200 MiB left at 1 is 02:00:00, and 360000 s shows as 100 hours. Under a second, or
           // nothing measured, gives dashes.
           TCase{0, 100, 0, 0.0, "\r  0%  - MB/s  kalan -"},
           TCase{50, 100, 50, 0.5, "\r 50%  - MB/s  kalan -"},  // under a second measured
           TCase{50, 100, 0, 5.0, "\r 50%  - MB/s  kalan -"},   // nothing sent meanwhile
           TCase{10 * MiB, 40 * MiB, 10 * MiB, 4.0, "\r 25%  2.5 MB/s  kalan 00:00:12"},
           TCase{30 * MiB, 40 * MiB, 10 * MiB, 4.0, "\r 75%  2.5 MB/s  kalan 00:00:04"},
           TCase{1 * MiB, 7201 * MiB, 1 * MiB, 1.0, "\r  0%  1.0 MB/s  kalan 02:00:00"},
           TCase{1 * MiB, 360001 * MiB, 1 * MiB, 1.0, "\r  0%  1.0 MB/s  kalan 100:00:00"},
           TCase{100, 100, 100, 2.0, "\r100%  0.0 MB/s  kalan 00:00:00"},
           TCase{150, 100, 150, 2.0, "\r100%  0.0 MB/s  kalan 00:00:00"},  // never above 100
           TCase{5, 0, 5, 2.0, "\r  0%  0.0 MB/s  kalan 00:00:00"},        // unknown total
       }) {
    EXPECT_EQ(FormatProgressLine(c.Sent, c.Total, c.Measured, c.Seconds), c.Line)
        << c.Sent << " of " << c.Total << ", " << c.Measured << " in " << c.Seconds << " s";
  }
}

// The rate counts from the first report of a transfer: a backup that took ten minutes before the
// upload does not show as a slow upload; a second transfer is measured on its own.
TEST(CommandLineProgress, MeterMeasuresEachTransferFromItsFirstReport) {
  constexpr long long MiB = 1LL << 20;
  using std::chrono::seconds;
  const std::chrono::system_clock::time_point t0{};
  // The meter starts a transfer at its first report, and again whenever the total changes or the
  // sent count falls, measuring from there; that first report always shows dashes.
  TProgressMeter meter;
  EXPECT_EQ(meter.Line(8 * MiB, 32 * MiB, t0 + seconds(600)), "\r 25%  - MB/s  kalan -");
  // 8 MiB more in the 2 s since the first report is 4.0 MB/s, so the 16 MiB left take 4 s.
  EXPECT_EQ(meter.Line(16 * MiB, 32 * MiB, t0 + seconds(602)), "\r 50%  4.0 MB/s  kalan 00:00:04");
  // 24 MiB in the 4 s since the first report is 6.0 MB/s.
  EXPECT_EQ(meter.Line(32 * MiB, 32 * MiB, t0 + seconds(604)), "\r100%  6.0 MB/s  kalan 00:00:00");
  // The next file: another total.
  EXPECT_EQ(meter.Line(4 * MiB, 8 * MiB, t0 + seconds(700)), "\r 50%  - MB/s  kalan -");
  // The new transfer started at 700 s: 4 MiB in 1 s is 4.0 MB/s.
  EXPECT_EQ(meter.Line(8 * MiB, 8 * MiB, t0 + seconds(701)), "\r100%  4.0 MB/s  kalan 00:00:00");
  // A transfer started again from the beginning with the same total.
  EXPECT_EQ(meter.Line(2 * MiB, 8 * MiB, t0 + seconds(710)), "\r 25%  - MB/s  kalan -");
}

}  // namespace
}  // namespace brevanto
