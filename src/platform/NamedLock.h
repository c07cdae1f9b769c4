#pragma once

// A lock shared by name between processes of the machine (the desktop program and the service).
//
// POSIX: flock() on "<folder>/<name>.lock" (the name reduced to letters, digits, '.', '_', '-').
// The file is never deleted. A lock belongs to the open file, so two TNamedLock objects of one
// name exclude each other even inside one process and one thread, and Unlock may run on any
// thread. The folder must be reachable by both programs; it is created when missing, and a lock
// file that cannot be opened for writing is opened read-only (flock needs no write access).
//
// Windows: a mutex named "Global\<name>" whose security descriptor lets every account use it;
// when that fails, the one without security attributes, then opening the existing one, and last
// a session-local mutex. The folder is not used. A mutex belongs to a thread: two objects of one
// name exclude each other across threads, but the thread that holds it gets it again, and Unlock
// must run on the thread that locked. A mutex left by a dead owner (abandoned) counts as acquired.
//
// One object is used by one thread at a time; threads that contend each use their own object.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace brevanto {

class TNamedLock final {
 public:
  TNamedLock(std::string name, std::filesystem::path lockDir);
  ~TNamedLock();  // unlocks
  TNamedLock(const TNamedLock&) = delete;
  TNamedLock& operator=(const TNamedLock&) = delete;

  // Waits up to the time-out for the lock; false on time-out or when the lock cannot be
  // reached at all (callers may then go on without it). True at once when already held.
  [[nodiscard]] bool TryLock(std::chrono::milliseconds timeout);
  // Releases the lock; does nothing when it is not held.
  void Unlock() noexcept;
  [[nodiscard]] bool IsLocked() const noexcept;
  [[nodiscard]] const std::string& Name() const noexcept;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// Takes the lock for a scope; whether it got it is OwnsLock().
class TNamedLockGuard final {
 public:
  TNamedLockGuard(TNamedLock& lock, std::chrono::milliseconds timeout)
      : FLock(lock), FOwns(lock.TryLock(timeout)) {}
  ~TNamedLockGuard() {
    if (FOwns) FLock.Unlock();
  }
  TNamedLockGuard(const TNamedLockGuard&) = delete;
  TNamedLockGuard& operator=(const TNamedLockGuard&) = delete;

  [[nodiscard]] bool OwnsLock() const noexcept { return FOwns; }

 private:
  TNamedLock& FLock;
  bool FOwns;
};

}  // namespace brevanto
