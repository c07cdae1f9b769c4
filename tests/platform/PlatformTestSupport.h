#pragma once

// Sandbox folders, scoped environment values and small file helpers for the platform tests and
// their helper program.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Environment.h"

#include "support/TestSupport.h"

namespace brevanto::test {

using TTempDir = brevanto::testing::TTempDir;

// Sets (or, with nullopt, removes) a variable for a scope and restores the old state afterwards.
class TScopedEnvironment final {
 public:
  TScopedEnvironment(std::string name, const std::optional<std::string>& value)
      : FName(std::move(name)) {
    // An unset and an empty variable count the same in everything we read.
    const auto old = GetEnvironmentValue(FName);
    if (!old.empty()) FOld = old;
    Set(value);
  }
  ~TScopedEnvironment() { Set(FOld); }
  TScopedEnvironment(const TScopedEnvironment&) = delete;
  TScopedEnvironment& operator=(const TScopedEnvironment&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
    if (value)
      SetEnvironmentValue(FName, *value);
    else
      UnsetEnvironmentValue(FName);
  }
  std::string FName;
  std::optional<std::string> FOld;
};

[[nodiscard]] inline std::vector<std::uint8_t> Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

[[nodiscard]] inline std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Written under a temporary name and renamed, so a reader polling for the file sees all or none.
inline void WriteFileBytes(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
  auto temp = path;
  temp += ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
  }
  std::filesystem::rename(temp, path);
}

// Waits for a file that another process creates. The bound only keeps a broken child from
// hanging the run; it never decides a result that a correct child would reach.
[[nodiscard]] inline bool WaitForFile(const std::filesystem::path& path,
                                      std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// One word for /bin/sh.
[[nodiscard]] inline std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace brevanto::test
