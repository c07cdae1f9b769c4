// Reading and replacing whole files (declared in common/Files.h): the part of the general file
// helpers that needs the OS, for durability and for sharing with the other program.

// windows.h first: the other Win32 headers depend on its types.
#include <windows.h>

#include <random>
#include <string>

#include "common/Errors.h"
#include "common/Files.h"
#include "platform/win32/WinText.h"

namespace brevanto {

namespace {

class THandle final {
 public:
  explicit THandle(HANDLE handle) noexcept : FHandle(handle) {}
  ~THandle() { Close(); }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  [[nodiscard]] HANDLE Get() const noexcept { return FHandle; }
  [[nodiscard]] bool IsOpen() const noexcept { return FHandle != INVALID_HANDLE_VALUE; }
  bool Close() noexcept {
    const bool ok = !IsOpen() || CloseHandle(FHandle) != 0;
    FHandle = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE FHandle;
};

std::filesystem::path TemporarySibling(const std::filesystem::path& path) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  wchar_t suffix[24];
  swprintf(suffix, 24, L".%016llx.tmp", static_cast<unsigned long long>(generator()));
  std::filesystem::path tmp = path;
  tmp += suffix;
  return tmp;
}

[[noreturn]] void ThrowWriteError(const std::filesystem::path& path, DWORD error) {
  throw EFileStreamError("Dosya yazilamadi: " + PathToUtf8(path) + ": " +
                         win32::SystemErrorText(error));
}

}  // namespace

// Opened with delete sharing, so the other program's save (a rename of its new file over this
// name) is not refused for our sake where the volume allows it; where it does not, the save
// tries again once we have closed the file.
std::string ReadFileBytes(const std::filesystem::path& path) {
  const THandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // A folder does not open without FILE_FLAG_BACKUP_SEMANTICS: it is no file to read.
  if (!file.IsOpen()) throw EFileStreamError("Dosya acilamadi: " + PathToUtf8(path));
  std::string bytes;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file.Get(), &size) && size.QuadPart > 0)
    bytes.reserve(static_cast<std::size_t>(size.QuadPart));
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr))
      throw EFileStreamError("Dosya okunamadi: " + PathToUtf8(path));
    if (got == 0) break;
    bytes.append(buffer, got);
  }
  return bytes;
}

// The content reaches the disk (FlushFileBuffers) before the rename, and MoveFileExW with
// MOVEFILE_WRITE_THROUGH returns only when the rename itself is on the disk.
void WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path tmp = TemporarySibling(path);
  {
    THandle file(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsOpen()) ThrowWriteError(path, GetLastError());
    bool ok = true;
    while (ok && !bytes.empty()) {
      constexpr std::size_t kMaxChunk = 0x40000000;
      const DWORD chunk = static_cast<DWORD>(bytes.size() < kMaxChunk ? bytes.size() : kMaxChunk);
      DWORD written = 0;
      ok = WriteFile(file.Get(), bytes.data(), chunk, &written, nullptr) && written > 0;
      if (ok) bytes.remove_prefix(written);
    }
    ok = ok && FlushFileBuffers(file.Get());
    const DWORD error = GetLastError();
    if (!file.Close() || !ok) {
      DeleteFileW(tmp.c_str());
      ThrowWriteError(path, ok ? GetLastError() : error);
    }
  }
  // A rename over a name that another process has open (reading, even with delete sharing)
  // is refused while that handle lives, unless the volume gives POSIX rename semantics. Readers
  // hold the file for a moment only, so the rename is tried again for up to about two seconds.
  constexpr int kRenameAttempts = 100;
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      break;
    const DWORD error = GetLastError();
    const bool busy = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
                      error == ERROR_LOCK_VIOLATION;
    if (!busy || attempt == kRenameAttempts) {
      DeleteFileW(tmp.c_str());
      ThrowWriteError(path, error);
    }
    Sleep(20);
  }
}

void WriteUtf8FileAtomic(const std::filesystem::path& path, std::string_view text) {
  std::string bytes(kUtf8Bom);
  bytes.append(text);
  WriteFileAtomic(path, bytes);
}

}  // namespace brevanto
