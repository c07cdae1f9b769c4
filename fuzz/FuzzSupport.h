#pragma once
// What the fuzz targets share: a private scratch folder with its own machine secret, and a clock
// that moves only when told, so caches and expiries never depend on the speed of the run.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "common/Clock.h"
#include "platform/DataProtection.h"
#include "platform/Environment.h"

namespace brevanto::fuzz {

inline void WriteBytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void RemoveScratchFolder();

// Created once per process below the private temp folder and removed at exit. The machine secret
// of protected values lives there too, never in the machine's real location.
inline const std::filesystem::path& ScratchFolder() {
  static const std::filesystem::path folder = [] {
    std::random_device random;
    const std::filesystem::path dir =
        GetPrivateTempDir() / ("fuzz-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(dir);
    SetEnvironmentValue(kMachineKeyFileVariable, (dir / "machine.key").string());
    std::atexit(RemoveScratchFolder);
    return dir;
  }();
  return folder;
}

inline void RemoveScratchFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(ScratchFolder(), ignored);
}

class TFuzzClock final : public IClock {
 public:
  [[nodiscard]] std::chrono::system_clock::time_point UtcNow() const override { return FNow; }
  void Advance(std::chrono::system_clock::duration step) { FNow += step; }

 private:
  // 2026-01-01 00:00:00 UTC.
  std::chrono::system_clock::time_point FNow{std::chrono::seconds(1767225600)};
};

}  // namespace brevanto::fuzz
