// The other program of the Windows tests. Roles:
//   args OUT ARG...              writes each argument it received on its own line to OUT
//   env NAME OUT                 writes the variable's value to OUT
//   exit CODE                    returns CODE
//   hang                         never returns by itself
//   hold-lock NAME READY RELEASE takes the named lock, creates READY, waits for RELEASE to exist
//   abandon-lock NAME            takes the named lock and ends without releasing it
//   append FILE TAG COUNT        appends COUNT lines "TAG <i>" to FILE as a shared log does
//   unprotect IN OUT             unprotects the blob in IN and writes the plain bytes to OUT
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/Files.h"
#include "platform/DataProtection.h"
#include "platform/Environment.h"
#include "platform/NamedLock.h"
#include "platform/SharedAppend.h"

namespace {

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brevanto;
  using namespace std::chrono_literals;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 100;
  const std::string& role = args[0];
  if (role == "args" && args.size() >= 2) {
    std::string text;
    for (size_t i = 2; i < args.size(); ++i) text += "[" + args[i] + "]\n";
    WriteAll(Utf8ToPath(args[1]), text);
    return 0;
  }
  if (role == "env" && args.size() == 3) {
    WriteAll(Utf8ToPath(args[2]), GetEnvironmentValue(args[1]));
    return 0;
  }
  if (role == "exit" && args.size() == 2) return std::stoi(args[1]);
  if (role == "hang") {
    for (;;) std::this_thread::sleep_for(1s);
  }
  if (role == "hold-lock" && args.size() == 4) {
    TNamedLock lock(args[1], {});
    if (!lock.TryLock(5000ms)) return 2;
    WriteAll(Utf8ToPath(args[2]), "held");
    // Bounded, so a test that dies never leaves this program behind for long.
    for (int i = 0; i < 600 && !std::filesystem::exists(Utf8ToPath(args[3])); ++i)
      std::this_thread::sleep_for(50ms);
    lock.Unlock();
    return 0;
  }
  if (role == "abandon-lock" && args.size() == 2) {
    static TNamedLock* lock = new TNamedLock(args[1], {});
    return lock->TryLock(5000ms) ? 0 : 2;
  }
  if (role == "append" && args.size() == 4) {
    const int count = std::stoi(args[3]);
    for (int i = 0; i < count; ++i) {
      const std::string line =
          args[2] + " " + std::to_string(i) + " " + std::string(200, 'x') + "\r\n";
      if (!AppendToSharedFile(Utf8ToPath(args[1]), line, kUtf8Bom)) return 3;
    }
    return 0;
  }
  if (role == "unprotect" && args.size() == 3) {
    const std::string blob = ReadAll(Utf8ToPath(args[1]));
    const auto plain = UnprotectData(
        std::span(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()), {});
    if (!plain) return 4;
    WriteAll(Utf8ToPath(args[2]), std::string(plain->begin(), plain->end()));
    return 0;
  }
  return 100;
}
