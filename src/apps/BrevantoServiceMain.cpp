// The service program: runs the service host until the service manager stops it.

#include <cstdio>
#include <exception>
#include <string>

#include "common/Http.h"
#include "platform/Environment.h"
#include "platform/FileCreationMask.h"
#include "platform/ServiceProcess.h"
#include "unattended/uBackupPlanRunner.h"
#include "unattended/uBackupServiceMain.h"
#include "unattended/uServiceUpdater.h"

namespace brevanto {
namespace {

// The stored plan by ID through the plan runner, without a progress handler. A stop waits for the
// plan in hand to finish (the service host stops between plans).
class TServicePlanRunner final : public IPlanRunner {
 public:
  bool RunBackupPlanById(const std::string& id, std::string& message) override {
    return TBackupPlanRunner().RunBackupPlanById(id, message);
  }
};

}  // namespace
}  // namespace brevanto

int main() {
  try {
    // Files we create are shared with the desktop program's account through the group.
    brevanto::UseSharedFileCreationMask();
    brevanto::HttpGlobalInit();
    brevanto::TServicePlanRunner runner;
    brevanto::TServiceAppUpdater updater(brevanto::GetProgramFilePath());
    brevanto::TBrevantoBackupService service(runner, updater);
    return brevanto::RunServiceProcess(service);
  } catch (const std::exception& e) {
    // Before the log exists (the configuration folder could not be resolved).
    std::fprintf(stderr, "BrevantoService: %s\n", e.what());
    return 1;
  }
}
