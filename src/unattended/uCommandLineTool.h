#pragma once

// brevanto-cli: the programs' operations for a server without a display. The program's main()
// only hands its arguments and streams here, so every command is tested in-process.
//
// Exit codes: 0 done; 1 the operation failed (a failed run, a refused sign-in, the directory or
// the service manager unreachable); 2 wrong use (unknown command or option, an invalid value,
// an unknown plan). With --json the result goes to standard output as one JSON object and the
// messages go nowhere else; the run's progress line always goes to standard error.
//
// A password is read from standard input, never from the argument vector (which other users of
// the machine can read); at a terminal after a prompt, with the echo off.

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "directory/uDirectoryContext.h"
#include "platform/ServiceControl.h"
#include "unattended/uBackupPlanRunner.h"

namespace brevanto {

inline constexpr int kCliExitOk = 0;
inline constexpr int kCliExitFailed = 1;
inline constexpr int kCliExitUsage = 2;

struct TCommandLineToolOptions final {
  // nullptr: TDirectoryContext::Default().
  TDirectoryContext* FContext = nullptr;
  // Engine, mailer and clock of "run"; its FContext is set to the above when empty.
  TPlanRunnerOptions FRunner;
  // Service control of "service" and "status"; empty FServiceProgramDir: the running program's
  // folder.
  TServiceControlSettings FServiceControl;
  std::filesystem::path FServiceProgramDir;
  // Times of the progress line; nullptr: SystemClock().
  IClock* FClock = nullptr;
  // Standard input is a person at a terminal: sign-in asks for the password on standard error
  // and keeps the terminal from showing it. Off: the password is the first line of the input.
  bool FInteractiveInput = false;
};

// Runs one command line (without the program name); returns the exit code.
int RunCommandLineTool(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                       std::ostream& err, TCommandLineToolOptions options = {});

// "\r%3d%%  %.1f MB/s  kalan hh:mm:ss" of an upload with `sent` of `total` bytes held by the
// server; the rate is measuredBytes over measuredSeconds, and the rate and the time left are "-"
// until a second was measured and something was sent in it.
[[nodiscard]] std::string FormatProgressLine(long long sent, long long total,
                                             long long measuredBytes, double measuredSeconds);

// The progress lines of one run. The rate is measured from the first report of a transfer, so
// the time the backup took before the upload does not count as a slow upload; a report with
// another total or fewer bytes is a new transfer and starts the measure again.
class TProgressMeter final {
 public:
  [[nodiscard]] std::string Line(long long sent, long long total,
                                 std::chrono::system_clock::time_point now);

 private:
  bool FStarted = false;
  long long FTotal = 0;
  long long FLastSent = 0;
  long long FBaseSent = 0;
  std::chrono::system_clock::time_point FBaseAt;
};

}  // namespace brevanto
