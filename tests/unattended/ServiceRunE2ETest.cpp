// The real service program against the emulated cloud: due SQL Server plans run through the
// real BackupDatabase.sh of the program's sql/ folder with the stand-in sqlcmd, by each kind of
// schedule with the program's clock set through its test seam; their outcome is recorded, and
// SIGTERM (also in the middle of a plan) ends the program with exit code 0.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/EngineTestSupport.h"
#include "foundation/uBackupPlans.h"
#include "platform/Environment.h"
#include "platform/ProcessRunner.h"
#include "unattended/uBackupPlanRunner.h"
#include "unattended/uBackupServiceMain.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "YYYY-MM-DDTHH:MM:SSZ" of an instant, as the service's clock seam reads it.
std::string FormatUtcInstant(std::chrono::system_clock::time_point instant) {
  const TDateTimeParts p = DecodeDateTime(ToUtcDateTime(instant));
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", p.Year, p.Month, p.Day, p.Hour,
                p.Minute, p.Second);
  return text;
}

class ServiceRun : public testing::TEngineTest {
 protected:
  ServiceRun() {
    FCloud.WriteNode("Lisanslar/musteri/Email", R"("musteri@x")");
    // No mail server: the report is not configured, so nothing leaves the machine.
    testing::WriteTextFile(
        FDir.Path() / "config.ini",
        "[Endpoints]\nIdentityToolkitURL=" + FCloud.IdentityToolkitUrl() +
            "\nDirectoryURL=" + FCloud.DirectoryUrl() + "\nDirectoryApiKey=" + FCloud.ApiKey() +
            "\nDirectoryEmail=" + testing::kDirectoryEmail +
            "\nDirectoryPassword=" + testing::kDirectoryPassword +
            "\nGoogleOAuthURL=" + FCloud.OAuthUrl() + "\nGoogleApiURL=" + FCloud.GoogleApiUrl() +
            "\n[MSSQLBackup]\nEnabled=1\nServer=SQL01\nUserName=sa\nPassword=sa-parola\n");
    FConfig = std::make_unique<TAppConfig>(FDir.Path(), FDir.Path() / "no-legacy");
    // The account's default Drive tokens in the directory: the service's daily token sync
    // copies them into the local cache before the plan runs.
    const auto tokens = FCloud.IssueDriveTokens(testing::kDriveEmail, FCloud.DefaultClientId());
    FCloud.WriteNode("GoogleDriveAccounts",
                     TJson{{"g1",
                            {{"GoogleDriveEmail", testing::kDriveEmail},
                             {"AccessToken", tokens.FAccessToken},
                             {"RefreshToken", tokens.FRefreshToken},
                             {"ExpiresAt", FormatPlanDateTime(IncSeconds(FClock.Now(), 3500))}}}}
                         .dump());
    FCloud.WriteNode("GoogleDriveAccountLinks",
                     R"({"l1": {"AccountLoginName": "musteri@x", "GoogleAccountID": "g1",
                                "IsDefault": "Evet"}})");
    NewContext();
    SignIn();
    testing::WriteTextFile(FDir.Path() / "sqlserver.json",
                           R"({"server": "SQL01", "user": "sa", "password": "sa-parola",
                               "databases": [{"name": "master", "id": 1},
                                             {"name": "Sales", "id": 5}]})");
    fs::create_directories(FDir.Path() / "scripttmp");
  }

  [[nodiscard]] std::vector<TBackupPlan> Plans() const {
    return TBackupPlanStore(FDir.Path()).LoadPlans();
  }

  // The stored plans, or nothing while the service replaces the file.
  [[nodiscard]] std::vector<TBackupPlan> PlansNow() const {
    try {
      return Plans();
    } catch (const std::exception&) {
      return {};
    }
  }

  [[nodiscard]] std::string ServiceLog() const {
    return fs::exists(FDir.Path() / "log.txt") ? testing::ReadTextFile(FDir.Path() / "log.txt")
                                               : std::string();
  }

  // Polls until the condition holds; false after a bound meant for a broken program only.
  static bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  struct TServiceExit final {
    TProcessResult Process;
    std::string ExitCode;  // as the shell wrote it, "0\n" for a clean end
    std::string Log;
  };

  // Runs the service program with the stand-in sqlcmd; `driver` runs beside it and returns
  // when the program is to get SIGTERM. `pathFirst` goes in front of PATH.
  TServiceExit RunService(const std::map<std::string, std::string>& environment,
                          const std::function<void()>& driver, const std::string& pathFirst = {}) {
    // The program runs below a shell that passes SIGTERM on and writes the program's exit
    // code, which the process runner does not report for a stopped child.
    const fs::path exitFile = FDir.Path() / "exit.txt";
    std::atomic<bool> stop{false};
    TProcessRequest request;
    request.Program = "/bin/sh";
    request.Arguments = {"-c",
                         "\"$0\" & child=$!; trap 'kill -TERM $child' TERM; wait $child; "
                         "wait $child; echo $? > \"$1\"",
                         BREVANTO_SERVICE_PROGRAM, PathToUtf8(exitFile)};
    request.Environment = environment;
    request.Environment["BREVANTO_CONFIG_DIR"] = PathToUtf8(FDir.Path());
    // The stand-in sqlcmd first on PATH, for this child only.
    request.Environment["PATH"] = (pathFirst.empty() ? "" : pathFirst + ":") +
                                  std::string(BREVANTO_TEST_FAKES_DIR) + ":" +
                                  GetEnvironmentValue("PATH");
    request.Environment["FAKE_SQLCMD_STATE"] = PathToUtf8(FDir.Path() / "sqlserver.json");
    request.Environment["FAKE_SQLCMD_JOURNAL"] = PathToUtf8(FDir.Path() / "sqlcmd.journal");
    request.Environment["TMPDIR"] = PathToUtf8(FDir.Path() / "scripttmp");
    request.StdErrFile = FDir.Path() / "stderr.txt";
    request.StopRequested = &stop;
    request.KillGrace = 60s;  // SIGKILL only if SIGTERM was not honoured
    request.Timeout = 120s;   // a bound for a broken child, not a measurement

    std::thread stopper([&] {
      driver();
      stop.store(true);
    });
    TServiceExit result;
    result.Process = TProcessRunner().Run(request);
    stopper.join();
    result.ExitCode = fs::exists(exitFile) ? testing::ReadTextFile(exitFile) : "(none)";
    result.Log = ServiceLog();
    return result;
  }
};

