// The program the process runner tests start (POSIX). It reports what it received and behaves
// as told:
//
//   record <out-file> [arguments...]
//       Writes a JSON record (argv, environment entries, working folder, open descriptors with
//       their targets, pid, process group) to <out-file> (temporary name, then rename) and
//       exits 0.
//   record-wait <out-file> <release-file> [arguments...]
//       Writes the record, then runs until <release-file> exists.
//   exit <code>               Exits with <code>.
//   print <out> <err>         Writes <out> to standard output, then <err> to standard error.
//   kill-self                 Dies from SIGKILL.
//   ignore-term <ready-file> <term-file>
//       Answers SIGTERM by creating <term-file> and running on; creates <ready-file>, then runs
//       until killed.
//   grandchild <pid-file> sleep|exit
//       Starts a grandchild in its group that ignores SIGTERM, writes the pid to <pid-file> and
//       runs until killed; then runs on itself (sleep) or exits 0 (exit).
//
// Exit codes other than the ones asked for: 1 bad arguments, 3 waited too long, 4 failure.
// "Runs" means at most 60 s, so a runner that fails to stop it leaves nothing behind for long.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "PlatformTestSupport.h"
#include "common/Json.h"

extern char** environ;

namespace {

using namespace brevanto;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLongest = 60s;

TJson DescribeSelf(int argc, char** argv) {
  TJson record = TJson::object();
  record["pid"] = static_cast<long long>(::getpid());
  record["pgid"] = static_cast<long long>(::getpgrp());
  // Descriptors first, before anything here opens one of its own.
  const fs::path fdDir = "/proc/self/fd";
  const fs::path ownListing = "/proc/" + std::to_string(::getpid()) + "/fd";
  TJson fds = TJson::object();
  for (const auto& entry : fs::directory_iterator(fdDir)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (ec || target == ownListing) continue;  // the listing's own descriptor
    fds[entry.path().filename().string()] = target.string();
  }
  record["fds"] = fds;
  TJson args = TJson::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  record["argv"] = args;
  TJson env = TJson::array();
  for (char** entry = environ; *entry != nullptr; ++entry) env.push_back(*entry);
  record["env"] = env;
  record["cwd"] = fs::current_path().string();
  return record;
}

void WriteRecord(const fs::path& out, const TJson& record) {
  const std::string text = record.dump(-1, ' ', false, TJson::error_handler_t::replace);
  test::WriteFileBytes(out, test::Bytes(text));
}

const char* gTermFile = nullptr;

extern "C" void OnTerm(int) {
  const int fd = ::open(gTermFile, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

int IgnoreTerm(const fs::path& ready, const char* termFile) {
  gTermFile = termFile;
  struct sigaction action {};
  action.sa_handler = OnTerm;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGTERM, &action, nullptr) != 0) return 4;
  test::WriteFileBytes(ready, {});
  std::this_thread::sleep_for(kLongest);
  return 0;
}

int Grandchild(const fs::path& pidFile, const std::string& then) {
  const pid_t pid = ::fork();
  if (pid < 0) return 4;
  if (pid == 0) {
    ::signal(SIGTERM, SIG_IGN);
    test::WriteFileBytes(pidFile, test::Bytes(std::to_string(::getpid())));
    std::this_thread::sleep_for(kLongest);
    ::_exit(0);
  }
  if (!test::WaitForFile(pidFile)) return 3;
  if (then == "exit") return 0;
  std::this_thread::sleep_for(kLongest);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "record" && argc >= 3) {
      WriteRecord(argv[2], DescribeSelf(argc, argv));
      return 0;
    }
    if (mode == "record-wait" && argc >= 4) {
      WriteRecord(argv[2], DescribeSelf(argc, argv));
      return test::WaitForFile(argv[3], std::chrono::duration_cast<std::chrono::seconds>(kLongest))
                 ? 0
                 : 3;
    }
    if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
    if (mode == "print" && argc == 4) {
      std::fputs(argv[2], stdout);
      std::fflush(stdout);
      std::fputs(argv[3], stderr);
      std::fflush(stderr);
      return 0;
    }
    if (mode == "kill-self" && argc == 2) {
      ::raise(SIGKILL);
      return 4;
    }
    if (mode == "ignore-term" && argc == 4) return IgnoreTerm(argv[2], argv[3]);
    if (mode == "grandchild" && argc == 4) return Grandchild(argv[2], argv[3]);
    std::fprintf(stderr,
                 "usage: record | record-wait | exit | print | kill-self | ignore-term | "
                 "grandchild (see source)\n");
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "helper failed: %s\n", e.what());
    return 4;
  }
}
