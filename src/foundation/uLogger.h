#pragma once

// The log of both programs: "log.txt" in the configuration folder, one older generation in
// "log.old.txt". Process-wide free functions; one InitLogger at start, then any thread logs.
//
// Both programs append to the same file at the same time. Each line is opened, written with one
// write call and closed, with sharing allowed, so neither program shuts the other out. Rotation
// at 2 MiB happens under a lock shared with the other program, and the size is checked again
// once the lock is held, so when both reach the limit together the file is rotated only once. An
// append that fails is tried twice more, 50 ms apart, before the line is given up; after a
// line was given up, each further line has a single attempt until one gets through again, so a
// log that cannot be written at all does not slow every caller.
//
// No log function ever throws; a line that cannot be written is lost silently.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/Clock.h"
#include "common/DateTime.h"
#include "common/Format.h"

namespace brevanto {

enum class TLogLevel { llDebug = 0, llInfo = 1, llWarn = 2, llError = 3 };

inline constexpr std::string_view kLogFileName = "log.txt";
inline constexpr std::string_view kOldLogFileName = "log.old.txt";
inline constexpr std::uint64_t kLogRotationThreshold = 2097152;  // 2 MiB

struct TLoggerOptions final {
  // Size at which "log.txt" becomes "log.old.txt"; smaller only in tests.
  std::uint64_t FRotationThreshold = kLogRotationThreshold;
  // Time of the lines and the banner; nullptr means SystemClock().
  IClock* FClock = nullptr;
  // Pauses between append attempts; nullptr means RealSleeper().
  ISleeper* FSleeper = nullptr;
  // How long a line waits for the other program to finish its rotation before it is appended
  // to the big file unrotated (the next line tries again). Rotation takes microseconds; a
  // holder of a whole second is stuck.
  std::chrono::milliseconds FRotationLockWait{1000};
  // A log that was shut down stays shut: the process is ending, and an InitLogger from a thread
  // still running must not open a second session (with a start banner) behind it. Only tests,
  // which start a fresh log for each case in one process, set this.
  bool FRestartAfterShutdown = false;
};

// On the first call only: sets the paths below `directory`, creates it with its parents when
// missing and appends the start banner. Later calls change nothing, whatever they pass; after
// ShutdownLogger too, unless the options allow a restart. A clock or sleeper given must live
// until ShutdownLogger.
void InitLogger(const std::filesystem::path& directory,
                const TLoggerOptions& options = {}) noexcept;
// Releases the log; every later log call, and every later InitLogger, does nothing.
void ShutdownLogger() noexcept;
[[nodiscard]] bool IsLoggerInitialized() noexcept;

// "DEBUG", "INFO ", "WARN ", "ERROR"; "?????" for any other value.
[[nodiscard]] std::string_view LogLevelName(TLogLevel level) noexcept;
// "yyyy-mm-dd hh:nn:ss [LEVEL] message\r\n", the message unchanged.
[[nodiscard]] std::string FormatLogLine(TDateTime time, TLogLevel level, std::string_view message);

// One line at the level; the message is UTF-8 and is written unchanged.
void LogMessage(TLogLevel level, std::string_view message) noexcept;
inline void LogDebug(std::string_view message) noexcept {
  LogMessage(TLogLevel::llDebug, message);
}
inline void LogInfo(std::string_view message) noexcept {
  LogMessage(TLogLevel::llInfo, message);
}
inline void LogWarn(std::string_view message) noexcept {
  LogMessage(TLogLevel::llWarn, message);
}
inline void LogError(std::string_view message) noexcept {
  LogMessage(TLogLevel::llError, message);
}

// At ERROR: "message | ClassName: what()", or the bare message without an exception.
void LogException(std::string_view message, const std::exception* e = nullptr) noexcept;

// printf-style patterns ("%s", "%d"), formatted only when the log is on.
template <typename... Args>
void LogMessageFmt(TLogLevel level, std::string_view pattern, const Args&... args) noexcept {
  if (!IsLoggerInitialized()) return;
  try {
    LogMessage(level, Format(pattern, args...));
  } catch (...) {
    // Out of memory while formatting: the line is lost, the caller goes on.
  }
}
template <typename... Args>
void LogDebugFmt(std::string_view pattern, const Args&... args) noexcept {
  LogMessageFmt(TLogLevel::llDebug, pattern, args...);
}
template <typename... Args>
void LogInfoFmt(std::string_view pattern, const Args&... args) noexcept {
  LogMessageFmt(TLogLevel::llInfo, pattern, args...);
}
template <typename... Args>
void LogWarnFmt(std::string_view pattern, const Args&... args) noexcept {
  LogMessageFmt(TLogLevel::llWarn, pattern, args...);
}
template <typename... Args>
void LogErrorFmt(std::string_view pattern, const Args&... args) noexcept {
  LogMessageFmt(TLogLevel::llError, pattern, args...);
}

}  // namespace brevanto
