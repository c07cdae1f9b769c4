#pragma once

// Starts an outside program (backup scripts, the archiver, the report mail script, service
// control) and waits for it with a bound.
//
// The program gets an argument vector, never a shell command line, so no argument is ever
// interpreted. The child inherits no descriptor of ours (standard input is empty, standard output
// and error go to the files named in the request or are discarded) and starts in a process group
// of its own, so a stop reaches everything it started.
//
// POSIX: posix_spawn; on expiry or stop SIGTERM to the group, SIGKILL to the group after the
// grace period. Windows: CreateProcessW without a window, arguments quoted by the documented
// rules of CommandLineToArgvW (common/CommandLine.h), the child in a job object that is
// terminated on expiry or stop (there is no polite stop for a windowless program, so KillGrace
// does not apply there).
//
// Whatever the program leaves running in its group (its job on Windows) when it ends is stopped
// the same way, so nothing it started keeps writing to the output files after Run returns.
//
// Failure to start (program missing, not executable, an output file that cannot be created, a
// working folder that does not exist) is reported in the result, never raised.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brevanto {

struct TProcessRequest final {
  // Absolute, or a bare name looked up on our PATH; a relative path is taken from our working
  // folder, not the child's.
  std::filesystem::path Program;
  std::vector<std::string> Arguments;  // without the program itself; UTF-8
  // Added to (or replacing same-named entries of) our environment; secrets go here, never into
  // Arguments, where every local user can read them from the process table.
  std::map<std::string, std::string> Environment;
  std::filesystem::path WorkingDirectory;  // empty: ours
  std::filesystem::path StdOutFile;        // empty: discarded; else created (0600) or truncated
  std::filesystem::path StdErrFile;        // empty: discarded; may equal StdOutFile
  // No bound when empty. On expiry the group is stopped and TimedOut is set.
  std::optional<std::chrono::milliseconds> Timeout;
  // Between the polite stop and the hard one.
  std::chrono::milliseconds KillGrace{5000};
  // Polled while waiting (every 100 ms at most); true stops the child like an expiry would.
  const std::atomic<bool>* StopRequested = nullptr;
};

struct TProcessResult final {
  bool Started = false;  // false: the program could not be started; see Error
  // The child's exit code; -1 when it died from a signal or was stopped (TimedOut, Stopped),
  // whatever it returned on its way out.
  int ExitCode = -1;
  bool TimedOut = false;  // stopped because the bound passed
  bool Stopped = false;   // stopped because StopRequested became true
  std::string Error;      // why it could not be started (OS text), empty otherwise
};

// The seam: objects that start programs take one of these in their constructor.
class IProcessRunner {
 public:
  virtual ~IProcessRunner() = default;
  [[nodiscard]] virtual TProcessResult Run(const TProcessRequest& request) = 0;
};

// The real one for this OS.
class TProcessRunner final : public IProcessRunner {
 public:
  [[nodiscard]] TProcessResult Run(const TProcessRequest& request) override;
};

// Process-wide default for constructors whose caller passes nothing.
[[nodiscard]] IProcessRunner& DefaultProcessRunner();

}  // namespace brevanto
