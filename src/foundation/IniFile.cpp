#include "foundation/IniFile.h"

#include <chrono>
#include <system_error>

#include "common/Errors.h"
#include "common/Files.h"
#include "platform/NamedLock.h"

namespace brevanto {
namespace {

// The documented wait for a lock shared between the two programs.
constexpr std::chrono::milliseconds kLockWait{5000};

std::string LockName(const std::filesystem::path& file) {
  return "BrevantoIni-" + PathToUtf8(file.filename());
}

}  // namespace

std::string ReadIniText(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return {};
  try {
    return ReadFileBytes(file);
  } catch (const EFileStreamError&) {
    return {};
  }
}

std::string ReadIniValue(const std::filesystem::path& file, std::string_view section,
                         std::string_view key, TIniContinuation continuation) {
  return FindIniValue(ReadIniText(file), section, key, continuation);
}

void WriteIniValue(const std::filesystem::path& file, std::string_view section,
                   std::string_view key, std::string_view value) {
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  TNamedLock lock(LockName(file), folder);
  // Read, change and replace under the lock: the other program's key written meanwhile is in
  // what we read, so our replacement keeps it.
  const TNamedLockGuard guard(lock, kLockWait);
  std::string original;
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) original = ReadFileBytes(file);
  WriteFileAtomic(file, ReplaceIniValue(original, section, key, value));
}

}  // namespace brevanto
