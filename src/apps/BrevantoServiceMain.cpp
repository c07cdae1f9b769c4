// The service program: runs the service host until the service manager stops it.

#include <cstdio>
#include <exception>
#include <string>

#include "common/Errors.h"
#include "platform/ServiceProcess.h"
#include "unattended/uBackupServiceMain.h"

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

}  // namespace
}  // namespace brevanto

int main() {
  try {
    brevanto::TPlanRunnerNotWired runner;
    brevanto::TUpdaterNotWired updater;
    brevanto::TBrevantoBackupService service(runner, updater);
    return brevanto::RunServiceProcess(service);
  } catch (const std::exception& e) {
    // Before the log exists (the configuration folder could not be resolved).
    std::fprintf(stderr, "BrevantoService: %s\n", e.what());
    return 1;
  }
}
