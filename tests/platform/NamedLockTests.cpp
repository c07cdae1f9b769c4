/*
 * Tests TNamedLock, a lock identified by a name inside a folder, against a fresh temporary folder
 * for each test. The tests check that two objects with the same name exclude each other and
 * different names do not, that locking again while held needs one Unlock, and that TNamedLockGuard
 * and the destructor release the lock. They also check how a name maps to exactly one file inside
 * the folder, and that a second process holding the lock excludes this one. That second process is
 * the platform helper in hold-lock mode, and it is coordinated through ready and release files.
 */
#include "platform/NamedLock.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "PlatformTestSupport.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class NamedLockTest : public ::testing::Test {
 protected:
  // Nothing here creates this folder. The name-mapping test deletes it before each row and still
  // finds the file, so TryLock must create it.
  [[nodiscard]] fs::path LockDir() const { return FDir.Path() / "locks"; }

  // directory_iterator throws on a missing folder, so call this only after a lock has been taken.
  [[nodiscard]] std::vector<std::string> LockDirNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(LockDir()))
      names.push_back(entry.path().filename().string());
    return names;
  }

  test::TTempDir FDir;
};

TEST_F(NamedLockTest, SecondObjectOfTheSameNameIsExcluded) {
  TNamedLock first("SignInLock", LockDir());
  TNamedLock second("SignInLock", LockDir());
  ASSERT_TRUE(first.TryLock(0ms));
  EXPECT_TRUE(first.IsLocked());
  // Exclusion holds between two objects in one process: the 50 ms wait fails while first holds the
  // lock.
  EXPECT_FALSE(second.TryLock(50ms));
  EXPECT_FALSE(second.IsLocked());
  first.Unlock();
  EXPECT_FALSE(first.IsLocked());
  EXPECT_TRUE(second.TryLock(0ms));
  // The exclusion runs both ways: once second holds the lock, first cannot take it back.
  EXPECT_FALSE(first.TryLock(0ms));
}

TEST_F(NamedLockTest, DifferentNamesDoNotInterfere) {
  TNamedLock first("one", LockDir());
  TNamedLock second("two", LockDir());
  EXPECT_TRUE(first.TryLock(0ms));
  EXPECT_TRUE(second.TryLock(0ms));
}

TEST_F(NamedLockTest, LockingAgainWhileHeldNeedsOneUnlock) {
  TNamedLock lock("again", LockDir());
  ASSERT_TRUE(lock.TryLock(0ms));
  // A second TryLock on an already held lock still returns true, and the single Unlock below frees
  // it fully, as other proves.
  EXPECT_TRUE(lock.TryLock(0ms));
  lock.Unlock();
  TNamedLock other("again", LockDir());
  EXPECT_TRUE(other.TryLock(0ms));
}

TEST_F(NamedLockTest, GuardAndDestructorRelease) {
  TNamedLock probe("scoped", LockDir());
  {
    TNamedLock lock("scoped", LockDir());
    {
      TNamedLockGuard guard(lock, 0ms);
      ASSERT_TRUE(guard.OwnsLock());
      EXPECT_FALSE(probe.TryLock(0ms));
    }
    EXPECT_FALSE(lock.IsLocked());
    EXPECT_TRUE(probe.TryLock(0ms));
    {
      // The guard waits 20 ms and fails because probe holds the lock. Its destructor must then
      // leave probe's lock alone.
      TNamedLockGuard refused(lock, 20ms);
      EXPECT_FALSE(refused.OwnsLock());
    }
    // The refused guard must not have released the probe's lock.
    TNamedLock third("scoped", LockDir());
    EXPECT_FALSE(third.TryLock(0ms));
    probe.Unlock();
    // The lock is held when the scope ends, so only the destructor can have released it for probe
    // at the end.
    ASSERT_TRUE(lock.TryLock(0ms));
  }  // destroyed while holding
  EXPECT_TRUE(probe.TryLock(0ms));
}

