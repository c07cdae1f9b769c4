// The service program: runs the service host until the service manager stops it.

#include <cstdio>
#include <exception>
#include <string>

#include "common/Errors.h"
#include "common/Http.h"
#include "platform/Environment.h"
#include "platform/FileCreationMask.h"
#include "platform/ServiceProcess.h"
#include "unattended/uBackupServiceMain.h"
#include "unattended/uServiceUpdater.h"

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


}  // namespace
}  // namespace brevanto

int main() {
  try {
    // Files we create are shared with the desktop program's account through the group.
    brevanto::UseSharedFileCreationMask();
    brevanto::HttpGlobalInit();
    brevanto::TPlanRunnerNotWired runner;
    brevanto::TServiceAppUpdater updater(brevanto::GetProgramFilePath());
    brevanto::TBrevantoBackupService service(runner, updater);
    return brevanto::RunServiceProcess(service);
  } catch (const std::exception& e) {
    // Before the log exists (the configuration folder could not be resolved).
    std::fprintf(stderr, "BrevantoService: %s\n", e.what());
    return 1;
  }
}
