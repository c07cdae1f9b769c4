#include "platform/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Upper bound between two looks at the stop flag; the header promises 100 ms.
constexpr auto kPollInterval = 50ms;

[[nodiscard]] std::string ErrorText(int code) {
  return std::system_category().message(code);
}

class TFd final {
 public:
  TFd() = default;
  explicit TFd(int fd) : FFd(fd) {}
  ~TFd() { Reset(); }
  TFd(TFd&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
  TFd& operator=(TFd&& other) noexcept {
    if (this != &other) {
      Reset();
      FFd = std::exchange(other.FFd, -1);
    }
    return *this;
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;

  [[nodiscard]] int Get() const { return FFd; }
  [[nodiscard]] bool Valid() const { return FFd >= 0; }
  void Reset() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  int FFd = -1;
};

class TFileActions final {
 public:
  TFileActions() { FError = posix_spawn_file_actions_init(&FActions); }
  ~TFileActions() {
    if (FError == 0) posix_spawn_file_actions_destroy(&FActions);
  }
  TFileActions(const TFileActions&) = delete;
  TFileActions& operator=(const TFileActions&) = delete;
  [[nodiscard]] int InitError() const { return FError; }
  [[nodiscard]] posix_spawn_file_actions_t* Get() { return &FActions; }

 private:
  posix_spawn_file_actions_t FActions{};
  int FError = 0;
};

class TSpawnAttributes final {
 public:
  TSpawnAttributes() { FError = posix_spawnattr_init(&FAttributes); }
  ~TSpawnAttributes() {
    if (FError == 0) posix_spawnattr_destroy(&FAttributes);
  }
  TSpawnAttributes(const TSpawnAttributes&) = delete;
  TSpawnAttributes& operator=(const TSpawnAttributes&) = delete;
  [[nodiscard]] int InitError() const { return FError; }
  [[nodiscard]] posix_spawnattr_t* Get() { return &FAttributes; }

 private:
  posix_spawnattr_t FAttributes{};
  int FError = 0;
};

// Output file for the child: created 0600 (it may hold what a script printed about a database),
// close-on-exec so no other child started meanwhile by another thread inherits it, and above 2
// so that moving it onto 1 or 2 in the child is a real move.
[[nodiscard]] TFd OpenOutputFile(const fs::path& path, std::string& error) {
  TFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.Valid()) {
    error = "cannot create '" + path.string() + "': " + ErrorText(errno);
    return {};
  }
  if (fd.Get() <= STDERR_FILENO) {
    TFd moved(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved.Valid()) {
      error = "cannot create '" + path.string() + "': " + ErrorText(errno);
      return {};
    }
    fd = std::move(moved);
  }
  return fd;
}

[[nodiscard]] bool SameFile(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

[[nodiscard]] bool HasNul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Ours, with the request's variables added or put in place of same-named ones (each name once).
[[nodiscard]] std::vector<std::string> BuildEnvironment(
    const std::map<std::string, std::string>& additions) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    if (!additions.contains(name)) entries.emplace_back(text);
  }
  for (const auto& [name, value] : additions) entries.push_back(name + "=" + value);
  return entries;
}

// Text of what is wrong with a request that cannot be handed to the system as it is; empty when
// nothing is.
[[nodiscard]] std::string CheckRequest(const TProcessRequest& request) {
  if (request.Program.empty()) return "no program given";
  if (HasNul(request.Program.native())) return "the program name holds a NUL character";
  for (const std::string& argument : request.Arguments)
    if (HasNul(argument)) return "an argument holds a NUL character";
  for (const auto& [name, value] : request.Environment) {
    if (name.empty() || name.find('=') != std::string::npos || HasNul(name))
      return "invalid environment variable name '" + name + "'";
    if (HasNul(value)) return "the value of environment variable '" + name + "' holds a NUL";
  }
  if (!request.WorkingDirectory.empty()) {
    std::error_code ec;
    if (!fs::is_directory(request.WorkingDirectory, ec))
      return "working folder '" + request.WorkingDirectory.string() + "' does not exist";
  }
  return {};
}

// Follows one child: whether it has ended, and its status once reaped. A pidfd wakes the wait the
// moment the child ends; where the kernel has none, the waits start short and grow to the poll
// interval, so quick programs are not held up either.
class TChild final {
 public:
  explicit TChild(pid_t pid) : FPid(pid) {
#ifdef SYS_pidfd_open
    FPidFd = TFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
  }

