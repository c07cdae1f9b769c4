#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "platform/Environment.h"
#include "platform/ProcessRunner.h"

namespace brevanto::testing {

// scripts/test-windows.sh sets BREVANTO_UNDER_WINE when it runs the Windows programs under Wine,
// which differs from Windows in a few places; such tests skip there only, saying why.
inline bool UnderWine() {
  return !GetEnvironmentValue("BREVANTO_UNDER_WINE").empty();
}

// Wine places an append-only write at the end of the file as it last saw it, not atomically, so
// lines of two writers (processes, or handles in one process) can overwrite each other; Windows
// appends atomically.
inline constexpr const char* kWineAppendReason =
    "Wine's append by several writers at once is not atomic (Windows' FILE_APPEND_DATA is): check "
    "once on Windows";

// A fresh folder under the system temp folder, removed with everything in it at the end.
class TTempDir final {
 public:
  TTempDir() {
    std::random_device random;
    FPath = std::filesystem::temp_directory_path() /
            ("brevanto-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(FPath);
  }
  ~TTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& Path() const { return FPath; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const {
    return FPath / name;
  }

 private:
  std::filesystem::path FPath;
};

// Sets an environment variable for the life of the object and restores the old value after.
class TScopedEnv final {
 public:
  TScopedEnv(std::string name, const std::string& value) : FName(std::move(name)) {
    // An unset and an empty variable count the same in everything we read.
    FOld = GetEnvironmentValue(FName);
    FHadOld = !FOld.empty();
    SetEnvironmentValue(FName, value);
  }
  ~TScopedEnv() {
    if (FHadOld)
      SetEnvironmentValue(FName, FOld);
    else
      UnsetEnvironmentValue(FName);
  }
  TScopedEnv(const TScopedEnv&) = delete;
  TScopedEnv& operator=(const TScopedEnv&) = delete;

 private:
  std::string FName;
  std::string FOld;
  bool FHadOld = false;
};

// Starts this test program again with a gtest filter (a "...Role" suite) and extra environment
// variables, and waits for it; the exit code, or -1 when it could not start or was stopped.
// Through the process runner, so it works the same on every OS (no shell).
inline int RunSelfInRole(const std::string& filter,
                         std::map<std::string, std::string> environment) {
  TProcessRequest request;
  request.Program = GetProgramFilePath();
  request.Arguments = {"--gtest_filter=" + filter};
  request.Environment = std::move(environment);
  request.Timeout = std::chrono::minutes(5);  // a safety bound only
  // The child's report, shown when it fails.
  std::random_device random;
  const auto output = std::filesystem::temp_directory_path() /
                      ("brevanto-role-" + std::to_string(random()) + ".txt");
  request.StdOutFile = output;
  request.StdErrFile = output;
  const TProcessResult result = TProcessRunner().Run(request);
  const int code = result.Started ? result.ExitCode : -1;
  if (code != 0) {
    std::ifstream in(output, std::ios::binary);
    std::cerr << "role " << filter << " ended with " << code << " " << result.Error << "\n"
              << in.rdbuf() << "\n";
  }
  std::error_code ignored;
  std::filesystem::remove(output, ignored);
  return code;
}

inline void WriteTextFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string ReadTextFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A clock that stands still until the test moves it.
class TManualClock final : public IClock {
 public:
  explicit TManualClock(
      std::chrono::system_clock::time_point start = std::chrono::system_clock::now())
      : FNow(start) {}
  [[nodiscard]] std::chrono::system_clock::time_point UtcNow() const override {
    std::lock_guard lock(FMutex);
    return FNow;
  }
  void Advance(std::chrono::system_clock::duration step) {
    std::lock_guard lock(FMutex);
    FNow += step;
  }
  void Set(std::chrono::system_clock::time_point now) {
    std::lock_guard lock(FMutex);
    FNow = now;
  }

 private:
  mutable std::mutex FMutex;
  std::chrono::system_clock::time_point FNow;
};

// Records every requested wait and returns at once; optionally moves a manual clock along.
class TRecordingSleeper final : public ISleeper {
 public:
  explicit TRecordingSleeper(TManualClock* clock = nullptr) : FClock(clock) {}
  void Sleep(std::chrono::milliseconds duration) override {
    std::lock_guard lock(FMutex);
    FWaits.push_back(duration);
    if (FClock != nullptr) FClock->Advance(duration);
  }
  [[nodiscard]] std::vector<std::chrono::milliseconds> Waits() const {
    std::lock_guard lock(FMutex);
    return FWaits;
  }

 private:
  mutable std::mutex FMutex;
  std::vector<std::chrono::milliseconds> FWaits;
  TManualClock* FClock;
};

}  // namespace brevanto::testing