TEST_F(ServiceRun, ADuePlanRunsAndSigtermEndsTheProgram) {
  TBackupPlan plan = SqlPlan("Sales");
  plan.DriveSubFolder = "Gece";
  plan.Enabled = true;
  plan.AutoRun = true;
  plan.RunOnServiceStart = true;
  TBackupPlan idle = SqlPlan("Sales");
  idle.ID = "{PLAN-2}";
  idle.Name = "Elle";
  idle.Enabled = true;
  idle.AutoRun = false;  // never due
  TBackupPlanStore(FDir.Path()).SavePlans({plan, idle});

  const TServiceExit run = RunService({}, [&] {
    (void)WaitFor([&] {
      const auto plans = PlansNow();
      return !plans.empty() && plans[0].LastRunAt > 0;
    });
  });
  ASSERT_TRUE(run.Process.Started) << run.Process.Error;
  EXPECT_FALSE(run.Process.TimedOut);
  const std::string& log = run.Log;
  EXPECT_EQ(run.ExitCode, "0\n") << log;

  const std::vector<TBackupPlan> plans = Plans();
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].LastStatus, kPlanStatusSuccess) << plans[0].LastMessage << "\n" << log;
  EXPECT_GT(plans[0].LastRunAt, 0);
  EXPECT_EQ(plans[0].LastFullBackupAt, plans[0].LastRunAt) << "a first backup is a full one";
  EXPECT_NE(plans[0].LastBackupFile.find("Sales"), std::string::npos) << plans[0].LastBackupFile;
  EXPECT_EQ(plans[1].LastRunAt, 0) << "the plan that was not due did not run";

  TPlanActivitySnapshot activity;
  ASSERT_TRUE(TPlanActivityStore(FDir.Path()).TryGetPlanActivity("{PLAN-1}", activity));
  EXPECT_EQ(activity.CurrentState, "success");
  EXPECT_FALSE(activity.IsRunning);

  // On Drive in the plan's folder below the account's folder.
  const std::string planFolder = DriveFolder(AccountFolder(), "Gece");
  ASSERT_FALSE(planFolder.empty()) << log;
  EXPECT_EQ(DriveFileNames(planFolder), (std::vector<std::string>{"Sales_.bak"}));
  EXPECT_TRUE(DriveFileNames(FDriveRoot).empty()) << "nothing in the Drive root";
  const TJson account = TJson::parse(FCloud.ReadNode("Lisanslar/musteri"));
  EXPECT_TRUE(account.contains("SonPlanGerceklestirmeSaati")) << account.dump();

  EXPECT_NE(log.find("[INFO ] Backup plani calistiriliyor: Gece ({PLAN-1})"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO ] Windows service durduruluyor"), std::string::npos) << log;
  EXPECT_EQ(log.find("Elle"), std::string::npos) << log;
}