  [[nodiscard]] pid_t Pid() const {
    return FPid;
  }
  [[nodiscard]] bool Reaped() const {
    return FReaped;
  }
  [[nodiscard]] int Status() const {
    return FStatus;
  }

  // True once the child has ended (and been reaped).
  bool TryReap() {
    if (FReaped) return true;
    int status = 0;
    pid_t result = 0;
    do {
      result = ::waitpid(FPid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == FPid) {
      FReaped = true;
      FStatus = status;
    } else if (result < 0) {
      // ECHILD: someone set SIGCHLD to be ignored and the system reaped it; the status is lost.
      FReaped = true;
      FStatus = -1;
    }
    return FReaped;
  }

  void ReapBlocking() {
    while (!FReaped) {
      int status = 0;
      const pid_t result = ::waitpid(FPid, &status, 0);
      if (result == FPid) {
        FReaped = true;
        FStatus = status;
      } else if (result < 0 && errno != EINTR) {
        FReaped = true;
        FStatus = -1;
      }
    }
  }

  // Waits at most `slice` for the child to end (it may return earlier either way).
  void Pause(std::chrono::milliseconds slice) {
    slice = std::clamp<std::chrono::milliseconds>(slice, 1ms, kPollInterval);
    // Once reaped, the pidfd stays readable for good: only the sleep is left then.
    if (FPidFd.Valid() && !FReaped) {
      pollfd entry{FPidFd.Get(), POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(slice.count())) >= 0 || errno == EINTR) return;
      FPidFd.Reset();  // unusable: fall back to sleeping
    }
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(slice, FBackoff));
    FBackoff = std::min<std::chrono::milliseconds>(FBackoff * 2, kPollInterval);
  }

 private:
  pid_t FPid;
  TFd FPidFd;
  bool FReaped = false;
  int FStatus = -1;
  std::chrono::milliseconds FBackoff{1};
};

enum class EWaitEnd { Exited, Deadline, StopRequested };

[[nodiscard]] std::chrono::milliseconds Remaining(TClock::time_point until) {
  return std::chrono::ceil<std::chrono::milliseconds>(until - TClock::now());
}

EWaitEnd WaitForChild(TChild& child, std::optional<TClock::time_point> deadline,
                      const std::atomic<bool>* stop) {
  for (;;) {
    if (child.TryReap()) return EWaitEnd::Exited;
    if (stop != nullptr && stop->load()) return EWaitEnd::StopRequested;
    if (deadline && TClock::now() >= *deadline) return EWaitEnd::Deadline;
    child.Pause(deadline ? Remaining(*deadline) : kPollInterval);
  }
}

// Whether the group still has members we may signal. Until the child is reaped its zombie keeps
// the group (and its number) alive; afterwards the remaining members keep the number from being
// handed out again, so the group we test is still the child's.
[[nodiscard]] bool GroupAlive(pid_t group) {
  return ::kill(-group, 0) == 0;
}

// The polite stop, the grace period, then the hard one for whatever is left of the group: a
// grandchild that ignores SIGTERM or outlives the child dies too.
void StopGroup(TChild& child, std::chrono::milliseconds grace) {
  const pid_t group = child.Pid();
  ::kill(-group, SIGTERM);
  // A stopped process acts on SIGTERM only once continued.
  ::kill(-group, SIGCONT);
  const auto graceEnd = TClock::now() + std::max(grace, 0ms);
  if (WaitForChild(child, graceEnd, nullptr) == EWaitEnd::Exited) {
    while (GroupAlive(group) && TClock::now() < graceEnd) child.Pause(Remaining(graceEnd));
  }
  ::kill(-group, SIGKILL);
  child.ReapBlocking();
}

}  // namespace

