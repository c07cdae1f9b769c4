#include "platform/SharedAppend.h"

// windows.h first: the other Win32 headers depend on its types.
#include <windows.h>

#include <atomic>
#include <string>

namespace brevanto {

namespace {

// Other writers, readers and a rename or delete of the file (rotation by the other program)
// all go on while this handle is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

constexpr int kTempNameAttempts = 16;
// The file can vanish between creating and opening it (the other program rotated it away).
constexpr int kOpenRounds = 3;

class THandle final {
 public:
  explicit THandle(HANDLE handle) noexcept : FHandle(handle) {}
  ~THandle() {
    if (IsOpen()) CloseHandle(FHandle);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  [[nodiscard]] HANDLE Get() const noexcept { return FHandle; }
  [[nodiscard]] bool IsOpen() const noexcept { return FHandle != INVALID_HANDLE_VALUE; }

 private:
  HANDLE FHandle;
};

// FILE_APPEND_DATA without FILE_WRITE_DATA: every WriteFile goes to the current end of the file,
// whoever else appended meanwhile.
HANDLE OpenForAppend(const std::filesystem::path& file, DWORD disposition) {
  return CreateFileW(file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// One WriteFile for all bytes; a further one only for the rest of a short write.
bool WriteAll(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    constexpr std::size_t kMaxChunk = 0x40000000;
    const DWORD chunk = static_cast<DWORD>(bytes.size() < kMaxChunk ? bytes.size() : kMaxChunk);
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// Makes the file exist, with the prefix in it when this call is the one that creates it. The
// prefix is written to a private temporary file that is renamed to the final name without
// replace: of several racing creators exactly one succeeds, the others find the file there.
// (OPEN_ALWAYS plus a prefix write would leave a moment in which the other program's line
// lands before the prefix.) True when the file exists afterwards.
bool CreateWithPrefix(const std::filesystem::path& file, std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    auto temp = file;
    temp += L".new-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
    {
      const THandle handle(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!handle.IsOpen()) {
        if (GetLastError() == ERROR_FILE_EXISTS) continue;
        return false;
      }
      if (!WriteAll(handle.Get(), prefix)) {
        DeleteFileW(temp.c_str());
        return false;
      }
    }
    if (MoveFileExW(temp.c_str(), file.c_str(), 0)) return true;
    const DWORD error = GetLastError();
    DeleteFileW(temp.c_str());
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
  }
  return false;
}

}  // namespace

bool AppendToSharedFile(const std::filesystem::path& file, std::string_view bytes,
                        std::string_view prefixIfCreated) noexcept {
  try {
    if (prefixIfCreated.empty()) {
      const THandle handle(OpenForAppend(file, OPEN_ALWAYS));
      return handle.IsOpen() && WriteAll(handle.Get(), bytes);
    }
    for (int round = 0; round < kOpenRounds; ++round) {
      const THandle handle(OpenForAppend(file, OPEN_EXISTING));
      if (handle.IsOpen()) return WriteAll(handle.Get(), bytes);
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND) return false;
      if (!CreateWithPrefix(file, prefixIfCreated)) return false;
    }
  } catch (...) {
    // Only allocation of the temporary name can throw.
  }
  return false;
}

}  // namespace brevanto
