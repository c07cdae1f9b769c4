#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "platform/Environment.h"

namespace brevanto::testing {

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
