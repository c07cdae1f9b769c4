#pragma once

// A local file read through one open handle for the whole of a transfer, and the stamp that
// tells whether the file changed meanwhile.
//
// The handle is opened with every kind of sharing allowed (POSIX has no locks to begin with;
// Windows: FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE), so the program writing the
// file is never shut out. Reading through the handle keeps reading the file that was opened,
// even when another one is renamed over its name; comparing the handle's stamp with the name's
// stamp shows that.
//
// Never throws.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace brevanto {

// Size, modification time and identity (device and file number; Windows: volume serial and
// file index) of a file.
struct TFileStamp {
  std::int64_t Size = 0;
  std::int64_t ModifiedNs = 0;  // nanoseconds of the platform's own epoch; only compared
  std::uint64_t Volume = 0;
  std::uint64_t Index = 0;

  friend bool operator==(const TFileStamp&, const TFileStamp&) = default;
};

// The stamp of the file the name points at now; false when it cannot be read (missing file).
[[nodiscard]] bool TryStampPath(const std::filesystem::path& path, TFileStamp& stamp) noexcept;

// Why OpenRegular did not open a file.
enum class TOpenRefusal { None, Missing, NotRegular, Failed };

class TReadOnlyFile final {
 public:
  TReadOnlyFile() noexcept = default;
  ~TReadOnlyFile();
  TReadOnlyFile(const TReadOnlyFile&) = delete;
  TReadOnlyFile& operator=(const TReadOnlyFile&) = delete;

  // False (with the system's reason in `error`) when the file cannot be opened for reading.
  [[nodiscard]] bool Open(const std::filesystem::path& path, std::string& error) noexcept;
  // Opens the file only when it is a regular one, and stamps it: a pipe is refused without
  // waiting for a writer (a plain open would wait forever), a device or folder is refused too.
  // One name lookup in all, where a check of the name before opening would make two.
  [[nodiscard]] bool OpenRegular(const std::filesystem::path& path, TFileStamp& stamp,
                                 TOpenRefusal& refusal, std::string& error) noexcept;
  void Close() noexcept;
  [[nodiscard]] bool IsOpen() const noexcept;

  // The stamp of the open file; false when it cannot be read.
  [[nodiscard]] bool Stamp(TFileStamp& stamp) const noexcept;
  // Reads up to `length` bytes from `offset`; `read` is less only at the end of the file.
  // False on a read error.
  [[nodiscard]] bool ReadAt(std::int64_t offset, char* buffer, std::size_t length,
                            std::size_t& read) const noexcept;

 private:
  std::intptr_t FHandle = -1;  // file descriptor or HANDLE
};

}  // namespace brevanto
