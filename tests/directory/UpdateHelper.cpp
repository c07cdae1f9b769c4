// A program for the self-update tests: carries the version marker it was built with, is large
// enough to pass the size check, and can keep running while its file is replaced.
//
//   update_helper --version                  prints its version
//   update_helper --ready FILE --wait FILE   writes FILE (ready), runs until the second exists

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "directory/uAppUpdater.h"

#ifndef HELPER_VERSION
#error "HELPER_VERSION names the version this build carries"
#endif

namespace {
BREVANTO_DEFINE_VERSION_MARKER(kHelperMarker, HELPER_VERSION);
// 80 KiB of data: a program below 64 KiB is refused as a truncated download.
[[gnu::used]] const char kPadding[80 * 1024] = {1};
}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path ready;
  std::filesystem::path wait;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--version") {
      std::cout << HELPER_VERSION << std::endl;
      return 0;
    }
    if (arg == "--ready" && i + 1 < argc) ready = argv[++i];
    if (arg == "--wait" && i + 1 < argc) wait = argv[++i];
  }
  if (!ready.empty()) std::ofstream(ready) << HELPER_VERSION;
  // Bounded: a test that fails to release it does not leave it running for long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!wait.empty() && !std::filesystem::exists(wait)) {
    if (std::chrono::steady_clock::now() > deadline) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The running image is still the old program: answer with the version it was built with.
  std::cout << HELPER_VERSION << std::endl;
  return 0;
}
