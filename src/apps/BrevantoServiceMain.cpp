// The service program: runs the service host until the service manager stops it.

#include <cstdio>
#include <exception>
#include <string>

#include "common/Errors.h"
#include "platform/Environment.h"
#include "platform/ServiceProcess.h"
#include "unattended/uBackupServiceMain.h"

// The self-update joins as soon as its unit is in the tree.
#if __has_include("directory/uAppUpdater.h")
#include "unattended/uServiceUpdater.h"
#define BREVANTO_SERVICE_UPDATER 1
#endif

namespace brevanto {
namespace {

// The plan runner is not part of this build yet. A due plan is refused loudly (an ERROR line,
// and the plan waits for its next due time) rather than reported as run.
class TPlanRunnerNotWired final : public IPlanRunner {
 public:
  bool RunBackupPlanById(const std::string& id, std::string&) override {
    throw EBrevantoError("Plan calistirici bu derlemede bagli degil; plan calistirilmadi: " + id);
  }
};

#ifndef BREVANTO_SERVICE_UPDATER
// The self-update is not part of this build yet: no version, no check, nothing replaced.
class TUpdaterNotWired final : public IServiceUpdater {
 public:
  std::string GetAppVersion() override { return "0.0.0.0"; }
  void CleanupOldFiles() override {}
  bool ShouldCheckForUpdate() override { return false; }
  void MarkUpdateChecked() override {}
  bool UpdatePrograms() override { return false; }
  bool StartServiceRestart(std::string& error) override {
    error = "Guncelleme bu derlemede bagli degil.";
    return false;
  }
};
#endif

}  // namespace
}  // namespace brevanto

int main() {
  try {
    brevanto::TPlanRunnerNotWired runner;
#ifdef BREVANTO_SERVICE_UPDATER
    brevanto::TServiceAppUpdater updater(brevanto::GetProgramFilePath());
#else
    brevanto::TUpdaterNotWired updater;
#endif
    brevanto::TBrevantoBackupService service(runner, updater);
    return brevanto::RunServiceProcess(service);
  } catch (const std::exception& e) {
    // Before the log exists (the configuration folder could not be resolved).
    std::fprintf(stderr, "BrevantoService: %s\n", e.what());
    return 1;
  }
}
