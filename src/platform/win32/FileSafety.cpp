/*
 * Creates folders and writes files for the platform's private-file helpers on Windows.
 * EnsurePrivateFolder makes a folder and its parents, WritePrivateFile writes a brand-new file in
 * pieces, and SyncFileToDisk reopens a written file to flush it. Each failure throws
 * EFileStreamError with the system's text and the path. THandle closes each opened handle on every
 * exit, including a throw from Fail.
 */
#include "platform/FileSafety.h"

#include <windows.h>

#include <string>

#include "common/Errors.h"
#include "platform/win32/WinText.h"

namespace brevanto {
namespace {

// Builds the message as "<system text> (<path>)", with the path narrowed from the wide form.
[[noreturn]] void Fail(DWORD error, const std::filesystem::path& path) {
  throw EFileStreamError(win32::SystemErrorText(error) + " (" + win32::Narrow(path.wstring()) +
                         ")");
}

class THandle final {
 public:
  explicit THandle(HANDLE handle) : FHandle(handle) {}
  ~THandle() {
    if (FHandle != INVALID_HANDLE_VALUE) CloseHandle(FHandle);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  [[nodiscard]] HANDLE Get() const noexcept { return FHandle; }

 private:
  HANDLE FHandle;
};

}  // namespace

void EnsurePrivateFolder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // An error is ignored when the folder exists as a directory anyway, so an existing folder counts
  // as success.
  if (error && !std::filesystem::is_directory(folder)) {
    throw EFileStreamError(error.message() + " (" + win32::Narrow(folder.wstring()) + ")");
  }
}

void WritePrivateFile(const std::filesystem::path& file, std::string_view bytes) {
  // CREATE_NEW: an existing name is refused, never overwritten.
  THandle handle(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (handle.Get() == INVALID_HANDLE_VALUE) Fail(GetLastError(), file);
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // WriteFile takes a DWORD length, so each call is capped at 1 GiB; a 2.5 GiB buffer goes out
    // as 1, 1 and 0.5 GiB.
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(handle.Get(), data, chunk, &written, nullptr)) Fail(GetLastError(), file);
    // WriteFile may write fewer bytes than asked, so only the written count moves the cursor and
    // the rest goes in the next turn.
    data += written;
    left -= written;
  }
}

void SyncFileToDisk(const std::filesystem::path& file) {
  // Opening with write access is what FlushFileBuffers requires; other readers may keep the file
  // open meanwhile.
  THandle handle(CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (handle.Get() == INVALID_HANDLE_VALUE) Fail(GetLastError(), file);
  if (!FlushFileBuffers(handle.Get())) Fail(GetLastError(), file);
}

void SyncFolderToDisk(const std::filesystem::path&) {}

void CopyModeAndOwner(const std::filesystem::path&, const std::filesystem::path&) {}

}  // namespace brevanto
