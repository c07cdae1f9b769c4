// Reading and replacing whole files (declared in common/Files.h): the part of the general file
// helpers that needs the OS, for durability.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "common/Errors.h"
#include "common/Files.h"

namespace brevanto {

namespace {

class TFd final {
 public:
  explicit TFd(int fd) noexcept : FFd(fd) {}
  ~TFd() { Close(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  [[nodiscard]] int Get() const noexcept { return FFd; }
  int Close() noexcept {
    const int result = FFd >= 0 ? close(FFd) : 0;
    FFd = -1;
    return result;
  }

 private:
  int FFd;
};

int OpenRetryingSignals(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::filesystem::path TemporarySibling(const std::filesystem::path& path) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp",
                static_cast<unsigned long long>(generator()));
  std::filesystem::path tmp = path;
  tmp += suffix;
  return tmp;
}

[[noreturn]] void ThrowWriteError(const std::filesystem::path& path, int error) {
  throw EFileStreamError("Dosya yazilamadi: " + PathToUtf8(path) + ": " + std::strerror(error));
}

}  // namespace

std::string ReadFileBytes(const std::filesystem::path& path) {
  const TFd fd(OpenRetryingSignals(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) throw EFileStreamError("Dosya acilamadi: " + PathToUtf8(path));
  struct stat info {};
  // A folder opens like an empty file; it is no file to read.
  if (fstat(fd.Get(), &info) != 0 || S_ISDIR(info.st_mode))
    throw EFileStreamError("Dosya acilamadi: " + PathToUtf8(path));
  std::string bytes;
  if (S_ISREG(info.st_mode)) bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw EFileStreamError("Dosya okunamadi: " + PathToUtf8(path));
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// The new content is on the disk before the name points at it (fsync of the file before the
// rename), and the new name is on the disk before we report success (fsync of the folder after
// it). Without the first, a power cut after the rename can leave an empty or partial file under
// the name, and the next start moves the store aside as damaged; without the second, the old
// content can come back. The mode is 0666 less the umask: under the programs' umask 007 the
// other program of the group can replace the file again.
void WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path tmp = TemporarySibling(path);
  TFd fd(
      OpenRetryingSignals(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.Get() < 0) ThrowWriteError(path, errno);
  if (!WriteAll(fd.Get(), bytes) || fsync(fd.Get()) != 0) {
    const int error = errno;
    fd.Close();
    unlink(tmp.c_str());
    ThrowWriteError(path, error);
  }
  if (fd.Close() != 0) {
    const int error = errno;
    unlink(tmp.c_str());
    ThrowWriteError(path, error);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    unlink(tmp.c_str());
    ThrowWriteError(path, error);
  }
  // The content is in place; a folder that cannot be synced (some file systems refuse) only
  // loses the durability of the name, so it is no failure of the write.
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const TFd dir(OpenRetryingSignals(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) (void)fsync(dir.Get());
}

void WriteUtf8FileAtomic(const std::filesystem::path& path, std::string_view text) {
  std::string bytes(kUtf8Bom);
  bytes.append(text);
  WriteFileAtomic(path, bytes);
}

}  // namespace brevanto