// The service's clock put on a Wednesday at 10:00 (UTC, the child's time zone): of eight plans
// the ones due by each kind of schedule run in the first cycle, the others stay as they were,
// and the runs are recorded at the clock's time.
TEST_F(ServiceRun, PlansRunWhenTheirScheduleIsDue) {
  using namespace std::chrono;
  // The next Wednesday 10:00 UTC from now, so the emulator's tokens and the clock agree.
  sys_days day = floor<days>(FClock.UtcNow()) + days(1);
  while (weekday(day) != Wednesday) day += days(1);
  const system_clock::time_point start = day + hours(10);
  FClock.Set(start);
  FCloud.SetNow(start);
  const auto tokens = FCloud.IssueDriveTokens(testing::kDriveEmail, FCloud.DefaultClientId());
  FCloud.WriteNode("GoogleDriveAccounts/g1",
                   TJson{{"GoogleDriveEmail", testing::kDriveEmail},
                         {"AccessToken", tokens.FAccessToken},
                         {"RefreshToken", tokens.FRefreshToken},
                         {"ExpiresAt", FormatPlanDateTime(ToUtcDateTime(start + seconds(3500)))}}
                       .dump());
  const TDateTime today = ToUtcDateTime(day);
  const auto at = [&](int dayOffset, int hour, int minute) {
    return today + dayOffset + EncodeDateTime(1899, 12, 30, hour, minute);
  };

  struct TCase {
    const char* Name;
    const char* Type;
    int Interval;
    const char* Time;
    const char* Days;
    TDateTime LastRunAt;
    bool Due;
  };
  // List order matters: the last plan is a due one, so every plan was judged when it has run.
  const std::vector<TCase> cases = {
      {"PeriyodikErken", "periodic", 60, "", "", at(0, 9, 30), false},
      {"Periyodik", "periodic", 60, "", "", at(0, 8, 30), true},
      {"GunlukSonra", "daily", 0, "11:00", "", at(-1, 11, 5), false},
      {"Gunluk", "daily", 0, "02:00", "", at(-1, 2, 5), true},  // the service was down at 02:00
      {"GunlukYapildi", "daily", 0, "02:00", "", at(0, 2, 10), false},
      {"HaftalikBaskaGun", "weekly", 0, "09:00", "1, 7,x", at(-7, 9, 5), false},
      {"Elle", "periodic", 1, "", "", 0, false},  // AutoRun off below
      {"Haftalik", "weekly", 0, "09:00", "x,4", at(-7, 9, 5), true},
  };
  std::vector<TBackupPlan> stored;
  for (size_t i = 0; i < cases.size(); ++i) {
    TBackupPlan plan = SqlPlan("Sales");
    plan.ID = "{S-" + std::to_string(i + 1) + "}";
    plan.Name = cases[i].Name;
    plan.DriveSubFolder = cases[i].Name;
    plan.Enabled = true;
    plan.AutoRun = plan.Name != "Elle";
    plan.RunOnServiceStart = plan.Name == "Elle";
    plan.ScheduleType = cases[i].Type;
    plan.IntervalMinutes = cases[i].Interval;
    plan.ScheduleTime = cases[i].Time;
    plan.WeeklyDays = cases[i].Days;
    plan.LastRunAt = cases[i].LastRunAt;
    stored.push_back(plan);
  }
  TBackupPlanStore(FDir.Path()).SavePlans(stored);

  const TServiceExit run = RunService(
      {{std::string(kServiceClockStartVariable), FormatUtcInstant(start)}, {"TZ", "UTC"}}, [&] {
        (void)WaitFor([&] {
          const auto plans = PlansNow();
          return plans.size() == cases.size() && plans.back().LastRunAt != cases.back().LastRunAt;
        });
      });
  ASSERT_TRUE(run.Process.Started) << run.Process.Error;
  EXPECT_EQ(run.ExitCode, "0\n") << run.Log;

  const std::vector<TBackupPlan> plans = Plans();
  ASSERT_EQ(plans.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].Name);
    const std::string started = "Backup plani calistiriliyor: " + plans[i].Name + " (";
    if (!cases[i].Due) {
      EXPECT_EQ(plans[i].LastRunAt, cases[i].LastRunAt);
      EXPECT_EQ(run.Log.find(started), std::string::npos);
      EXPECT_TRUE(DriveFolder(AccountFolder(), cases[i].Name).empty());
      continue;
    }
    EXPECT_EQ(plans[i].LastStatus, kPlanStatusSuccess) << plans[i].LastMessage << "\n" << run.Log;
    // Recorded at the service's clock: today after 10:00, well before 11:00.
    EXPECT_GE(plans[i].LastRunAt, at(0, 10, 0)) << FormatPlanDateTime(plans[i].LastRunAt);
    EXPECT_LT(plans[i].LastRunAt, at(0, 11, 0)) << FormatPlanDateTime(plans[i].LastRunAt);
    EXPECT_NE(run.Log.find(started), std::string::npos) << run.Log;
    EXPECT_EQ(DriveFileNames(DriveFolder(AccountFolder(), cases[i].Name)),
              (std::vector<std::string>{"Sales_.bak"}));
  }
}

