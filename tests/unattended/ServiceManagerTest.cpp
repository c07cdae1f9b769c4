/*
 * Tests TServiceManager, which installs and controls the backup service as a systemd unit by
 * writing a unit file and running groupadd and systemctl, plus TServiceControl::UnitFileText and
 * HandleServiceCommandLine. No program runs: TRecordingRunner stores each TProcessRequest and
 * writes the configured output into the files the request names, so the manager's reading of
 * systemctl's output and errors can be checked. The fixture points the unit and program
 * directories into a temp dir; each Manager() call builds a new manager over the same runner and
 * directories, so what one call leaves for the next lives only in the unit file.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "unattended/uServiceManager.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

// Records every program start and answers with the configured output.
class TRecordingRunner final : public IProcessRunner {
 public:
  // Output goes only to files the request names, and stderr is skipped when it shares the stdout
  // file; with FStarts false the result reads like a program that could not be started: not
  // started, exit code -1 and an error text.
  TProcessResult Run(const TProcessRequest& request) override {
    FRequests.push_back(request);
    if (!request.StdOutFile.empty()) testing::WriteTextFile(request.StdOutFile, FStdOut);
    if (!request.StdErrFile.empty() && request.StdErrFile != request.StdOutFile) {
      testing::WriteTextFile(request.StdErrFile, FStdErr);
    }
    TProcessResult result;
    result.Started = FStarts;
    result.ExitCode = FStarts ? FExitCode : -1;
    if (!FStarts) result.Error = "No such file or directory";
    return result;
  }
  // Joins program path and arguments with single spaces, so cases compare whole command lines.
  [[nodiscard]] std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    for (const TProcessRequest& request : FRequests) {
      std::string call = request.Program.string();
      for (const std::string& argument : request.Arguments) call += " " + argument;
      calls.push_back(call);
    }
    return calls;
  }

  std::vector<TProcessRequest> FRequests;
  std::string FStdOut;
  std::string FStdErr;
  int FExitCode = 0;
  bool FStarts = true;
};

class ServiceManager : public ::testing::Test {
 protected:
  ServiceManager() {
    fs::create_directories(FDir / "units");
    // The space in this name makes the unit's ExecStart quoting visible.
    fs::create_directories(FDir / "program dir");
  }
  // Tool paths are only recorded by the runner; nothing at them is executed.
  TServiceManager Manager() {
    TServiceControlSettings settings;
    settings.SystemctlPath = "/usr/bin/systemctl";
    settings.GroupAddPath = "/usr/sbin/groupadd";
    settings.UnitDir = FDir / "units";
    settings.Runner = &FRunner;
    return TServiceManager(FDir / "program dir", settings);
  }
  void CreateServiceProgram() {
    testing::WriteTextFile(FDir / "program dir" / "BrevantoService", "#!/bin/sh\n");
  }
  [[nodiscard]] fs::path UnitFile() const {
    return FDir / "units" / "BrevantoBackupService.service";
  }

  testing::TTempDir FDir;
  TRecordingRunner FRunner;
};

TEST_F(ServiceManager, InstallWritesTheUnitAndEnablesIt) {
  CreateServiceProgram();
  std::string error;
  ASSERT_TRUE(Manager().InstallBackupService(error)) << error;
  EXPECT_EQ(error, "");
  // The group comes first, then daemon-reload, then enable.
  EXPECT_EQ(FRunner.Calls(),
            (std::vector<std::string>{"/usr/sbin/groupadd -f --system brevanto",
                                      "/usr/bin/systemctl daemon-reload",
                                      "/usr/bin/systemctl enable BrevantoBackupService.service"}))
      << "installed, not started";
  const std::string unit = testing::ReadTextFile(UnitFile());
  const std::string program = (FDir / "program dir" / "BrevantoService").string();
  const std::vector<std::string> lines{"Description=Kora Cloud Backup Service",
                                       "ExecStart=\"" + program + "\"",
                                       "User=root",
                                       "Group=brevanto",
                                       "UMask=0007",
                                       "KillMode=mixed",
                                       "Restart=on-failure",
                                       "TimeoutStopSec=10800",
                                       "WantedBy=multi-user.target"};
  for (const std::string& line : lines) {
    // Wrapping in newlines demands the whole line, so a line that only begins with the text does
    // not match.
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << "\n" << unit;
  }
  // Masking with perms::all compares only the nine permission bits, here rw-r--r--, 0644.
  EXPECT_EQ(fs::status(UnitFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(ServiceManager, InstallWithoutTheProgramTouchesNothing) {
  std::string error;
  // Without the service program the manager fails before running anything or writing the unit.
  EXPECT_FALSE(Manager().InstallBackupService(error));
  EXPECT_EQ(error, "Servis exe bulunamadı: " + (FDir / "program dir" / "BrevantoService").string());
  EXPECT_TRUE(FRunner.FRequests.empty());
  EXPECT_FALSE(fs::exists(UnitFile()));
}

TEST_F(ServiceManager, InstallingTwiceIsRefused) {
  CreateServiceProgram();
  std::string error;
  ASSERT_TRUE(Manager().InstallBackupService(error)) << error;
  const std::string first = testing::ReadTextFile(UnitFile());
  FRunner.FRequests.clear();
  // The existing unit file alone decides: no command runs and the file keeps its first content.
  EXPECT_FALSE(Manager().InstallBackupService(error));
  EXPECT_EQ(error, "Servis zaten kurulu: " + UnitFile().string());
  EXPECT_TRUE(FRunner.FRequests.empty());
  EXPECT_EQ(testing::ReadTextFile(UnitFile()), first);
}

TEST_F(ServiceManager, UnitFileQuotesWhatSystemdWouldExpand) {
  TServiceDefinition service;
  service.Name = "X";
  service.DisplayName = "A\nB";
  service.ProgramPath = "/opt/a \"b\" 100%/$HOME\\x";
  const std::string unit = TServiceControl::UnitFileText(service);
  // Worked through: a quote becomes backslash-quote, % becomes %%, $ becomes $$, a backslash is
  // doubled, and the whole path is wrapped in quotes; the newline in the description turns into a
  // space.
  EXPECT_NE(unit.find("\nExecStart=\"/opt/a \\\"b\\\" 100%%/$$HOME\\\\x\"\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nDescription=A B\n"), std::string::npos) << "no injected line";
}

TEST_F(ServiceManager, StartStopUninstallCommands) {
  CreateServiceProgram();
  std::string error;
  ASSERT_TRUE(Manager().InstallBackupService(error));
  FRunner.FRequests.clear();
  EXPECT_TRUE(Manager().StartBackupService(error)) << error;
  EXPECT_TRUE(Manager().StopBackupService(error)) << error;
  EXPECT_TRUE(Manager().StartServiceRestart(error)) << error;
  EXPECT_TRUE(Manager().UninstallBackupService(error)) << error;
  // Stop and restart pass --no-block; uninstall disables, then reloads, and the unit file is gone
  // afterwards.
  EXPECT_EQ(FRunner.Calls(),
            (std::vector<std::string>{
                "/usr/bin/systemctl start BrevantoBackupService.service",
                "/usr/bin/systemctl stop --no-block BrevantoBackupService.service",
                "/usr/bin/systemctl restart --no-block BrevantoBackupService.service",
                "/usr/bin/systemctl disable BrevantoBackupService.service",
                "/usr/bin/systemctl daemon-reload"}));
  EXPECT_FALSE(fs::exists(UnitFile()));
  for (const TProcessRequest& request : FRunner.FRequests) {
    EXPECT_TRUE(request.Timeout.has_value()) << "every call is bounded";
  }
  // The second uninstall finds no unit file and fails with the unit's name.
  EXPECT_FALSE(Manager().UninstallBackupService(error));
  EXPECT_EQ(error, "Servis kurulu degil: BrevantoBackupService.service");
}

TEST_F(ServiceManager, FailuresCarrySystemctlsText) {
  FRunner.FExitCode = 1;
  FRunner.FStdErr = "Failed to start BrevantoBackupService.service: Access denied\n";
  std::string error;
  EXPECT_FALSE(Manager().StartBackupService(error));
  // systemctl's stderr becomes the error with its trailing newline dropped.
  EXPECT_EQ(error, "Failed to start BrevantoBackupService.service: Access denied");
  FRunner.FStdErr.clear();
  FRunner.FExitCode = 5;
  EXPECT_FALSE(Manager().StopBackupService(error));
  // With empty stderr the error names the verb and the exit code 5.
  EXPECT_EQ(error, "systemctl stop 5 koduyla sonlandi.");
}

// Without a running systemd (systemctl missing, or a machine or container booted without it)
// every operation and the query say so in our words, not in systemctl's.
TEST_F(ServiceManager, NoServiceManagerIsSaidPlainly) {
  struct TCase {
    bool Starts;
    const char* StdErr;
  };
  // Three ways systemd is absent: systemctl could not be started, systemd is not PID 1, and there
  // is no bus to connect to.
  for (const TCase& c : {TCase{false, ""},
                         TCase{true,
                               "System has not been booted with systemd as init system (PID 1). "
                               "Can't operate.\nFailed to connect to bus: Host is down\n"},
                         TCase{true, "Failed to connect to bus: No such file or directory\n"}}) {
    SCOPED_TRACE(c.StdErr);
    FRunner.FStarts = c.Starts;
    FRunner.FExitCode = 1;
    FRunner.FStdErr = c.StdErr;
    std::string error;
    EXPECT_FALSE(Manager().StartBackupService(error));
    EXPECT_EQ(error, kServiceManagerMissingText);
    EXPECT_FALSE(Manager().StopBackupService(error));
    EXPECT_EQ(error, kServiceManagerMissingText);
    // Preset to running so the case sees the query overwrite it with unknown.
    TBackupServiceState state = TBackupServiceState::bssRunning;
    EXPECT_FALSE(Manager().QueryBackupServiceState(state, error));
    EXPECT_EQ(state, TBackupServiceState::bssUnknown);
    EXPECT_EQ(error, kServiceManagerMissingText);
  }
}

TEST_F(ServiceManager, QueryMapsSystemdStates) {
  struct Case {
    const char* show;
    bool ok;
    TBackupServiceState state;
    const char* text;
  };
  // LoadState not-found means not installed; otherwise ActiveState decides: inactive and failed
  // are stopped, activating and deactivating pending, active running, and anything else unknown
  // yet still a successful query. Empty output makes the query fail.
  const std::array kCases{
      Case{"LoadState=not-found\nActiveState=inactive\nSubState=dead\n", true,
           TBackupServiceState::bssNotInstalled, "Kurulu değil"},
      Case{"LoadState=loaded\nActiveState=inactive\nSubState=dead\n", true,
           TBackupServiceState::bssStopped, "Durduruldu"},
      Case{"LoadState=loaded\nActiveState=failed\nSubState=failed\n", true,
           TBackupServiceState::bssStopped, "Durduruldu"},
      Case{"LoadState=loaded\nActiveState=activating\nSubState=auto-restart\n", true,
           TBackupServiceState::bssStartPending, "Başlatılıyor"},
      Case{"LoadState=loaded\nActiveState=deactivating\nSubState=stop-sigterm\n", true,
           TBackupServiceState::bssStopPending, "Durduruluyor"},
      Case{"LoadState=loaded\nActiveState=active\nSubState=running\n", true,
           TBackupServiceState::bssRunning, "Çalışıyor"},
      Case{"LoadState=loaded\nActiveState=reloading\nSubState=reload\n", true,
           TBackupServiceState::bssUnknown, "Bilinmiyor"},
      Case{"", false, TBackupServiceState::bssUnknown, "Servis durumu okunamadi."},
  };
  for (const Case& c : kCases) {
    FRunner.FStdOut = c.show;
    TBackupServiceState state = TBackupServiceState::bssRunning;
    std::string text;
    EXPECT_EQ(Manager().QueryBackupServiceState(state, text), c.ok) << c.show;
    EXPECT_EQ(state, c.state) << c.show;
    EXPECT_EQ(text, c.text) << c.show;
  }
  // Every query issues the same show call asking for the three properties.
  EXPECT_EQ(FRunner.Calls().back(),
            "/usr/bin/systemctl show BrevantoBackupService.service "
            "--property=LoadState,ActiveState,SubState");
}

TEST_F(ServiceManager, CommandLine) {
  CreateServiceProgram();
  struct Case {
    std::vector<std::string> parameters;
    bool handled;
    int exitCode;
    const char* message;
    const char* call;  // the systemctl verb expected, "" for none
  };
  // Option name and value both match without regard to case, the value is trimmed, the option may
  // follow other arguments, a missing or blank value leaves the line unhandled, an unknown verb is
  // handled with exit code 1, and with the option given twice the first one wins.
  const std::vector<Case> kCases{
      {{"--service-op", "START"}, true, 0, "Servis islemi tamamlandi.", "start"},
      {{"-x", "--SERVICE-OP", " stop "}, true, 0, "Servis islemi tamamlandi.", "stop"},
      {{"--service-op"}, false, 0, "", ""},
      {{}, false, 0, "", ""},
      {{"--service-op", "  "}, false, 0, "", ""},
      {{"--service-op", "pause"}, true, 1, "Bilinmeyen servis islemi: pause", ""},
      {{"--service-op", "start", "--service-op", "stop"},
       true,
       0,
       "Servis islemi tamamlandi.",
       "start"},
  };
  for (const Case& c : kCases) {
    FRunner.FRequests.clear();
    TServiceManager manager = Manager();
    const TServiceCommandResult result = HandleServiceCommandLine(c.parameters, manager);
    const std::string label = c.parameters.empty() ? "(none)" : c.parameters.back();
    EXPECT_EQ(result.Handled, c.handled) << label;
    EXPECT_EQ(result.ExitCode, c.exitCode) << label;
    EXPECT_EQ(result.Message, c.message) << label;
    if (std::string(c.call).empty()) {
      EXPECT_TRUE(FRunner.FRequests.empty()) << label;
    } else {
      ASSERT_EQ(FRunner.FRequests.size(), 1u) << label;
      // The first argument of the single systemctl call is the verb.
      EXPECT_EQ(FRunner.FRequests[0].Arguments.at(0), c.call) << label;
    }
  }
}

TEST_F(ServiceManager, AFailedOperationShowsItsTextAndEndsWithOne) {
  TServiceManager manager = Manager();
  // Uninstall without a unit fails; the dispatcher reports it as handled and unsuccessful, with
  // exit code 1 and the manager's own error text.
  const TServiceCommandResult result =
      HandleServiceCommandLine({"--service-op", "uninstall"}, manager);
  EXPECT_TRUE(result.Handled);
  EXPECT_FALSE(result.Success);
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_EQ(result.Message, "Servis kurulu degil: BrevantoBackupService.service");
}

}  // namespace
}  // namespace brevanto
