#include "platform/FileSafety.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/Errors.h"

namespace brevanto {
namespace {

[[noreturn]] void Fail(int error, const std::filesystem::path& path) {
  throw EFileStreamError(std::string(std::strerror(error)) + " (" + path.string() + ")");
}

class TFd final {
 public:
  explicit TFd(int fd) : FFd(fd) {}
  ~TFd() {
    if (FFd >= 0) close(FFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  [[nodiscard]] int Get() const noexcept { return FFd; }
  // Closes now so a failing close (a late write error on some file systems) is seen.
  [[nodiscard]] int Close() noexcept {
    const int result = close(FFd);
    FFd = -1;
    return result;
  }

 private:
  int FFd;
};

}  // namespace

void EnsurePrivateFolder(const std::filesystem::path& folder) {
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder.parent_path(), ignored);
  }
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) Fail(errno, folder);
  // Checked through the opened folder, not the name, so it cannot be swapped in between.
  TFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) Fail(errno, folder);
  struct stat info {};
  if (fstat(fd.Get(), &info) != 0) Fail(errno, folder);
  if (info.st_uid != geteuid()) {
    throw EFileStreamError("Klasor baska bir kullaniciya ait: " + folder.string());
  }
  if ((info.st_mode & 07777) != 0700 && fchmod(fd.Get(), 0700) != 0) Fail(errno, folder);
}

void WritePrivateFile(const std::filesystem::path& file, std::string_view bytes) {
  TFd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.Get() < 0) Fail(errno, file);
  // The umask may only take bits away; 0600 is what the file must have whatever it says.
  if (fchmod(fd.Get(), 0600) != 0) Fail(errno, file);
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = write(fd.Get(), data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      Fail(errno, file);
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  if (fd.Close() != 0) Fail(errno, file);
}

void SyncFileToDisk(const std::filesystem::path& file) {
  TFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) Fail(errno, file);
  if (fsync(fd.Get()) != 0) Fail(errno, file);
}

void SyncFolderToDisk(const std::filesystem::path& folder) {
  TFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) Fail(errno, folder);
  // Some file systems refuse fsync on a folder (EINVAL); the rename itself has happened then.
  if (fsync(fd.Get()) != 0 && errno != EINVAL) Fail(errno, folder);
}

void CopyModeAndOwner(const std::filesystem::path& model, const std::filesystem::path& target) {
  struct stat info {};
  if (stat(model.c_str(), &info) != 0) Fail(errno, model);
  TFd fd(open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) Fail(errno, target);
  // Owner first: a change of owner clears the set-user-ID and set-group-ID bits.
  struct stat current {};
  if (fstat(fd.Get(), &current) != 0) Fail(errno, target);
  if ((current.st_uid != info.st_uid || current.st_gid != info.st_gid) &&
      fchown(fd.Get(), info.st_uid, info.st_gid) != 0) {
    Fail(errno, target);
  }
  if (fchmod(fd.Get(), info.st_mode & 07777) != 0) Fail(errno, target);
}

}  // namespace brevanto
