/*
 * Restarts a service only after its stop has completed, using just the query, stop and start steps
 * of IServiceRestartSteps. RestartAfterStop asks for a stop when needed, polls through the sleeper
 * until the state is Stopped, then starts. RunServiceRestartHelper runs it on this OS's service
 * control and returns an exit code.
 */
#include "platform/ServiceRestart.h"

#include <exception>

namespace brevanto {

bool RestartAfterStop(IServiceRestartSteps& steps, ISleeper& sleeper,
                      std::chrono::milliseconds poll, std::chrono::milliseconds maxWait,
                      std::string& error) {
  error.clear();
  TServiceRunState state = TServiceRunState::Other;
  if (!steps.Query(state, error)) return false;
  if (state == TServiceRunState::NotInstalled) {
    error = "Servis kurulu degil.";
    return false;
  }
  // Stopped or StopPending services get no stop request, only the wait below.
  if (state != TServiceRunState::Stopped && state != TServiceRunState::StopPending) {
    if (!steps.RequestStop(error)) {
      // It may have stopped on its own meanwhile: the state decides.
      std::string queryError;
      if (!steps.Query(state, queryError) ||
          (state != TServiceRunState::Stopped && state != TServiceRunState::StopPending)) {
        return false;
      }
      error.clear();
    }
  }
  std::chrono::milliseconds waited{0};
  for (;;) {
    if (!steps.Query(state, error)) return false;
    if (state == TServiceRunState::Stopped) break;
    if (state == TServiceRunState::NotInstalled) {
      error = "Servis kurulu degil.";
      return false;
    }
    // With the helper's 1 s poll and 3 h 5 min limit, this gives up after 11,100 sleeps without a
    // Stopped state.
    if (waited >= maxWait) {
      error = "Servis durdurulamadi; yeniden baslatilmadi.";
      return false;
    }
    sleeper.Sleep(poll);
    waited += poll;
  }
  return steps.Start(error);
}

int RunServiceRestartHelper(std::string_view name) noexcept {
  try {
    TServiceControl control;
    TServiceControlSteps steps(control, std::string(name));
    // The error text is dropped; only the exit code tells the outcome.
    std::string error;
    return RestartAfterStop(steps, RealSleeper(), kServiceRestartPoll, kServiceRestartMaxWait,
                            error)
               ? 0
               : 1;
  } catch (const std::exception&) {
    return 1;
  }
}

}  // namespace brevanto
