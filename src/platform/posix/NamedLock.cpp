/*
 * Gives an exclusive lock between processes, keyed by a name and held as flock on a file in a
 * given folder. TryLock opens or creates the file and repeats a non-blocking flock until it
 * succeeds or the timeout passes. The descriptor kept in TImpl is the lock itself, released by
 * Unlock or the destructor.
 */
#include "platform/NamedLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace brevanto {

namespace {

// flock() has no time-out; a non-blocking attempt is repeated at this interval instead.
constexpr std::chrono::milliseconds kPollInterval{10};

// For example, "db/main" becomes "db_main.lock" and an empty name becomes "_.lock". Names that
// differ only in replaced characters share one file and so one lock.
std::string LockFileName(const std::string& name) {
  std::string file;
  for (char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    file += keep ? c : '_';
  }
  if (file.empty()) file.push_back('_');
  file.append(".lock");
  return file;
}

}  // namespace

struct TNamedLock::TImpl final {
  std::string FName;
  std::filesystem::path FPath;
  int FFd = -1;
};

TNamedLock::TNamedLock(std::string name, std::filesystem::path lockDir)
    : FImpl(std::make_unique<TImpl>()) {
  FImpl->FPath = lockDir / LockFileName(name);
  FImpl->FName = std::move(name);
}

TNamedLock::~TNamedLock() {
  Unlock();
}

bool TNamedLock::TryLock(std::chrono::milliseconds timeout) {
  // If the lock is already held, this returns true without opening the file again.
  if (FImpl->FFd >= 0) return true;
  std::error_code ec;
  std::filesystem::create_directories(FImpl->FPath.parent_path(), ec);
  // 0666 before the umask: the other program, under another account, must be able to open it.
  int fd = open(FImpl->FPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  // When the file belongs to the other account and cannot be opened for writing, a read-only
  // descriptor still takes flock.
  if (fd < 0 && errno == EACCES) fd = open(FImpl->FPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      FImpl->FFd = fd;
      return true;
    }
    // Any other error ends the attempt at once.
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // The sleep never runs past the deadline, so a zero timeout makes exactly one attempt.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now));
  }
  close(fd);
  return false;
}

void TNamedLock::Unlock() noexcept {
  if (FImpl->FFd < 0) return;
  // Closing the only descriptor of this open file releases the lock.
  close(FImpl->FFd);
  FImpl->FFd = -1;
}

bool TNamedLock::IsLocked() const noexcept {
  return FImpl->FFd >= 0;
}

const std::string& TNamedLock::Name() const noexcept {
  return FImpl->FName;
}

}  // namespace brevanto
