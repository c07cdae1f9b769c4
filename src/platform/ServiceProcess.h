#pragma once

// Runs the service program's host object under this OS's service machinery.
//
// POSIX (under systemd, or by hand in a terminal): in the foreground. SIGTERM and SIGINT are
// taken by a watcher thread (never inside a signal handler), which calls RequestStop; the body's
// own thread runs ServiceStart, ServiceExecute and ServiceStop.
//
// Windows: the service dispatcher runs the body on the service thread, reports start-pending,
// running, stop-pending and stopped, and turns the stop and shutdown controls into RequestStop.
// Started from a console instead of by the service control manager, it runs in the foreground
// with Ctrl+C and closing the console as the stop.

#include <string_view>

namespace brevanto {

class IServiceBody {
 public:
  virtual ~IServiceBody() = default;
  [[nodiscard]] virtual std::string_view Name() const = 0;
  virtual void ServiceStart() = 0;
  // Returns once RequestStop was called and the work in hand is done.
  virtual void ServiceExecute() = 0;
  virtual void ServiceStop() = 0;
  // Any thread, any time, more than once; must not block.
  virtual void RequestStop() noexcept = 0;
};

// Exit code for the program: 0 after a normal stop, 1 when the body raised or the OS machinery
// could not be set up.
[[nodiscard]] int RunServiceProcess(IServiceBody& body) noexcept;

}  // namespace brevanto