TEST_F(NamedLockTest, NameBecomesOneFileInsideTheFolder) {
  struct TCase {
    std::string_view FName;
    std::string_view FFile;
  };
  // Each name maps to its expected file name. Spaces, slashes and backslashes become '_', and dots
  // stay, so "../escape" becomes ".._escape.lock" inside the folder. An empty name becomes
  // "_.lock".
  constexpr std::array kCases{
      TCase{"SignInLock", "SignInLock.lock"},
      TCase{"with space/and slash", "with_space_and_slash.lock"},
      TCase{"../escape", ".._escape.lock"},
      TCase{"Global\\Name", "Global_Name.lock"},
      TCase{"", "_.lock"},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(std::string(row.FName));
    // Emptying the folder for each row makes the listing show only that row's file.
    fs::remove_all(LockDir());
    TNamedLock lock(std::string(row.FName), LockDir());
    // Name() returns the name as given, not the mapped file name.
    EXPECT_EQ(lock.Name(), row.FName);
    ASSERT_TRUE(lock.TryLock(0ms));
    EXPECT_EQ(LockDirNames(), std::vector<std::string>{std::string(row.FFile)});
  }
  // Nothing was created beside the lock folder.
  std::vector<std::string> besides;
  // No file escaped into the parent, for example through "../escape".
  for (const auto& entry : fs::directory_iterator(FDir.Path()))
    besides.push_back(entry.path().filename().string());
  EXPECT_EQ(besides, std::vector<std::string>{"locks"});
}

TEST_F(NamedLockTest, LockFileStaysAfterUnlock) {
  // Removing it would let a waiter lock a file that a newcomer no longer finds.
  {
    TNamedLock lock("kept", LockDir());
    ASSERT_TRUE(lock.TryLock(0ms));
  }
  EXPECT_TRUE(fs::exists(LockDir() / "kept.lock"));
}

TEST_F(NamedLockTest, UnreachableFolderGivesFalse) {
  // A regular file sits where the lock folder should be, so the folder cannot be created. TryLock
  // must then return false; an exception would fail the test.
  test::WriteFileBytes(FDir.Path() / "file", test::Bytes("x"));
  TNamedLock lock("nowhere", FDir.Path() / "file");
  EXPECT_FALSE(lock.TryLock(0ms));
  EXPECT_FALSE(lock.IsLocked());
}

TEST_F(NamedLockTest, AnotherProcessHoldingTheLockExcludesUs) {
  const auto ready = FDir.Path() / "ready";
  const auto release = FDir.Path() / "release";
  const auto log = FDir.Path() / "helper.log";
  // The trailing & backgrounds the helper, so std::system returns as soon as the shell has started
  // it. Every argument is single-quoted for /bin/sh, and all helper output goes to the log.
  const std::string command =
      test::ShellQuote(PLATFORM_TEST_HELPER) + " hold-lock SignInLock " +
      test::ShellQuote(LockDir().string()) + " " + test::ShellQuote(ready.string()) + " " +
      test::ShellQuote(release.string()) + " >" + test::ShellQuote(log.string()) + " 2>&1 &";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The helper writes ready only after it has taken the lock.
  ASSERT_TRUE(test::WaitForFile(ready)) << "the helper did not take the lock";

  TNamedLock lock("SignInLock", LockDir());
  EXPECT_FALSE(lock.TryLock(200ms));
  EXPECT_FALSE(lock.IsLocked());

  // Creating release makes the helper Unlock and exit 0.
  test::WriteFileBytes(release, {});
  // Waits for the helper to let go; the bound is only there for a helper that never does.
  EXPECT_TRUE(lock.TryLock(30s));
  const auto helperLog = test::ReadFileBytes(log);
  // An empty log means the helper printed no usage or failure message.
  EXPECT_TRUE(helperLog.empty()) << std::string(helperLog.begin(), helperLog.end());
}

}  // namespace
}  // namespace brevanto
