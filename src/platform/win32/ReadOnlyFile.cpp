/*
 * Reads files on Windows through a handle kept as an integer and opened for reading with all
 * sharing, so writers, readers, renames and deletes continue meanwhile. OpenRegular also checks
 * that the target is a disk file, captures its stamp (size, last write time, volume and file
 * index), and sorts failures into missing, not regular or failed. ReadAt gives each read its own
 * offset, so no seek is needed. TryStampPath stamps a path without keeping it open. -1 marks a
 * closed object, and each open first closes the handle held before.
 */
#include "platform/ReadOnlyFile.h"

// windows.h first: the other Win32 headers depend on its types.
#include <windows.h>

#include "platform/win32/WinText.h"

namespace brevanto {

namespace {

// The writer of the file, a reader and a rename or delete all go on while the handle is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE AsHandle(std::intptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}

// One GetFileInformationByHandle call fills every field; on false the stamp is left unchanged and
// GetLastError still holds the failure for the caller.
bool StampOfHandle(HANDLE handle, TFileStamp& stamp) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return false;
  stamp.Size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                         info.nFileSizeLow);
  // Joins the two 32-bit halves of the last write time into one count of 100 ns ticks.
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
      info.ftLastWriteTime.dwLowDateTime;
  stamp.ModifiedNs = static_cast<std::int64_t>(ticks * 100);
  stamp.Volume = info.dwVolumeSerialNumber;
  stamp.Index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

// Falls back to the failing call's name when building the system message throws, so noexcept
// callers still return a non-empty error.
std::string ErrorText(DWORD code, const char* call) noexcept {
  try {
    return win32::SystemErrorText(code);
  } catch (...) {
    return call;
  }
}

// Used only to classify an access refusal; a path whose attributes cannot be read counts as no
// folder.
bool IsFolderPath(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

// FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened as well, so folders get stamps too; false
// when the path cannot be opened or its information cannot be read.
bool TryStampPath(const std::filesystem::path& path, TFileStamp& stamp) noexcept {
  // No access rights needed for the attributes; sharing all so the writer is not disturbed.
  const HANDLE handle = CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool ok = StampOfHandle(handle, stamp);
  CloseHandle(handle);
  return ok;
}

// The handle is released when the object ends.
TReadOnlyFile::~TReadOnlyFile() {
  Close();
}

// Any handle held before is dropped even when the new open fails, so after false the object is
// closed and error holds the system message, or the call's name if that message could not be
// built.
bool TReadOnlyFile::Open(const std::filesystem::path& path, std::string& error) noexcept {
  Close();
  const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    try {
      error = win32::SystemErrorText(GetLastError());
    } catch (...) {
      error = "CreateFileW";
    }
    return false;
  }
  // The handle is kept as an integer; AsHandle turns it back into a HANDLE.
  FHandle = reinterpret_cast<std::intptr_t>(handle);
  return true;
}

// Unlike Open, refusal tells why an open failed: Missing for an absent file or path, NotRegular
// for a folder or a non-disk handle, Failed otherwise; on success stamp describes the handle that
// stays open.
bool TReadOnlyFile::OpenRegular(const std::filesystem::path& path, TFileStamp& stamp,
                                TOpenRefusal& refusal, std::string& error) noexcept {
  Close();
  refusal = TOpenRefusal::None;
  const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // Read at once, before IsFolderPath's own system call can overwrite the last error.
    const DWORD code = GetLastError();
    // A folder cannot be opened without backup semantics: access is refused.
    refusal = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? TOpenRefusal::Missing
              : code == ERROR_ACCESS_DENIED && IsFolderPath(path)     ? TOpenRefusal::NotRegular
                                                                      : TOpenRefusal::Failed;
    error = ErrorText(code, "CreateFileW");
    return false;
  }
  FHandle = reinterpret_cast<std::intptr_t>(handle);
  // Pipes and character devices are no files to read to their end.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    // The handle is already stored, so Close releases it and the object is closed again.
    Close();
    refusal = TOpenRefusal::NotRegular;
    error = "normal bir dosya degil";
    return false;
  }
  if (!StampOfHandle(handle, stamp)) {
    // Saved before Close, whose CloseHandle may change the last error.
    const DWORD code = GetLastError();
    Close();
    refusal = TOpenRefusal::Failed;
    error = ErrorText(code, "GetFileInformationByHandle");
    return false;
  }
  return true;
}

void TReadOnlyFile::Close() noexcept {
  if (IsOpen()) CloseHandle(AsHandle(FHandle));
  FHandle = -1;
}

bool TReadOnlyFile::IsOpen() const noexcept {
  return FHandle != -1 && AsHandle(FHandle) != INVALID_HANDLE_VALUE;
}

bool TReadOnlyFile::Stamp(TFileStamp& stamp) const noexcept {
  return IsOpen() && StampOfHandle(AsHandle(FHandle), stamp);
}

// read is reset first and counts bytes copied so far; true with read below length means the end of
// the file was reached, false means a read error or a closed object.
bool TReadOnlyFile::ReadAt(std::int64_t offset, char* buffer, std::size_t length,
                           std::size_t& read) const noexcept {
  read = 0;
  if (!IsOpen()) return false;
  while (read < length) {
    const std::int64_t at = offset + static_cast<std::int64_t>(read);
    OVERLAPPED overlapped{};
    // Splits the 64-bit position into the two DWORDs OVERLAPPED takes; e.g. offset 0x100000010
    // gives Offset 0x10 and OffsetHigh 1.
    overlapped.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(at) & 0xFFFFFFFFu);
    overlapped.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(at) >> 32);
    const std::size_t left = length - read;
    // ReadFile takes a DWORD length, so each request is capped at 1 GiB; a full 3 GiB read takes
    // three rounds.
    const DWORD want = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD got = 0;
    if (!ReadFile(AsHandle(FHandle), buffer + read, want, &got, &overlapped)) {
      // A read that starts at or past the end with an offset reports ERROR_HANDLE_EOF; it ends the
      // loop as a short read, not as an error.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return false;
    }
    // A successful zero-byte read also means end of file; without this break the loop would never
    // end.
    if (got == 0) break;
    read += got;
  }
  return true;
}

}  // namespace brevanto
