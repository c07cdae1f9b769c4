/*
 * Tests TProcessRunner::Run by starting PROCESS_TEST_HELPER. That program either writes a JSON
 * record of what it received (argv, environment, working folder, open descriptors, pid, process
 * group) or behaves as told. Each test fills a TProcessRequest (program, arguments, environment
 * additions, working folder, output files, timeout, kill grace, stop flag) and checks the
 * TProcessResult fields Started, Error, ExitCode, TimedOut and Stopped. Tests that must act on a
 * running child use RunAndAct, which runs Run on a second thread and waits for a file the child
 * writes. Child liveness is read from /proc.
 */
#include "platform/ProcessRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "PlatformTestSupport.h"
#include "common/Json.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A missing file yields no bytes and so reads as empty, which ProcessGone relies on.
[[nodiscard]] std::string ReadText(const fs::path& path) {
  const auto bytes = test::ReadFileBytes(path);
  return {bytes.begin(), bytes.end()};
}

// Gone, or a zombie nobody has reaped yet (a container's first process may never reap).
[[nodiscard]] bool ProcessGone(const std::string& pid) {
  // The state letter follows the command name's closing parenthesis and one space. rfind handles
  // names that contain ')': in "12 (a) b) Z", close+2 lands on 'Z'.
  const std::string stat = ReadText("/proc/" + pid + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

// SIGKILL is delivered asynchronously; the bound only keeps a failing run from hanging.
[[nodiscard]] bool WaitUntilGone(const std::string& pid) {
  // Polls every 5 ms for up to 10 s.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ProcessGone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class ProcessRunnerTest : public ::testing::Test {
 protected:
  // Only Program and Arguments are set; every other request field keeps its default.
  [[nodiscard]] TProcessRequest Helper(std::vector<std::string> arguments) const {
    TProcessRequest request;
    request.Program = PROCESS_TEST_HELPER;
    request.Arguments = std::move(arguments);
    return request;
  }

  // A missing or unparsable record fails the test but still returns an empty object, so the caller
  // can go on reporting.
  [[nodiscard]] TJson ReadRecord(const fs::path& path) const {
    const auto parsed = TryParseJson(ReadText(path));
    EXPECT_TRUE(parsed.has_value()) << "no record at " << path;
    return parsed.value_or(TJson::object());
  }

  // Every entry starting with "name=" is collected, so a duplicated variable shows up as two
  // values.
  [[nodiscard]] static std::vector<std::string> EnvironmentEntries(const TJson& record,
                                                                   const std::string& name) {
    std::vector<std::string> values;
    for (const auto& entry : record["env"]) {
      const std::string text = entry.get<std::string>();
      if (text.starts_with(name + "=")) values.push_back(text.substr(name.size() + 1));
    }
    return values;
  }

  // Runs the request on another thread and hands back the result once the child has written
  // `ready`; `whileRunning` acts on the running child.
  template <typename F>
  TProcessResult RunAndAct(const TProcessRequest& request, const fs::path& ready, F whileRunning) {
    TProcessResult result;
    // result is written on the runner thread and read only after join.
    std::thread runner([&] { result = FRunner.Run(request); });
    const bool seen = test::WaitForFile(ready);
    // This runs even when ready never appeared, with seen false, so the action can still release
    // the child and join does not hang.
    whileRunning(seen);
    runner.join();
    EXPECT_TRUE(seen) << "the child never wrote " << ready;
    return result;
  }

  test::TTempDir FDir;
  TProcessRunner FRunner;
};

TEST_F(ProcessRunnerTest, ArgumentsArriveVerbatimWithoutAShell) {
  // The arguments hold quotes, substitutions, globs, redirection, a newline, an empty string,
  // non-ASCII UTF-8 bytes and a leading dash. A shell would change several of them, so every one
  // must arrive byte for byte.
  const std::vector<std::string> tricky = {"two words",
                                           R"(say "hi")",
                                           "it's",
                                           "$(id)",
                                           "`id`",
                                           "a;b",
                                           "*",
                                           "line1\nline2",
                                           "",
                                           "\xC5\x9F"
                                           "ifre \xC4\xB0",
                                           "$HOME",
                                           ">redirected",
                                           "a\\b\\",
                                           "--flag=x y",
                                           "-c"};
  const fs::path record = FDir.Path() / "record.json";
  auto arguments = std::vector<std::string>{"record", record.string()};
  arguments.insert(arguments.end(), tricky.begin(), tricky.end());
  TProcessRequest request = Helper(arguments);
  request.WorkingDirectory = FDir.Path();

  const TProcessResult result = FRunner.Run(request);
  ASSERT_TRUE(result.Started) << result.Error;
  EXPECT_EQ(result.ExitCode, 0);
  const TJson argv = ReadRecord(record)["argv"];
  // The child's argv is the program, "record", the record path, then the tricky arguments; hence
  // +3 here and the offset of 3 below.
  ASSERT_EQ(argv.size(), tricky.size() + 3);
  EXPECT_EQ(argv[0].get<std::string>(), PROCESS_TEST_HELPER);
  for (std::size_t i = 0; i < tricky.size(); ++i)
    EXPECT_EQ(argv[i + 3].get<std::string>(), tricky[i]) << "argument " << i;
  // A shell would have created it.
  EXPECT_FALSE(fs::exists(FDir.Path() / "redirected"));
}

TEST_F(ProcessRunnerTest, EnvironmentAdditionsArriveAndReplaceOursOnce) {
  // These are set in our own process. The request replaces one variable, adds another and leaves
  // the third to be inherited.
  test::TScopedEnvironment replaced("BREVANTO_PROC_REPLACED", "ours");
  test::TScopedEnvironment kept("BREVANTO_PROC_KEPT", "kept");
  const fs::path record = FDir.Path() / "record.json";
  TProcessRequest request = Helper({"record", record.string()});
  request.Environment = {{"BREVANTO_PROC_REPLACED", "theirs"},
                         {"BREVANTO_PROC_NEW", "a=b \xC3\xA7 $(id)"}};

  const TProcessResult result = FRunner.Run(request);
  ASSERT_TRUE(result.Started) << result.Error;
  const TJson json = ReadRecord(record);
  // Exactly one entry: the addition replaced our value rather than adding a second definition.
  EXPECT_EQ(EnvironmentEntries(json, "BREVANTO_PROC_REPLACED"), std::vector<std::string>{"theirs"});
  EXPECT_EQ(EnvironmentEntries(json, "BREVANTO_PROC_NEW"),
            std::vector<std::string>{"a=b \xC3\xA7 $(id)"});
  EXPECT_EQ(EnvironmentEntries(json, "BREVANTO_PROC_KEPT"), std::vector<std::string>{"kept"});
}

TEST_F(ProcessRunnerTest, SecretInTheEnvironmentNeverReachesTheArgumentVector) {
  const std::string secret = "s3cret-archive-password";
  const fs::path record = FDir.Path() / "record.json";
  const fs::path release = FDir.Path() / "release";
  // record-wait keeps the child alive until release exists, so its /proc cmdline can be read while
  // it runs.
  TProcessRequest request = Helper({"record-wait", record.string(), release.string(), "-hp"});
  request.Environment = {{"BREVANTO_ARCHIVE_PASSWORD", secret}};

  std::string cmdline;
  const TProcessResult result = RunAndAct(request, record, [&](bool seen) {
    if (seen) {
      // The pid comes from the record the child wrote before waiting.
      const auto pid = std::to_string(ReadRecord(record)["pid"].get<long long>());
      // What every local user can read while the child runs.
      cmdline = ReadText("/proc/" + pid + "/cmdline");
    }
    // The release is written even when the record was not seen, so the child ends and Run returns.
    test::WriteFileBytes(release, {});
  });
  ASSERT_TRUE(result.Started) << result.Error;
  EXPECT_EQ(result.ExitCode, 0);
  // Confirms the command line was really read before its lack of the secret counts for anything.
  ASSERT_NE(cmdline.find("record-wait"), std::string::npos);
  EXPECT_EQ(cmdline.find(secret), std::string::npos) << cmdline;
  EXPECT_EQ(ReadRecord(record)["argv"].dump().find(secret), std::string::npos);
  // It was delivered where it belongs.
  EXPECT_EQ(EnvironmentEntries(ReadRecord(record), "BREVANTO_ARCHIVE_PASSWORD"),
            std::vector<std::string>{secret});
}

TEST_F(ProcessRunnerTest, WorkingDirectoryIsTheRequestedOneOrOurs) {
  // The folder name contains a space and a non-ASCII byte.
  const fs::path work = FDir.Path() / "work \xC5\x9F";
  fs::create_directories(work);
  const fs::path record = FDir.Path() / "record.json";
  TProcessRequest request = Helper({"record", record.string()});
  request.WorkingDirectory = work;
  ASSERT_TRUE(FRunner.Run(request).Started);
  // The child reports a resolved path, so it is compared with the canonical form of the folder.
  EXPECT_EQ(fs::path(ReadRecord(record)["cwd"].get<std::string>()), fs::canonical(work));

  fs::remove(record);
  // An empty WorkingDirectory makes the child run in our current folder.
  request.WorkingDirectory.clear();
  ASSERT_TRUE(FRunner.Run(request).Started);
  EXPECT_EQ(fs::path(ReadRecord(record)["cwd"].get<std::string>()),
            fs::canonical(fs::current_path()));
}

TEST_F(ProcessRunnerTest, OutputFilesAreWrittenTruncatedAndPrivate) {
  const fs::path out = FDir.Path() / "out.txt";
  const fs::path err = FDir.Path() / "err.txt";
  // The older, longer content makes exact equality below prove truncation; writing in place would
  // leave its tail.
  test::WriteFileBytes(out, test::Bytes("an older and much longer output"));
  TProcessRequest request = Helper({"print", "to stdout", "to stderr"});
  request.StdOutFile = out;
  request.StdErrFile = err;

  const TProcessResult result = FRunner.Run(request);
  ASSERT_TRUE(result.Started) << result.Error;
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(ReadText(out), "to stdout");
  EXPECT_EQ(ReadText(err), "to stderr");
  // Only the permission bits are compared, and the file must be readable and writable by the owner
  // alone.
  EXPECT_EQ(fs::status(err).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ProcessRunnerTest, OneFileForBothStreamsKeepsBoth) {
  const fs::path log = FDir.Path() / "log.txt";
  TProcessRequest request = Helper({"print", "first\n", "second\n"});
  request.StdOutFile = log;
  // Two independent opens would each write from offset 0 and overwrite each other. Both lines in
  // order show that the two spellings ended up sharing one output.
  request.StdErrFile = FDir.Path() / "." / "log.txt";  // another spelling of the same file

  ASSERT_TRUE(FRunner.Run(request).Started);
  EXPECT_EQ(ReadText(log), "first\nsecond\n");
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ProcessRunnerTest, ChildInheritsNoDescriptorOfOurs) {
  // fopen without "e" leaves the descriptor inheritable, as a careless library would.
  const fs::path leaky = FDir.Path() / "leaky.txt";
  // Kept open across Run so the child could inherit it.
  std::FILE* open = std::fopen(leaky.c_str(), "w");
  ASSERT_NE(open, nullptr);
  const fs::path record = FDir.Path() / "record.json";
  TProcessRequest request = Helper({"record", record.string()});
  request.StdOutFile = FDir.Path() / "out.txt";

  const TProcessResult result = FRunner.Run(request);
  std::fclose(open);
  ASSERT_TRUE(result.Started) << result.Error;
  // Keys are descriptor numbers as strings. A string sort is enough for "0", "1", "2".
  const TJson fds = ReadRecord(record)["fds"];
  std::vector<std::string> numbers;
  for (const auto& [number, target] : fds.items()) numbers.push_back(number);
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::string>{"0", "1", "2"})) << fds.dump();
  // Streams the request leaves unset are connected to /dev/null.
  EXPECT_EQ(fds.value("0", ""), "/dev/null");
  EXPECT_EQ(fs::path(fds.value("1", "")), fs::canonical(FDir.Path() / "out.txt"));
  EXPECT_EQ(fds.value("2", ""), "/dev/null");
}

TEST_F(ProcessRunnerTest, ExitCodeIsTheChildsAndASignalDeathIsMinusOne) {
  // 255 is the largest exit status a child can report.
  for (const int code : {0, 1, 7, 255}) {
    const TProcessResult result = FRunner.Run(Helper({"exit", std::to_string(code)}));
    ASSERT_TRUE(result.Started) << result.Error;
    EXPECT_EQ(result.ExitCode, code);
    EXPECT_FALSE(result.TimedOut);
    EXPECT_FALSE(result.Stopped);
  }
  // Death by signal reports -1 and does not count as a timeout.
  const TProcessResult killed = FRunner.Run(Helper({"kill-self"}));
  ASSERT_TRUE(killed.Started) << killed.Error;
  EXPECT_EQ(killed.ExitCode, -1);
  EXPECT_FALSE(killed.TimedOut);
}

TEST_F(ProcessRunnerTest, BareNameIsLookedUpOnThePath) {
  TProcessRequest request;
  // "false" exists only by PATH lookup, and its exit code 1 shows it really ran.
  request.Program = "false";
  const TProcessResult result = FRunner.Run(request);
  ASSERT_TRUE(result.Started) << result.Error;
  EXPECT_EQ(result.ExitCode, 1);
}

TEST_F(ProcessRunnerTest, WhatCannotStartIsReportedNotRaised) {
  const fs::path notExecutable = FDir.Path() / "script.sh";
  // The script is valid but lacks the execute bit.
  test::WriteFileBytes(notExecutable, test::Bytes("#!/bin/sh\nexit 0\n"));
  fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write);

  struct TCase {
    const char* why;
    fs::path program;
    fs::path workingDirectory;
    std::string mention;
  };
  // mention is the text the error must contain. For the empty program it is "", which find always
  // matches, so that case checks only that the error is non-empty.
  const std::array cases{
      TCase{"missing program", FDir.Path() / "no-such-program", {}, "no-such-program"},
      TCase{"bare name not on PATH", "brevanto-no-such-program", {}, "brevanto-no-such-program"},
      TCase{"not executable", notExecutable, {}, "script.sh"},
      TCase{"missing working folder", PROCESS_TEST_HELPER, FDir.Path() / "gone", "gone"},
      TCase{"empty program name", {}, {}, ""},
  };
  for (const TCase& c : cases) {
    TProcessRequest request;
    request.Program = c.program;
    request.WorkingDirectory = c.workingDirectory;
    request.StdOutFile = FDir.Path() / "out.txt";
    const TProcessResult result = FRunner.Run(request);
    // Failures must come back in the result; an exception would fail the test instead.
    EXPECT_FALSE(result.Started) << c.why;
    EXPECT_FALSE(result.Error.empty()) << c.why;
    EXPECT_NE(result.Error.find(c.mention), std::string::npos) << c.why << ": " << result.Error;
    EXPECT_EQ(result.ExitCode, -1) << c.why;
  }
}

