#pragma once

// A restart of a service that begins only once its stop has completed.
//
// The service cannot wait for its own stop, so after a self-update a helper process does it:
// ask for the stop, wait until the service manager reports the stopped state, then start it
// again (now from the replaced program file). A start sent while the old process is still
// stopping would be refused, and the new version would wait for the next boot.
//
// The steps are a seam, so the waiting rule is tested without a service manager.

#include <chrono>
#include <string>
#include <string_view>

#include "common/Clock.h"
#include "platform/ServiceControl.h"

namespace brevanto {

// How often the helper looks at the state, and how long it waits for the stop at most: as long
// as the service manager lets a stop take (a running plan finishes first).
inline constexpr std::chrono::milliseconds kServiceRestartPoll{1000};
inline constexpr std::chrono::milliseconds kServiceRestartMaxWait =
    std::chrono::hours(3) + std::chrono::minutes(5);

// The service program's argument that makes it this helper: "--restart-service NAME".
inline constexpr std::string_view kRestartServiceArgument = "--restart-service";

class IServiceRestartSteps {
 public:
  virtual ~IServiceRestartSteps() = default;
  [[nodiscard]] virtual bool Query(TServiceRunState& state, std::string& error) = 0;
  [[nodiscard]] virtual bool RequestStop(std::string& error) = 0;
  [[nodiscard]] virtual bool Start(std::string& error) = 0;
};

// The steps on this OS's service manager for one service.
class TServiceControlSteps final : public IServiceRestartSteps {
 public:
  TServiceControlSteps(TServiceControl& control, std::string name)
      : FControl(control), FName(std::move(name)) {}
  [[nodiscard]] bool Query(TServiceRunState& state, std::string& error) override {
    return FControl.Query(FName, state, error);
  }
  [[nodiscard]] bool RequestStop(std::string& error) override {
    return FControl.Stop(FName, error);
  }
  [[nodiscard]] bool Start(std::string& error) override { return FControl.Start(FName, error); }

 private:
  TServiceControl& FControl;
  std::string FName;
};

// Asks for the stop unless the service is stopped or stopping, waits (polling through the
// sleeper) until it is stopped, then starts it. False with a text when a step failed or the
// stop did not complete within maxWait; the service is never started before it has stopped.
[[nodiscard]] bool RestartAfterStop(IServiceRestartSteps& steps, ISleeper& sleeper,
                                    std::chrono::milliseconds poll,
                                    std::chrono::milliseconds maxWait, std::string& error);

// The helper process: RestartAfterStop on this OS's service manager with the real sleeper and
// the constants above. Exit code 0 when the service was started again, 1 otherwise.
[[nodiscard]] int RunServiceRestartHelper(std::string_view name) noexcept;

}  // namespace brevanto
