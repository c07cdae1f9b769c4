// The service's daily self-update over uAppUpdater, against the emulated directory and its
// release files, on two builds of a helper program that differ only in their version.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/Files.h"
#include "directory/DirectoryTestSupport.h"
#include "directory/uAppUpdater.h"
#include "foundation/uLogger.h"
#include "support/LogSupport.h"
#include "unattended/ServiceHostFakes.h"
#include "unattended/uServiceUpdater.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

// The version texts the two helper builds report. GetAppVersion and GetFileVersionText are
// compared against them, so they must match what the builds carry.
constexpr const char* kOldVersion = "1.4.0.2";
constexpr const char* kNewVersion = "1.5.0.7";

// Records the systemctl calls of the restart.
class TRestartRecorder final : public IProcessRunner {
 public:
  // Joins the program path and each argument with single spaces, so a restart is checked as one
  // string such as "/usr/bin/systemctl restart --no-block BrevantoBackupService.service". It
  // always reports a started process with exit code 0, so the restart path sees success and
  // nothing is run.
  TProcessResult Run(const TProcessRequest& request) override {
    std::string call = request.Program.string();
    for (const std::string& argument : request.Arguments) call += " " + argument;
    FCalls.push_back(call);
    TProcessResult result;
    result.Started = true;
    result.ExitCode = 0;
    return result;
  }
  // Holds one entry per Run call, in call order. Tests compare it whole or count it to prove a
  // single restart.
  std::vector<std::string> FCalls;
};

class ServiceUpdater : public testing::TDirectoryTest {
 protected:
  // Each case starts from the old build copied to the service path in a fresh bin folder, with the
  // new build's bytes kept for publishing. The manager gets the recorder as its runner, so no real
  // systemctl is reached. FManager must exist before FUpdater, which is given its raw pointer.
  ServiceUpdater() {
    // A log of its own for each case, also when all cases run in one process.
    testing::InitTestLogger(FDir.Path());
    fs::create_directories(FBin);
    fs::copy_file(UPDATE_HELPER_OLD, FService);
    FNewBytes = ReadFileBytes(UPDATE_HELPER_NEW);
    TServiceControlSettings settings;
    settings.SystemctlPath = "/usr/bin/systemctl";
    settings.Runner = &FRestarts;
    FManager = std::make_unique<TServiceManager>(FBin, settings);
    FUpdater = std::make_unique<TServiceAppUpdater>(FService, Ctx(), FManager.get());
  }
  // Closes the per-case log opened in the constructor, so the next case can open its own.
  ~ServiceUpdater() override { ShutdownLogger(); }

  void Announce(const std::string& extra) {
    FCloud.WriteNode("AppUpdate",
                     R"({"Version": ")" + std::string(kNewVersion) + "\"" + extra + "}");
  }
  // Rereads the whole log file, so each call sees everything logged so far in this case.
  [[nodiscard]] std::string Log() const { return testing::ReadTextFile(FDir / "log.txt"); }

  // Initialized after the base class, so FDir already names the case folder.
  fs::path FBin = FDir / "bin";
  fs::path FService = FBin / "BrevantoService";
  std::string FNewBytes;
  TRestartRecorder FRestarts;
  std::unique_ptr<TServiceManager> FManager;
  std::unique_ptr<TServiceAppUpdater> FUpdater;
};

TEST_F(ServiceUpdater, VersionOfTheProgramFileAndCleanup) {
  EXPECT_EQ(FUpdater->GetAppVersion(), kOldVersion);
  testing::WriteTextFile(FBin / "BrevantoService.old", "x");
  FUpdater->CleanupOldFiles();
  EXPECT_FALSE(fs::exists(FBin / "BrevantoService.old"));
  EXPECT_TRUE(fs::exists(FService));
  TServiceAppUpdater missing(FBin / "yok", Ctx());
  EXPECT_EQ(missing.GetAppVersion(), "0.0.0.0");
}