// SIGTERM while a plan runs: the plan ends normally, the next due plan is not started, the
// program exits with 0 and the directory shows the service as stopped.
TEST_F(ServiceRun, SigtermDuringAPlanLetsItFinishAndStartsNoOther) {
  std::vector<TBackupPlan> stored;
  for (const char* name : {"Birinci", "Ikinci"}) {
    TBackupPlan plan = SqlPlan("Sales");
    plan.ID = std::string("{") + name + "}";
    plan.Name = name;
    plan.DriveSubFolder = name;
    plan.Enabled = true;
    plan.AutoRun = true;
    plan.RunOnServiceStart = true;  // both due in the first cycle
    stored.push_back(plan);
  }
  TBackupPlanStore(FDir.Path()).SavePlans(stored);

  // A sqlcmd in front of the stand-in that holds the first call until the test opens the gate,
  // so the signal arrives while the first plan is in its script.
  const fs::path gate = FDir.Path() / "gate";
  fs::create_directories(gate);
  testing::WriteTextFile(gate / "sqlcmd",
                         "#!/bin/sh\n"
                         "here=$(dirname \"$0\")\n"
                         "if [ ! -e \"$here/open\" ]; then\n"
                         "  : > \"$here/waiting\"\n"
                         "  while [ ! -e \"$here/open\" ]; do sleep 0.02; done\n"
                         "fi\n"
                         "exec \"$FAKE_SQLCMD\" \"$@\"\n");
  fs::permissions(gate / "sqlcmd", fs::perms::owner_all);

  const std::string heard = "Servis durdurma istegi alindi";
  std::thread opener;
  const TServiceExit run = RunService(
      {{"FAKE_SQLCMD", std::string(BREVANTO_TEST_FAKES_DIR) + "/sqlcmd"}},
      [&] {
        EXPECT_TRUE(WaitFor([&] { return fs::exists(gate / "waiting"); })) << ServiceLog();
        // SIGTERM now; the gate opens once the service has taken the stop.
        opener = std::thread([&] {
          EXPECT_TRUE(WaitFor([&] { return ServiceLog().find(heard) != std::string::npos; }));
          testing::WriteTextFile(gate / "open", "");
        });
      },
      PathToUtf8(gate));
  opener.join();
  ASSERT_TRUE(run.Process.Started) << run.Process.Error;
  EXPECT_FALSE(run.Process.TimedOut);
  EXPECT_EQ(run.ExitCode, "0\n") << run.Log;

  const std::vector<TBackupPlan> plans = Plans();
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].LastStatus, kPlanStatusSuccess) << plans[0].LastMessage << "\n" << run.Log;
  EXPECT_EQ(DriveFileNames(DriveFolder(AccountFolder(), "Birinci")),
            (std::vector<std::string>{"Sales_.bak"}));
  EXPECT_EQ(plans[1].LastRunAt, 0) << "no plan after the stop";
  EXPECT_EQ(run.Log.find("Backup plani calistiriliyor: Ikinci"), std::string::npos) << run.Log;
  TPlanActivitySnapshot activity;
  EXPECT_FALSE(TPlanActivityStore(FDir.Path()).TryGetPlanActivity("{Ikinci}", activity));

  // The stop was heard during the plan, and the end came after the plan.
  const size_t heardAt = run.Log.find(heard);
  const size_t endAt = run.Log.find("[INFO ] Windows service durduruluyor");
  ASSERT_NE(heardAt, std::string::npos) << run.Log;
  ASSERT_NE(endAt, std::string::npos) << run.Log;
  EXPECT_LT(heardAt, endAt);
  const TJson account = TJson::parse(FCloud.ReadNode("Lisanslar/musteri"));
  EXPECT_EQ(account.value("ServisDurumu", std::string()), "Durduruldu") << account.dump();
}

