// The service machinery with real processes: service control against a stand-in systemctl, and
// the service process stopped by SIGTERM.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/Strings.h"
#include "platform/Environment.h"
#include "platform/ProcessRunner.h"
#include "platform/ServiceProcess.h"
#include "platform/ServiceRestart.h"
#include "support/TestSupport.h"
#include "unattended/uBackupServiceMain.h"
#include "unattended/uServiceManager.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ServiceControlStandIn : public ::testing::Test {
 protected:
  ServiceControlStandIn() {
    fs::create_directories(FDir / "units");
    fs::create_directories(FDir / "bin");
    fs::copy_file(fs::path(SOURCE_ROOT_DIR) / "tests/unattended/fake-systemctl.sh",
                  FDir / "bin" / "systemctl");
    // A minimal shell script, so the program folder handed to TServiceManager holds a file by this
    // name.
    testing::WriteTextFile(FDir / "bin" / "BrevantoService", "#!/bin/sh\n");
  }
  TServiceManager Manager() {
    TServiceControlSettings settings;
    settings.SystemctlPath = FDir / "bin" / "systemctl";
    settings.GroupAddPath = FDir / "bin" / "systemctl";  // records "-f --system brevanto"
    settings.UnitDir = FDir / "units";
    // Each call builds a new manager over the same folders, so what carries over between the steps
    // of a test is only what lies in those folders.
    return TServiceManager(FDir / "bin", settings);
  }
  [[nodiscard]] std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    // Splitting "a\nb\n" on newlines leaves an empty last piece; the empty check drops it, giving
    // {"a", "b"}.
    for (std::string& line : SplitAny(testing::ReadTextFile(FDir / "bin" / "calls.txt"), "\n"))
      if (!line.empty()) calls.push_back(std::move(line));
    return calls;
  }
  // Every call runs one query, so it adds one "show" line to calls.txt, and it also checks that
  // the returned text is the enum's own text.
  [[nodiscard]] std::string State() {
    TBackupServiceState state = TBackupServiceState::bssUnknown;
    std::string text;
    EXPECT_TRUE(Manager().QueryBackupServiceState(state, text)) << text;
    EXPECT_EQ(text, BackupServiceStateText(state));
    return text;
  }

  testing::TTempDir FDir;
};

// The expected calls follow the steps: show, then group add, daemon-reload, enable and start from
// the command line, then show, stop, show, disable with daemon-reload, and a last show. The
// upper-case "START" is accepted like "install".
TEST_F(ServiceControlStandIn, LifeCycleThroughTheCommandLine) {
  EXPECT_EQ(State(), "Kurulu değil");
  for (const char* verb : {"install", "START"}) {
    TServiceManager manager = Manager();
    const auto result = HandleServiceCommandLine({"--service-op", verb}, manager);
    EXPECT_TRUE(result.Success) << verb << ": " << result.Message;
    EXPECT_EQ(result.ExitCode, 0);
  }
  EXPECT_EQ(State(), "Çalışıyor");
  std::string error;
  EXPECT_TRUE(Manager().StopBackupService(error)) << error;
  EXPECT_EQ(State(), "Durduruldu");
  EXPECT_TRUE(Manager().UninstallBackupService(error)) << error;
  EXPECT_EQ(State(), "Kurulu değil");
  // Uninstall removes the unit file that install wrote.
  EXPECT_FALSE(fs::exists(FDir / "units" / "BrevantoBackupService.service"));
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"show BrevantoBackupService.service "
                                      "--property=LoadState,ActiveState,SubState",
                                      "-f --system brevanto", "daemon-reload",
                                      "enable BrevantoBackupService.service",
                                      "start BrevantoBackupService.service",
                                      "show BrevantoBackupService.service "
                                      "--property=LoadState,ActiveState,SubState",
                                      "stop --no-block BrevantoBackupService.service",
                                      "show BrevantoBackupService.service "
                                      "--property=LoadState,ActiveState,SubState",
                                      "disable BrevantoBackupService.service", "daemon-reload",
                                      "show BrevantoBackupService.service "
                                      "--property=LoadState,ActiveState,SubState"}));
}