// With no AppUpdate node the check logs a warning and returns false. The second announcement
// carries a service release, yet the logged message shows the update as disabled and the service
// file keeps the old version.
TEST_F(ServiceUpdater, NoDescriptorOrDisabledReplacesNothing) {
  EXPECT_FALSE(FUpdater->UpdatePrograms());
  EXPECT_NE(Log().find("[WARN ] Guncelleme kontrolu yapilamadi: "), std::string::npos) << Log();
  Announce(R"(, "ServisUrl": ")" + FCloud.PublishRelease("svc", FNewBytes) +
           R"(", "Aktif": "hayir")");
  EXPECT_FALSE(FUpdater->UpdatePrograms());
  EXPECT_NE(Log().find("[INFO ] Uzaktan guncelleme devre disi (Enabled=false)."),
            std::string::npos);
  EXPECT_EQ(GetFileVersionText(FService), kOldVersion);
}

TEST_F(ServiceUpdater, BothProgramsAreReplacedAndTheServiceRestarts) {
  // Places the desktop program beside the service first. Without it the control release is not
  // installed, as the case below shows.
  fs::copy_file(UPDATE_HELPER_OLD, FBin / "Brevanto");
  Announce(R"(, "ControlUrl": ")" + FCloud.PublishRelease("ctl", FNewBytes) +
           R"(", "ServiceUrl": ")" + FCloud.PublishRelease("svc", FNewBytes) + "\"");
  ASSERT_TRUE(FUpdater->UpdatePrograms()) << Log();
  EXPECT_EQ(GetFileVersionText(FService), kNewVersion);
  EXPECT_EQ(GetFileVersionText(FBin / "Brevanto"), kNewVersion);
  const std::string log = Log();
  EXPECT_NE(log.find("[INFO ] Kontrol uygulamasi 1.5.0.7 surumune guncellendi."), std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO ] Servis 1.5.0.7 surumune guncellendi, yeniden baslatiliyor."),
            std::string::npos)
      << log;
  std::string error;
  ASSERT_TRUE(FUpdater->StartServiceRestart(error)) << error;
  EXPECT_EQ(FRestarts.FCalls, (std::vector<std::string>{"/usr/bin/systemctl restart --no-block "
                                                        "BrevantoBackupService.service"}));
  // The same release again: nothing newer.
  EXPECT_FALSE(FUpdater->UpdatePrograms());
}

// With only a ControlUrl and no desktop program beside the service, nothing is created and
// UpdatePrograms returns false.
TEST_F(ServiceUpdater, NoDesktopProgramBesideTheServiceIsNotInstalledByTheUpdate) {
  Announce(R"(, "ControlUrl": ")" + FCloud.PublishRelease("ctl", FNewBytes) + "\"");
  EXPECT_FALSE(FUpdater->UpdatePrograms());
  EXPECT_FALSE(fs::exists(FBin / "Brevanto"));
  EXPECT_EQ(GetFileVersionText(FService), kOldVersion);
}

// Runs two host cycles on the same fake clock. Only one restart call is recorded, so the update
// ran once that day. The second of the two directory reports carries the status the host sends
// while updating.
TEST_F(ServiceUpdater, TheHostSendsUpdatingAndRestartsOncePerDay) {
  Announce(R"(, "ServiceUrl": ")" + FCloud.PublishRelease("svc", FNewBytes) + "\"");
  testing::TFakePlanSource plans;
  testing::TFakeRunner runner(plans, FClock);
  testing::TFakeDirectory directory;
  testing::TFakeServiceSleeper sleeper(FClock);
  TServiceHostOptions options;
  options.ConfigDir = FDir.Path();
  options.Clock = &FClock;
  options.Sleeper = &sleeper;
  options.Plans = &plans;
  options.Directory = &directory;
  TBrevantoBackupService host(runner, *FUpdater, options);
  host.ServiceStart();
  host.RunCycle();
  host.RunCycle();
  ASSERT_EQ(directory.FReports.size(), 2u);
  EXPECT_EQ(directory.FReports[1].Status, "Guncelleniyor");
  EXPECT_EQ(FRestarts.FCalls.size(), 1u) << "checked once today";
  EXPECT_EQ(GetFileVersionText(FService), kNewVersion);
}

}  // namespace
}  // namespace brevanto
