/*
 * Opens files read-only through a POSIX descriptor and turns stat data into TFileStamp values of
 * size, nanosecond modification time, device and inode. Both Open methods first close any earlier
 * descriptor and leave FHandle at -1 on failure, which Close and IsOpen treat as closed. ReadAt
 * reads at an explicit offset with pread, so it can be const and keeps no shared file position;
 * Stamp re-reads the metadata of the open descriptor.
 */
#include "platform/ReadOnlyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brevanto {

namespace {

TFileStamp StampOf(const struct stat& info) {
  TFileStamp stamp;
  stamp.Size = static_cast<std::int64_t>(info.st_size);
  // Seconds and nanoseconds become one count: 5 s and 250 ns give 5000000250.
  stamp.ModifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000LL +
                     static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  stamp.Volume = static_cast<std::uint64_t>(info.st_dev);
  stamp.Index = static_cast<std::uint64_t>(info.st_ino);
  return stamp;
}

}  // namespace

bool TryStampPath(const std::filesystem::path& path, TFileStamp& stamp) noexcept {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;
  stamp = StampOf(info);
  return true;
}

TReadOnlyFile::~TReadOnlyFile() {
  Close();
}

bool TReadOnlyFile::Open(const std::filesystem::path& path, std::string& error) noexcept {
  Close();
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  FHandle = fd;
  return true;
}

bool TReadOnlyFile::OpenRegular(const std::filesystem::path& path, TFileStamp& stamp,
                                TOpenRefusal& refusal, std::string& error) noexcept {
  Close();
  refusal = TOpenRefusal::None;
  int fd;
  do {
    // O_NONBLOCK: opening a pipe returns at once; reads of a regular file ignore the flag.
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A path that is absent, or that runs through something that is not a folder, counts as
    // Missing; permission and any other error count as Failed.
    refusal = errno == ENOENT || errno == ENOTDIR ? TOpenRefusal::Missing : TOpenRefusal::Failed;
    error = std::strerror(errno);
    return false;
  }
  struct stat info {};
  // fstat works on the opened descriptor rather than the path, so the type check and the stamp
  // describe the file that was actually opened.
  if (fstat(fd, &info) != 0) {
    refusal = TOpenRefusal::Failed;
    error = std::strerror(errno);
    close(fd);
    return false;
  }
  // Folders, devices and pipes are refused, and the descriptor is closed, so FHandle stays -1.
  if (!S_ISREG(info.st_mode)) {
    refusal = TOpenRefusal::NotRegular;
    error = "normal bir dosya degil";
    close(fd);
    return false;
  }
  FHandle = fd;
  stamp = StampOf(info);
  return true;
}

void TReadOnlyFile::Close() noexcept {
  if (FHandle >= 0) close(static_cast<int>(FHandle));
  FHandle = -1;
}

bool TReadOnlyFile::IsOpen() const noexcept {
  return FHandle >= 0;
}

bool TReadOnlyFile::Stamp(TFileStamp& stamp) const noexcept {
  struct stat info {};
  if (FHandle < 0 || fstat(static_cast<int>(FHandle), &info) != 0) return false;
  stamp = StampOf(info);
  return true;
}

bool TReadOnlyFile::ReadAt(std::int64_t offset, char* buffer, std::size_t length,
                           std::size_t& read) const noexcept {
  read = 0;
  if (FHandle < 0) return false;
  // pread may return fewer bytes than asked. With length 100 and 60 returned, the next round asks
  // for 40 at offset + 60. Reaching the end of the file early still returns true, with read below
  // length.
  while (read < length) {
    const ssize_t got = pread(static_cast<int>(FHandle), buffer + read, length - read,
                              static_cast<off_t>(offset + static_cast<std::int64_t>(read)));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;  // end of the file
    read += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace brevanto