// The real brevanto-cli: the password reaches it through standard input (from an environment
// variable of the shell, never an argument), the exit codes are the documented ones.
TEST_F(ServiceRun, CommandLineProgramEndToEnd) {
  const fs::path codes = FDir.Path() / "codes.txt";
  const fs::path out = FDir.Path() / "out.txt";
  TProcessRequest request;
  request.Program = "/bin/sh";
  request.Arguments = {
      "-c",
      "cli=\"$0\"; codes=\"$1\"\n"
      "printf '%s\\n' \"$CLI_TEST_PASSWORD\" | \"$cli\" sign-in musteri@x; echo $? >> \"$codes\"\n"
      "\"$cli\" plans add --name Gece --source Sales --schedule daily --time 24:00; "
      "echo $? >> \"$codes\"\n"
      "\"$cli\" --json plans add --name Gece --source Sales --schedule daily --time 23:30 "
      "--drive-folder Gece --work-dir \"$2\"; echo $? >> \"$codes\"\n"
      "\"$cli\" run Yok; echo $? >> \"$codes\"\n"
      "\"$cli\" run Gece; echo $? >> \"$codes\"\n"
      "\"$cli\" --json status; echo $? >> \"$codes\"\n",
      BREVANTO_CLI_PROGRAM, PathToUtf8(codes), PathToUtf8(FWork)};
  request.Environment["BREVANTO_CONFIG_DIR"] = PathToUtf8(FDir.Path());
  request.Environment["CLI_TEST_PASSWORD"] = "1";
  request.Environment["PATH"] =
      std::string(BREVANTO_TEST_FAKES_DIR) + ":" + GetEnvironmentValue("PATH");
  request.Environment["FAKE_SQLCMD_STATE"] = PathToUtf8(FDir.Path() / "sqlserver.json");
  request.Environment["FAKE_SQLCMD_JOURNAL"] = PathToUtf8(FDir.Path() / "sqlcmd.journal");
  request.Environment["TMPDIR"] = PathToUtf8(FDir.Path() / "scripttmp");
  request.StdOutFile = out;
  request.StdErrFile = out;
  request.Timeout = 120s;  // a bound for a broken child, not a measurement
  ClearSavedSignIn(Ctx());
  const TProcessResult result = TProcessRunner().Run(request);
  ASSERT_TRUE(result.Started) << result.Error;
  const std::string output = testing::ReadTextFile(out);
  EXPECT_EQ(testing::ReadTextFile(codes), "0\n2\n0\n2\n0\n0\n") << output;
  EXPECT_NE(output.find("Gecersiz calisma saati: 24:00"), std::string::npos) << output;
  const std::vector<TBackupPlan> plans = Plans();
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].ScheduleTime, "23:30");
  EXPECT_EQ(plans[0].LastStatus, kPlanStatusSuccess) << plans[0].LastMessage << "\n" << output;
  EXPECT_EQ(DriveFileNames(DriveFolder(AccountFolder(), "Gece")),
            (std::vector<std::string>{"Sales_.bak"}));
}

