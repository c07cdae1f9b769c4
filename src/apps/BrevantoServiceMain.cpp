// The service program: runs the service host until the service manager stops it.

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/Clock.h"
#include "common/Http.h"
#include "platform/Environment.h"
#include "platform/FileCreationMask.h"
#include "platform/ServiceProcess.h"
#include "platform/ServiceRestart.h"
#include "unattended/uBackupPlanRunner.h"
#include "unattended/uBackupServiceMain.h"
#include "unattended/uServiceUpdater.h"

namespace brevanto {
namespace {

// The stored plan by ID through the plan runner, without a progress handler. A stop waits for the
// plan in hand to finish (the service host stops between plans).
class TServicePlanRunner final : public IPlanRunner {
 public:
  explicit TServicePlanRunner(IClock& clock) : FClock(clock) {}
  bool RunBackupPlanById(const std::string& id, std::string& message) override {
    TPlanRunnerOptions options;
    options.FClock = &FClock;
    return TBackupPlanRunner(std::move(options)).RunBackupPlanById(id, message);
  }

 private:
  IClock& FClock;
};

}  // namespace
}  // namespace brevanto

int main(int argc, char** argv) {
  // The helper that restarts the service after a self-update, once its stop has completed.
  if (argc == 3 && std::string_view(argv[1]) == brevanto::kRestartServiceArgument) {
    return brevanto::RunServiceRestartHelper(argv[2]);
  }
  try {
    // Files we create are shared with the desktop program's account through the group.
    brevanto::UseSharedFileCreationMask();
    brevanto::HttpGlobalInit();
    // Tests set the start of the clock; a real start has the system clock.
    const std::unique_ptr<brevanto::IClock> testClock = brevanto::MakeServiceClock(
        brevanto::GetEnvironmentValue(std::string(brevanto::kServiceClockStartVariable)));
    brevanto::IClock& clock = testClock ? *testClock : brevanto::SystemClock();
    brevanto::TServicePlanRunner runner(clock);
    brevanto::TServiceAppUpdater updater(brevanto::GetProgramFilePath());
    brevanto::TServiceHostOptions options;
    options.Clock = &clock;
    brevanto::TBrevantoBackupService service(runner, updater, options);
    return brevanto::RunServiceProcess(service);
  } catch (const std::exception& e) {
    // Before the log exists (the configuration folder could not be resolved).
    std::fprintf(stderr, "BrevantoService: %s\n", e.what());
    return 1;
  }
}