TEST_F(ProcessRunnerTest, TimeOutStopsTheChildAndItsSigtermIgnoringGrandchild) {
  // The grandchild must exist before the bound passes; a machine too busy to start it in time
  // gets a longer bound.
  for (const auto bound : {300ms, 1000ms, 4000ms}) {
    // Each attempt gets its own pid file, so a file left by an earlier attempt is not mistaken for
    // this one's.
    const fs::path pidFile = FDir.Path() / ("grandchild-" + std::to_string(bound.count()));
    TProcessRequest request = Helper({"grandchild", pidFile.string(), "sleep"});
    request.Timeout = bound;
    // The child and grandchild get 200 ms after the timeout's first signal before the runner must
    // end them otherwise.
    request.KillGrace = 200ms;
    const TProcessResult result = FRunner.Run(request);
    ASSERT_TRUE(result.Started) << result.Error;
    EXPECT_TRUE(result.TimedOut);
    EXPECT_FALSE(result.Stopped);
    EXPECT_EQ(result.ExitCode, -1);
    // No pid file means the grandchild had not started before the bound passed, so the next,
    // longer bound is tried.
    if (!fs::exists(pidFile)) continue;
    // The grandchild ignores SIGTERM, so its disappearance shows the runner reached the whole
    // group with a signal it cannot ignore.
    EXPECT_TRUE(WaitUntilGone(ReadText(pidFile))) << "grandchild " << ReadText(pidFile);
    return;
  }
  FAIL() << "the grandchild never started";
}