TProcessResult TProcessRunner::Run(const TProcessRequest& request) {
  TProcessResult result;
  result.Error = CheckRequest(request);
  if (!result.Error.empty()) return result;

  // The working folder is entered before the program is looked up, so a relative program path is
  // made absolute against ours first. A bare name is looked up on our PATH.
  const bool bareName = !request.Program.has_parent_path();
  std::error_code ec;
  const fs::path program = bareName ? request.Program : fs::absolute(request.Program, ec);
  if (ec) {
    result.Error = "cannot start '" + request.Program.string() + "': " + ec.message();
    return result;
  }

  TFd out;
  TFd err;
  if (!request.StdOutFile.empty()) {
    out = OpenOutputFile(request.StdOutFile, result.Error);
    if (!out.Valid()) return result;
  }
  // The same file for both streams must be one open file: two would each write from offset 0
  // over the other's output.
  const bool errIsOut =
      !request.StdErrFile.empty() && out.Valid() &&
      request.StdErrFile.lexically_normal() == request.StdOutFile.lexically_normal();
  if (!request.StdErrFile.empty() && !errIsOut) {
    err = OpenOutputFile(request.StdErrFile, result.Error);
    if (!err.Valid()) return result;
    if (out.Valid() && SameFile(out.Get(), err.Get())) err.Reset();
  }
  const int errFd = err.Valid() ? err.Get() : (!request.StdErrFile.empty() ? out.Get() : -1);

  TFileActions actions;
  TSpawnAttributes attributes;
  if (actions.InitError() != 0 || attributes.InitError() != 0) {
    result.Error = "cannot prepare the start of '" + program.string() + "': " +
                   ErrorText(actions.InitError() ? actions.InitError() : attributes.InitError());
    return result;
  }
  auto* fa = actions.Get();
  int rc = posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0)
    rc = out.Valid()
             ? posix_spawn_file_actions_adddup2(fa, out.Get(), STDOUT_FILENO)
             : posix_spawn_file_actions_addopen(fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (rc == 0)
    rc = errFd >= 0 ? posix_spawn_file_actions_adddup2(fa, errFd, STDERR_FILENO)
                    : posix_spawn_file_actions_addopen(fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (rc == 0 && !request.WorkingDirectory.empty())
    rc = posix_spawn_file_actions_addchdir_np(fa, request.WorkingDirectory.c_str());
  // Whatever else is open here (a descriptor another part of the program or a library opened
  // without close-on-exec) stays with us.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1);

  auto* sa = attributes.Get();
  sigset_t noSignals;
  sigset_t allSignals;
  sigemptyset(&noSignals);
  sigfillset(&allSignals);
  // Own group (its number is the child's pid), nothing blocked, and every signal at its default:
  // a signal we ignore (SIGPIPE in a service) would otherwise stay ignored in the child.
  if (rc == 0)
    rc = posix_spawnattr_setflags(
        sa, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setpgroup(sa, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(sa, &noSignals);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(sa, &allSignals);
  if (rc != 0) {
    result.Error = "cannot prepare the start of '" + program.string() + "': " + ErrorText(rc);
    return result;
  }

  std::string programText = program.string();
  std::vector<std::string> arguments = request.Arguments;
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(programText.data());
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = BuildEnvironment(request.Environment);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  rc = bareName ? posix_spawnp(&pid, programText.c_str(), fa, sa, argv.data(), envp.data())
                : posix_spawn(&pid, programText.c_str(), fa, sa, argv.data(), envp.data());
  if (rc != 0) {
    result.Error = "cannot start '" + programText + "': " + ErrorText(rc);
    return result;
  }
  result.Started = true;
  // The child holds its own copies now.
  out.Reset();
  err.Reset();

  TChild child(pid);
  std::optional<TClock::time_point> deadline;
  if (request.Timeout) deadline = TClock::now() + std::max(*request.Timeout, 0ms);
  switch (WaitForChild(child, deadline, request.StopRequested)) {
    case EWaitEnd::Exited:
      // What the program left running in its group would outlive the run, still writing to our
      // output files: it is stopped the same way.
      if (GroupAlive(pid)) StopGroup(child, request.KillGrace);
      break;
    case EWaitEnd::Deadline:
      result.TimedOut = true;
      StopGroup(child, request.KillGrace);
      break;
    case EWaitEnd::StopRequested:
      result.Stopped = true;
      StopGroup(child, request.KillGrace);
      break;
  }
  const int status = child.Status();
  // A child we stopped has not finished its work, whatever it returned on its way out.
  if (!result.TimedOut && !result.Stopped && status >= 0 && WIFEXITED(status))
    result.ExitCode = WEXITSTATUS(status);
  return result;
}

IProcessRunner& DefaultProcessRunner() {
  static TProcessRunner runner;
  return runner;
}

}  // namespace brevanto