TEST_F(ServiceControlStandIn, SystemctlsRefusalIsTheMessage) {
  TServiceManager manager = Manager();
  const auto result = HandleServiceCommandLine({"--service-op", "start"}, manager);
  EXPECT_TRUE(result.Handled);
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_EQ(result.Message,
            "Failed to start BrevantoBackupService.service: Unit "
            "BrevantoBackupService.service not found.");
}

TEST_F(ServiceControlStandIn, AMissingSystemctlIsReported) {
  TServiceControlSettings settings;
  settings.SystemctlPath = FDir / "bin" / "no-such-systemctl";
  TServiceManager manager(FDir / "bin", settings);
  // The state starts as running, so the test can see that a failed query resets it to unknown.
  TBackupServiceState state = TBackupServiceState::bssRunning;
  std::string text;
  EXPECT_FALSE(manager.QueryBackupServiceState(state, text));
  EXPECT_EQ(state, TBackupServiceState::bssUnknown);
  EXPECT_EQ(text, kServiceManagerMissingText);
}

// The service program as the restart helper of a self-update, on the stand-in systemctl found
// through PATH: it asks for the stop, sees the stopped state, and only then starts the unit.
TEST_F(ServiceControlStandIn, TheRestartHelperStartsAfterTheStop) {
  testing::WriteTextFile(FDir / "bin" / "state.txt", "loaded active running\n");
  TProcessRequest request;
  request.Program = BREVANTO_SERVICE_PROGRAM;
  request.Arguments = {std::string(kRestartServiceArgument), "BrevantoBackupService"};
  request.Environment["PATH"] = (FDir / "bin").string() + ":" + GetEnvironmentValue("PATH");
  request.Timeout = 60s;  // a bound for a broken child, not a measurement
  const TProcessResult result = TProcessRunner().Run(request);
  ASSERT_TRUE(result.Started) << result.Error;
  EXPECT_EQ(result.ExitCode, 0);
  const std::string show =
      "show BrevantoBackupService.service --property=LoadState,ActiveState,SubState";
  // Two shows around the stop prove that the helper checked for the stopped state before it issued
  // the start.
  EXPECT_EQ(testing::ReadTextFile(FDir / "bin" / "calls.txt"),
            show + "\nstop --no-block BrevantoBackupService.service\n" + show +
                "\nstart BrevantoBackupService.service\n");
  EXPECT_EQ(testing::ReadTextFile(FDir / "bin" / "state.txt"), "loaded active running\n");
}

// --- The service process under SIGTERM ---------------------------------------------------------

constexpr const char* kRoleDirVariable = "BREVANTO_TEST_SERVICE_ROLE_DIR";

// What the child runs: waits like the service does until stopped, leaving marks behind.
class TMarkingBody final : public IServiceBody {
 public:
  explicit TMarkingBody(fs::path dir) : FDir(std::move(dir)) {}
  std::string_view Name() const override { return "BrevantoBackupService"; }
  // The comma operator writes the mark first and then renames it into place.
  void ServiceStart() override {
    testing::WriteTextFile(FDir / "started.tmp", "1"), Publish("started");
  }
  // Each sleep lasts an hour, so the test ends in time only if Interrupt cuts the sleep short; the
  // loop ends only once FStop is set.
  void ServiceExecute() override {
    while (!FStop.load()) FSleeper.Sleep(std::chrono::hours(1));
  }
  void ServiceStop() override {
    testing::WriteTextFile(FDir / "stopped.tmp", "1"), Publish("stopped");
  }
  void RequestStop() noexcept override {
    // The flag is stored before the interrupt, so the loop sees it when it wakes.
    FStop.store(true);
    FSleeper.Interrupt();
  }

 private:
  // The rename makes each mark appear whole at once, so a polling parent never sees it half
  // written.
  void Publish(const std::string& name) { fs::rename(FDir / (name + ".tmp"), FDir / name); }
  fs::path FDir;
  std::atomic<bool> FStop{false};
  TInterruptibleSleeper FSleeper;
};