TEST_F(ProcessRunnerTest, WhatTheChildLeavesRunningIsStoppedWhenItEnds) {
  const fs::path pidFile = FDir.Path() / "grandchild";
  // The child exits 0 right after starting the grandchild, and the runner must still stop what it
  // left in the group.
  TProcessRequest request = Helper({"grandchild", pidFile.string(), "exit"});
  request.KillGrace = 200ms;
  const TProcessResult result = FRunner.Run(request);
  ASSERT_TRUE(result.Started) << result.Error;
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_FALSE(result.TimedOut);
  ASSERT_TRUE(fs::exists(pidFile));
  EXPECT_TRUE(WaitUntilGone(ReadText(pidFile))) << "grandchild " << ReadText(pidFile);
}

TEST_F(ProcessRunnerTest, StopFromAnotherThreadEndsTheRun) {
  const fs::path record = FDir.Path() / "record.json";
  std::atomic<bool> stop{false};
  // Released only by the stop: the child would run for a minute otherwise.
  TProcessRequest request =
      Helper({"record-wait", record.string(), (FDir.Path() / "never").string()});
  // The runner sees the flag through this pointer; it is set from the test thread while Run is
  // running.
  request.StopRequested = &stop;
  request.KillGrace = 200ms;

  // The stop is set only once the child has written its record, so a running child is what gets
  // stopped.
  const TProcessResult result = RunAndAct(request, record, [&](bool) { stop = true; });
  ASSERT_TRUE(result.Started) << result.Error;
  EXPECT_TRUE(result.Stopped);
  EXPECT_FALSE(result.TimedOut);
  EXPECT_EQ(result.ExitCode, -1);
  const TJson json = ReadRecord(record);
  // It led a group of its own, which is what the stop reached.
  EXPECT_EQ(json["pgid"], json["pid"]);
  EXPECT_TRUE(WaitUntilGone(std::to_string(json["pid"].get<long long>())));
}

TEST_F(ProcessRunnerTest, ChildIgnoringSigtermIsKilledAfterTheGrace) {
  const fs::path ready = FDir.Path() / "ready";
  const fs::path term = FDir.Path() / "term";
  std::atomic<bool> stop{false};
  // This child answers SIGTERM by creating term and running on.
  TProcessRequest request = Helper({"ignore-term", ready.string(), term.string()});
  request.StopRequested = &stop;
  request.KillGrace = 200ms;

  // Stopped with -1 means the run ended even though the child survived SIGTERM.
  const TProcessResult result = RunAndAct(request, ready, [&](bool) { stop = true; });
  ASSERT_TRUE(result.Started) << result.Error;
  EXPECT_TRUE(result.Stopped);
  EXPECT_EQ(result.ExitCode, -1);
  // The polite stop came first; the run ended anyway, so the hard one followed.
  EXPECT_TRUE(fs::exists(term));
}

}  // namespace
}  // namespace brevanto