// sign-in at a terminal (a pseudo-terminal driven like a person would): the prompt comes with
// the terminal's echo off, the typed password is never shown, and the echo is on again after.
TEST_F(ServiceRun, SignInAtATerminalDoesNotShowThePassword) {
  const std::string password = "Pty-Gizli-42";
  FCloud.WriteNode("Lisanslar/musteri/Sifre", TJson(password).dump());
  ClearSavedSignIn(Ctx());
  const fs::path out = FDir.Path() / "pty.txt";
  TProcessRequest request;
  request.Program = BREVANTO_TEST_PYTHON;
  request.Arguments = {std::string(SOURCE_ROOT_DIR) + "/tests/unattended/pty_sign_in.py",
                       BREVANTO_CLI_PROGRAM, "musteri@x"};
  request.Environment["BREVANTO_CONFIG_DIR"] = PathToUtf8(FDir.Path());
  request.Environment["CLI_TEST_PASSWORD"] = password;
  request.StdOutFile = out;
  request.StdErrFile = out;
  request.Timeout = 120s;  // a bound for a broken child, not a measurement
  const TProcessResult result = TProcessRunner().Run(request);
  ASSERT_TRUE(result.Started) << result.Error;
  const std::string report = testing::ReadTextFile(out);
  ASSERT_EQ(result.ExitCode, 0) << report;
  EXPECT_NE(report.find("echo_at_prompt=0\n"), std::string::npos) << report;
  EXPECT_NE(report.find("echo_after=1\n"), std::string::npos) << report;
  EXPECT_NE(report.find("exit=0\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Oturum acildi: musteri@x"), std::string::npos) << report;
  EXPECT_EQ(report.find(password), std::string::npos) << report;
  EXPECT_TRUE(HasSavedSignIn(Ctx()));

  // Ctrl+C at the prompt ends the program by SIGINT and gives the terminal its echo back.
  ClearSavedSignIn(Ctx());
  request.Arguments.push_back("interrupt");
  const TProcessResult interrupted = TProcessRunner().Run(request);
  ASSERT_TRUE(interrupted.Started) << interrupted.Error;
  const std::string second = testing::ReadTextFile(out);
  ASSERT_EQ(interrupted.ExitCode, 0) << second;
  EXPECT_NE(second.find("echo_at_prompt=0\n"), std::string::npos) << second;
  EXPECT_NE(second.find("exit=-2\n"), std::string::npos) << "ended by SIGINT: " << second;
  EXPECT_NE(second.find("echo_after=1\n"), std::string::npos) << second;
  EXPECT_FALSE(HasSavedSignIn(Ctx()));
}

