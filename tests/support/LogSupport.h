#pragma once

#include <filesystem>

#include "foundation/uLogger.h"

namespace brevanto::testing {

// Starts the log in a test's folder. A program's log never opens again once shut down; tests
// start a fresh one for each case in one process, so they say so.
inline void InitTestLogger(const std::filesystem::path& directory) {
  TLoggerOptions options;
  options.FRestartAfterShutdown = true;
  InitLogger(directory, options);
}

}  // namespace brevanto::testing
