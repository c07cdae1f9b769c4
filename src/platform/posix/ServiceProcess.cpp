#include "platform/ServiceProcess.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <exception>
#include <thread>

namespace brevanto {
namespace {

// SIGUSR2 only ends the watcher when the body has finished; sent by ourselves.
constexpr int kWatcherQuit = SIGUSR2;

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, kWatcherQuit);
  return set;
}

}  // namespace

int RunServiceProcess(IServiceBody& body) noexcept {
  // Blocked here, before any thread of ours starts, so every later thread inherits the mask and
  // only the watcher's sigwait receives the signals.
  const sigset_t watched = WatchedSignals();
  sigset_t previous;
  if (pthread_sigmask(SIG_BLOCK, &watched, &previous) != 0) return 1;

  std::atomic<bool> finished{false};
  int exitCode = 0;
  try {
    std::thread watcher([&body, &finished, watched] {
      for (;;) {
        int signal = 0;
        if (sigwait(&watched, &signal) != 0) continue;
        if (signal == kWatcherQuit) {
          if (finished.load()) return;
          continue;
        }
        body.RequestStop();
      }
    });
    try {
      body.ServiceStart();
      body.ServiceExecute();
      body.ServiceStop();
    } catch (const std::exception&) {
      exitCode = 1;
    } catch (...) {
      exitCode = 1;
    }
    finished.store(true);
    pthread_kill(watcher.native_handle(), kWatcherQuit);
    watcher.join();
  } catch (...) {
    exitCode = 1;  // the watcher thread could not be started
  }
  // A stop signal that arrived after the watcher ended stays pending; drop it with the mask
  // restored to what it was, so it does not kill a caller that goes on.
  struct timespec none {};
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, kWatcherQuit);
  while (sigtimedwait(&stop, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return exitCode;
}

}  // namespace brevanto
