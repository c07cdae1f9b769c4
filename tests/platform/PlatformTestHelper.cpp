// A second process for the platform tests: it plays the other program on the same machine.
//
//   protect <out-file> <barrier-dir> <count>
//       Waits until <count> helpers have reached the barrier, then protects the text "race" and
//       writes the blob to <out-file>. The secret file comes from BREVANTO_MACHINE_KEY_FILE.
//   hold-lock <name> <lock-dir> <ready-file> <release-file>
//       Takes the named lock, creates <ready-file>, holds the lock until <release-file> exists.
//   write-atomic <file> <text>
//       Replaces <file> with <text> through WriteFileAtomic (the durability test traces it).
//   create-shared <folder>
//       Calls UseSharedFileCreationMask as a program's main does, then creates <folder>/file
//       and <folder>/sub the ordinary way.
//
// Exit codes: 0 done, 1 bad arguments, 2 lock not taken, 3 waited too long, 4 failure.

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "PlatformTestSupport.h"
#include "common/Files.h"
#include "platform/DataProtection.h"
#include "platform/FileCreationMask.h"
#include "platform/NamedLock.h"

namespace {

using namespace brevanto;
namespace fs = std::filesystem;

int CountReady(const fs::path& barrier) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(barrier))
    if (entry.path().extension() == ".ready") ++count;
  return count;
}

int Protect(const fs::path& out, const fs::path& barrier, int expected) {
  test::WriteFileBytes(barrier / (out.filename().string() + ".ready"), {});
  // All helpers leave the barrier within microseconds of each other, so their first use of the
  // secret really overlaps.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (CountReady(barrier) < expected) {
    if (std::chrono::steady_clock::now() >= deadline) return 3;
    std::this_thread::yield();
  }
  const auto blob = ProtectData(test::Bytes("race"));
  test::WriteFileBytes(out, blob);
  return 0;
}

int HoldLock(const std::string& name, const fs::path& lockDir, const fs::path& ready,
             const fs::path& release) {
  TNamedLock lock(name, lockDir);
  if (!lock.TryLock(std::chrono::seconds(10))) return 2;
  test::WriteFileBytes(ready, {});
  if (!test::WaitForFile(release, std::chrono::seconds(60))) return 3;
  lock.Unlock();
  return 0;
}

int CreateShared(const fs::path& folder) {
  UseSharedFileCreationMask();
  std::ofstream(folder / "file") << "x";
  fs::create_directory(folder / "sub");
  return fs::exists(folder / "file") && fs::is_directory(folder / "sub") ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "protect" && argc == 5) return Protect(argv[2], argv[3], std::stoi(argv[4]));
    if (mode == "hold-lock" && argc == 6) return HoldLock(argv[2], argv[3], argv[4], argv[5]);
    if (mode == "write-atomic" && argc == 4) {
      WriteFileAtomic(argv[2], argv[3]);
      return 0;
    }
    if (mode == "create-shared" && argc == 3) return CreateShared(argv[2]);
    std::fprintf(stderr,
                 "usage: protect | hold-lock | write-atomic | create-shared (see source)\n");
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "helper failed: %s\n", e.what());
    return 4;
  }
}
