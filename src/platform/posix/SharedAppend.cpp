#include "platform/SharedAppend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace brevanto {

namespace {

// Owner and group append (the service account and the desktop user share the group of the
// configuration folder); nothing for everyone else, as the programs' umask 007 gives every other
// file. Set explicitly so that a program started under another umask still creates it so.
constexpr mode_t kSharedFileMode = 0660;

// A process creates at most a handful of files at the same instant; a name already taken (a
// leftover of a crash with the same process id) is skipped this many times.
constexpr int kTempNameAttempts = 16;

// The file can vanish between creating and opening it (another process rotated it away); a
// few rounds cover that without looping forever on a folder that keeps failing.
constexpr int kOpenRounds = 3;

class TFileDescriptor final {
 public:
  explicit TFileDescriptor(int fd) noexcept : FFd(fd) {}
  ~TFileDescriptor() {
    if (FFd >= 0) close(FFd);
  }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  [[nodiscard]] int Get() const noexcept { return FFd; }
  [[nodiscard]] bool IsOpen() const noexcept { return FFd >= 0; }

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

// One write() for all bytes; a further write only for the rest of a short one.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool IsNoHardLinkError(int error) {
  return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS ||
         error == EXDEV || error == EMLINK;
}

// For file systems without hard links (FAT, some network mounts): an exclusive create. Another
// writer that opens the file between the create and the prefix write puts its line first.
bool CreateExclusive(const std::filesystem::path& file, std::string_view prefix) {
  const TFileDescriptor fd(OpenRetryingSignals(
      file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
      kSharedFileMode));
  if (!fd.IsOpen()) return errno == EEXIST;
  (void)fchmod(fd.Get(), kSharedFileMode);
  return WriteAll(fd.Get(), prefix);
}

// Makes the file exist, with the prefix in it when this call is the one that creates it. True
// when the file exists afterwards (made here or by someone else).
bool CreateWithPrefix(const std::filesystem::path& file, std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    auto temp = file;
    temp += ".new-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    int linkError = 0;
    {
      const TFileDescriptor fd(OpenRetryingSignals(
          temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
      if (!fd.IsOpen()) {
        if (errno == EEXIST) continue;
        return false;
      }
      // A file system without modes (FAT) refuses fchmod; the file is still usable.
      (void)fchmod(fd.Get(), kSharedFileMode);
      if (!WriteAll(fd.Get(), prefix)) {
        unlink(temp.c_str());
        return false;
      }
    }
    // link() never replaces: exactly one of several racing creators puts its file in place,
    // the others get EEXIST and append to the winner's.
    const bool linked = link(temp.c_str(), file.c_str()) == 0;
    if (!linked) linkError = errno;
    unlink(temp.c_str());
    if (linked || linkError == EEXIST) return true;
    if (IsNoHardLinkError(linkError)) return CreateExclusive(file, prefix);
    return false;
  }
  return false;
}

}  // namespace

bool AppendToSharedFile(const std::filesystem::path& file, std::string_view bytes,
                        std::string_view prefixIfCreated) noexcept {
  try {
    for (int round = 0; round < kOpenRounds; ++round) {
      const TFileDescriptor fd(OpenRetryingSignals(
          file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
      if (fd.IsOpen()) return WriteAll(fd.Get(), bytes);
      if (errno != ENOENT) return false;
      if (!CreateWithPrefix(file, prefixIfCreated)) return false;
    }
  } catch (...) {
    // Only allocation of the temporary name can throw.
  }
  return false;
}

}  // namespace brevanto
