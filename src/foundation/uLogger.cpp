#include "foundation/uLogger.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/Errors.h"
#include "common/Files.h"
#include "platform/NamedLock.h"
#include "platform/SharedAppend.h"

namespace brevanto {

namespace {

namespace fs = std::filesystem;

// Shared with the other program; on POSIX its lock file lies in the log folder.
constexpr const char* kRotationLockName = "BrevantoLog";
// A file held shut for a moment (an older release of the other program opening it exclusively,
// a virus scanner): three attempts 50 ms apart before the line is given up.
constexpr int kAppendAttempts = 3;
constexpr std::chrono::milliseconds kAppendRetryPause{50};

struct TLoggerState final {
  TLoggerState(const fs::path& directory, const TLoggerOptions& options)
      : FLogPath(directory / kLogFileName),
        FOldLogPath(directory / kOldLogFileName),
        FThreshold(options.FRotationThreshold),
        FSleeper(options.FSleeper != nullptr ? options.FSleeper : &RealSleeper()),
        FRotationLockWait(options.FRotationLockWait),
        FRotationLock(kRotationLockName, directory) {}

  fs::path FLogPath;
  fs::path FOldLogPath;
  std::uint64_t FThreshold;
  ISleeper* FSleeper;
  std::chrono::milliseconds FRotationLockWait;
  TNamedLock FRotationLock;
  // The last line was lost after all its attempts. Until a line gets through again each line
  // has one attempt only, so a log that cannot be written at all (no rights, full disk) costs
  // the pauses once and not on every call.
  bool FFailing = false;
};

struct TLoggerGlobals final {
  // Guards FState and serializes rotation and append inside the process.
  std::mutex FMutex;
  std::unique_ptr<TLoggerState> FState;
  // Read without the mutex, so lines are built before it is taken.
  std::atomic<bool> FInitialized{false};
  std::atomic<IClock*> FClock{nullptr};
  // ShutdownLogger ran; guarded by FMutex.
  bool FShutDown = false;
};

// Never destroyed: other threads and static destructors may still log while the process ends.
TLoggerGlobals& Globals() {
  static auto* const globals = new TLoggerGlobals;
  return *globals;
}

// Both programs may find the file over the threshold at the same moment. The size is looked at
// again under the shared lock: whoever comes second sees the fresh small file and leaves it.
// A failure leaves the file as it is; the next line tries again.
void RotateIfDue(TLoggerState& state) {
  std::error_code ec;
  const auto size = fs::file_size(state.FLogPath, ec);
  if (ec || size < state.FThreshold) return;
  const TNamedLockGuard guard(state.FRotationLock, state.FRotationLockWait);
  if (!guard.OwnsLock()) return;
  const auto sizeNow = fs::file_size(state.FLogPath, ec);
  if (ec || sizeNow < state.FThreshold) return;
  fs::remove(state.FOldLogPath, ec);
  // A line the other program is writing at this moment follows its open file into
  // "log.old.txt"; the next line of that program creates the new "log.txt".
  fs::rename(state.FLogPath, state.FOldLogPath, ec);
}

// The pauses are taken with the process lock held: the other threads' lines would meet the same
// shut file, and waiting keeps them in order.
bool AppendWithRetries(TLoggerState& state, std::string_view bytes) {
  const int attempts = state.FFailing ? 1 : kAppendAttempts;
  for (int attempt = 1;; ++attempt) {
    if (AppendToSharedFile(state.FLogPath, bytes, kUtf8Bom)) {
      state.FFailing = false;
      return true;
    }
    if (attempt >= attempts) break;
    state.FSleeper->Sleep(kAppendRetryPause);
  }
  state.FFailing = true;
  return false;
}

}  // namespace

void InitLogger(const fs::path& directory, const TLoggerOptions& options) noexcept {
  try {
    auto& globals = Globals();
    const std::lock_guard lock(globals.FMutex);
    if (globals.FState) return;
    if (globals.FShutDown && !options.FRestartAfterShutdown) return;
    globals.FShutDown = false;
    IClock* const clock = options.FClock != nullptr ? options.FClock : &SystemClock();
    globals.FState = std::make_unique<TLoggerState>(directory, options);
    globals.FClock.store(clock, std::memory_order_release);
    globals.FInitialized.store(true, std::memory_order_release);

    std::error_code ec;
    fs::create_directories(directory, ec);
    const std::string banner =
        Format("=== Uygulama basladi: %s ===\r\n", FormatPlanDateTime(clock->Now()));
    (void)AppendWithRetries(*globals.FState, banner);
  } catch (...) {
    // The log is a convenience: a program starts without it.
  }
}

void ShutdownLogger() noexcept {
  try {
    auto& globals = Globals();
    const std::lock_guard lock(globals.FMutex);
    globals.FInitialized.store(false, std::memory_order_release);
    globals.FState.reset();
    globals.FShutDown = true;
  } catch (...) {
    // Locking the mutex failed: nothing to release.
  }
}

bool IsLoggerInitialized() noexcept {
  return Globals().FInitialized.load(std::memory_order_acquire);
}

std::string_view LogLevelName(TLogLevel level) noexcept {
  switch (level) {
    case TLogLevel::llDebug:
      return "DEBUG";
    case TLogLevel::llInfo:
      return "INFO ";
    case TLogLevel::llWarn:
      return "WARN ";
    case TLogLevel::llError:
      return "ERROR";
  }
  return "?????";
}

std::string FormatLogLine(TDateTime time, TLogLevel level, std::string_view message) {
  const std::string stamp = FormatPlanDateTime(time);
  const std::string_view name = LogLevelName(level);
  std::string line;
  line.reserve(stamp.size() + name.size() + message.size() + 6);
  line.append(stamp).append(" [").append(name).append("] ").append(message).append("\r\n");
  return line;
}

void LogMessage(TLogLevel level, std::string_view message) noexcept {
  auto& globals = Globals();
  if (!globals.FInitialized.load(std::memory_order_acquire)) return;
  try {
    // Built before the lock: other threads wait only for the size check and the write.
    const std::string line =
        FormatLogLine(globals.FClock.load(std::memory_order_acquire)->Now(), level, message);
    const std::lock_guard lock(globals.FMutex);
    if (!globals.FState) return;  // shut down meanwhile
    RotateIfDue(*globals.FState);
    (void)AppendWithRetries(*globals.FState, line);
  } catch (...) {
    // Logging never raises; the line is lost.
  }
}

void LogException(std::string_view message, const std::exception* e) noexcept {
  if (e == nullptr) {
    LogError(message);
    return;
  }
  if (!IsLoggerInitialized()) return;
  try {
    std::string text;
    text.append(message)
        .append(" | ")
        .append(ExceptionClassName(*e))
        .append(": ")
        .append(e->what());
    LogError(text);
  } catch (...) {
    // Out of memory: the line is lost.
  }
}

}  // namespace brevanto