// Child side of the SIGTERM test: skipped in normal runs because the variable is unset; the parent
// runs this same binary filtered to this test.
TEST(ServiceProcessRole, RunUntilStopped) {
  const std::string dir = GetEnvironmentValue(kRoleDirVariable);
  if (dir.empty()) GTEST_SKIP() << "only as the child of ServiceProcess tests";
  TMarkingBody body(dir);
  const int code = RunServiceProcess(body);
  // The exit code is written and renamed only after RunServiceProcess returns; the parent expects
  // "0".
  testing::WriteTextFile(fs::path(dir) / "exit.tmp", std::to_string(code));
  fs::rename(fs::path(dir) / "exit.tmp", fs::path(dir) / "exit");
}

TEST(ServiceProcess, SigtermEndsTheWaitAndStopsCleanly) {
  testing::TTempDir dir;
  std::atomic<bool> stop{false};
  TProcessRequest request;
  request.Program = GetProgramFilePath();
  request.Arguments = {"--gtest_filter=ServiceProcessRole.RunUntilStopped"};
  request.Environment[kRoleDirVariable] = dir.Path().string();
  request.StopRequested = &stop;
  request.KillGrace = 60s;  // SIGKILL only if the SIGTERM was not honoured
  request.Timeout = 120s;   // a bound for a broken child, not a measurement
  // Stop is set after at most 60 s even without the mark, so the runner is never left waiting for
  // the 120 s timeout.
  std::thread stopper([&] {
    // Sends the stop once the child is inside its wait.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(dir / "started") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    stop.store(true);
  });
  const TProcessResult result = TProcessRunner().Run(request);
  stopper.join();
  ASSERT_TRUE(result.Started) << result.Error;
  // Stopped means the runner ended the child on request, and TimedOut false means it did so before
  // the bound.
  EXPECT_TRUE(result.Stopped);
  EXPECT_FALSE(result.TimedOut);
  EXPECT_TRUE(fs::exists(dir / "started"));
  EXPECT_TRUE(fs::exists(dir / "stopped")) << "ServiceStop ran after the signal";
  EXPECT_EQ(testing::ReadTextFile(dir / "exit"), "0");
}

TEST(ServiceProgram, RunsInTheForegroundUntilSigterm) {
  testing::TTempDir dir;
  const fs::path config = dir / "config";
  std::atomic<bool> stop{false};
  TProcessRequest request;
  request.Program = BREVANTO_SERVICE_PROGRAM;
  // Config and key file live in the temporary folder, so the program writes log.txt there.
  request.Environment["BREVANTO_CONFIG_DIR"] = config.string();
  request.Environment["BREVANTO_MACHINE_KEY_FILE"] = (dir / "machine.key").string();
  request.StdErrFile = dir / "stderr.txt";
  request.StopRequested = &stop;
  request.KillGrace = 60s;
  request.Timeout = 120s;
  const auto logText = [&config] { return testing::ReadTextFile(config / "log.txt"); };
  std::thread stopper([&] {
    // The first cycle has run when its heartbeat was tried; the program then waits 30 s.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Polls the log for "Google token", the sign that the first cycle has tried its heartbeat; the
    // stop is sent then or after 60 s.
    while (logText().find("Google token") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    stop.store(true);
  });
  const TProcessResult result = TProcessRunner().Run(request);
  stopper.join();
  ASSERT_TRUE(result.Started) << result.Error;
  EXPECT_TRUE(result.Stopped);
  const std::string log = logText();
  EXPECT_NE(log.find("[INFO ] Windows service basladi (v"), std::string::npos) << log;
  const auto stopping = log.find("[INFO ] Windows service durduruluyor");
  ASSERT_NE(stopping, std::string::npos) << "the stop ran after SIGTERM\n" << log;
  // The stop's heartbeat was tried (no sign-in in this sandbox, so it fails and says so).
  EXPECT_NE(log.find("[WARN ] Servis heartbeat Firebase'e yazilamadi: ", stopping),
            std::string::npos)
      << log;
  // Everything goes to the log file and nothing to standard error.
  EXPECT_EQ(testing::ReadTextFile(dir / "stderr.txt"), "");
}

}  // namespace
}  // namespace brevanto
