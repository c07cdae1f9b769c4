// The real service program against the emulated cloud: a due SQL Server plan runs through the
// real BackupDatabase.sh of the program's sql/ folder with the stand-in sqlcmd, its outcome is
// recorded, and SIGTERM ends the program with exit code 0.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/EngineTestSupport.h"
#include "foundation/uBackupPlans.h"
#include "platform/Environment.h"
#include "platform/ProcessRunner.h"
#include "unattended/uBackupPlanRunner.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

  // The program runs below a shell that passes SIGTERM on and writes the program's exit code,
  // which the process runner does not report for a stopped child.
  const fs::path exitFile = FDir.Path() / "exit.txt";
  std::atomic<bool> stop{false};
  TProcessRequest request;
  request.Program = "/bin/sh";
  request.Arguments = {"-c",
                       "\"$0\" & child=$!; trap 'kill -TERM $child' TERM; wait $child; "
                       "wait $child; echo $? > \"$1\"",
                       BREVANTO_SERVICE_PROGRAM, PathToUtf8(exitFile)};
  request.Environment["BREVANTO_CONFIG_DIR"] = PathToUtf8(FDir.Path());
  // The stand-in sqlcmd first on PATH, for this child only.
  request.Environment["PATH"] =
      std::string(BREVANTO_TEST_FAKES_DIR) + ":" + GetEnvironmentValue("PATH");
  request.Environment["FAKE_SQLCMD_STATE"] = PathToUtf8(FDir.Path() / "sqlserver.json");
  request.Environment["FAKE_SQLCMD_JOURNAL"] = PathToUtf8(FDir.Path() / "sqlcmd.journal");
  request.Environment["TMPDIR"] = PathToUtf8(FDir.Path() / "scripttmp");
  request.StdErrFile = FDir.Path() / "stderr.txt";
  request.StopRequested = &stop;
  request.KillGrace = 60s;  // SIGKILL only if SIGTERM was not honoured
  request.Timeout = 120s;   // a bound for a broken child, not a measurement

  std::thread stopper([&] {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        const auto plans = Plans();
        if (!plans.empty() && plans[0].LastRunAt > 0) break;
      } catch (const std::exception&) {
        // Read while the service replaced the file: try again.
      }
      std::this_thread::sleep_for(20ms);
    }
    stop.store(true);
  });
  const TProcessResult result = TProcessRunner().Run(request);
  stopper.join();
  ASSERT_TRUE(result.Started) << result.Error;
  EXPECT_FALSE(result.TimedOut);
  const std::string log = testing::ReadTextFile(FDir.Path() / "log.txt");
  EXPECT_EQ(testing::ReadTextFile(exitFile), "0\n") << log;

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

}  // namespace
}  // namespace brevanto