// run PLAN on a backup of 20 MiB (several upload steps): standard error carries progress lines
// of the documented form, rising to 100 %; standard output only the result.
TEST_F(ServiceRun, RunShowsAProgressLine) {
  TBackupPlan plan = SqlPlan("Sales");
  plan.DriveSubFolder = "Gece";
  TBackupPlanStore(FDir.Path()).SavePlans({plan});
  const fs::path bin = FDir.Path() / "padding";
  fs::create_directories(bin);
  fs::copy_file(fs::path(SOURCE_ROOT_DIR) / "tests/unattended/padding-sqlcmd.py", bin / "sqlcmd");
  constexpr long long kPadding = 20LL << 20;

  const fs::path out = FDir.Path() / "out.txt";
  const fs::path err = FDir.Path() / "err.txt";
  TProcessRequest request;
  request.Program = BREVANTO_CLI_PROGRAM;
  request.Arguments = {"run", "Gece"};
  request.Environment["BREVANTO_CONFIG_DIR"] = PathToUtf8(FDir.Path());
  request.Environment["PATH"] = PathToUtf8(bin) + ":" + std::string(BREVANTO_TEST_FAKES_DIR) + ":" +
                                GetEnvironmentValue("PATH");
  request.Environment["FAKE_SQLCMD"] = std::string(BREVANTO_TEST_FAKES_DIR) + "/sqlcmd";
  request.Environment["FAKE_BACKUP_PADDING"] = std::to_string(kPadding);
  request.Environment["FAKE_SQLCMD_STATE"] = PathToUtf8(FDir.Path() / "sqlserver.json");
  request.Environment["FAKE_SQLCMD_JOURNAL"] = PathToUtf8(FDir.Path() / "sqlcmd.journal");
  request.Environment["TMPDIR"] = PathToUtf8(FDir.Path() / "scripttmp");
  request.StdOutFile = out;
  request.StdErrFile = err;
  request.Timeout = 120s;  // a bound for a broken child, not a measurement
  const TProcessResult result = TProcessRunner().Run(request);
  ASSERT_TRUE(result.Started) << result.Error;
  const std::string output = testing::ReadTextFile(out);
  const std::string progress = testing::ReadTextFile(err);
  ASSERT_EQ(result.ExitCode, 0) << output << progress;

  // The uploaded file is the large one.
  const std::string folder = DriveFolder(AccountFolder(), "Gece");
  ASSERT_EQ(DriveFileNames(folder), (std::vector<std::string>{"Sales_.bak"}));
  const auto children = FCloud.DriveChildren(folder);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_GT(children[0].FSize, kPadding);

  // "\r" starts every line; the last one is ended by "\n".
  ASSERT_FALSE(progress.empty());
  ASSERT_EQ(progress.front(), '\r') << progress;
  ASSERT_EQ(progress.back(), '\n') << progress;
  const std::regex line(R"(^ {0,2}(\d{1,3})%  (-|\d+\.\d) MB/s  kalan (-|\d\d:[0-5]\d:[0-5]\d)$)");
  std::vector<int> percents;
  std::stringstream lines(progress.substr(1, progress.size() - 2));
  for (std::string text; std::getline(lines, text, '\r');) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, line)) << "[" << text << "]";
    const bool rateShown = match[2] != "-";
    EXPECT_EQ(rateShown, match[3] != "-") << text << ": rate and time left come together";
    percents.push_back(std::stoi(match[1]));
  }
  ASSERT_GE(percents.size(), 3u) << progress;
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << progress;
  EXPECT_LE(percents.front(), 50) << progress;
  EXPECT_EQ(percents.back(), 100) << progress;
  EXPECT_EQ(output.find('%'), std::string::npos) << "no progress on standard output: " << output;
}

}  // namespace
}  // namespace brevanto
