// The Win32 facilities of the platform layer, for real: data protection, the named lock, shared
// appending, the environment folders and the process runner with cmd.exe and the test child.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/Files.h"
#include "common/Strings.h"
#include "platform/DataProtection.h"
#include "platform/Environment.h"
#include "platform/NamedLock.h"
#include "platform/ProcessRunner.h"
#include "platform/SharedAppend.h"
#include "support/TestSupport.h"
#include "windows/WindowsTestSupport.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using testing::ReadTextFile;
using testing::TTempDir;

// Copies each character as one byte. An empty view gives an empty vector, which the cases use as
// "no entropy".
std::vector<std::uint8_t> Bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Appends the tick count so lock names, which other processes can see, differ between cases and
// runs.
std::string UniqueName(const std::string& stem) {
  return "BrevantoTest-" + stem + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Built beside this program.
std::filesystem::path ChildProgram() {
  // Looks in the folder of the running test program.
  return GetProgramFilePath().parent_path() / "windows_test_child.exe";
}

class Win32Test : public ::testing::Test {
 protected:
  TProcessResult RunChild(std::vector<std::string> arguments,
                          std::map<std::string, std::string> environment = {}) {
    TProcessRequest request;
    request.Program = ChildProgram();
    request.Arguments = std::move(arguments);
    request.Environment = std::move(environment);
    // Long enough never to stop a working child. Only a hung child reaches it.
    request.Timeout = 60s;  // a safety bound only
    return FRunner.Run(request);
  }

  TTempDir FDir;
  TProcessRunner FRunner;
};

// --- data protection -------------------------------------------------------------------------

TEST_F(Win32Test, ProtectedValuesRoundTripAndAreNotPlainText) {
  const std::string secret = "sifre: Gizli-Parola-123";
  // Runs with empty and with non-empty entropy. The blob must not contain the plain text, and the
  // same entropy must restore it exactly.
  for (const std::string& entropy : {std::string(), std::string("ek-anahtar")}) {
    const auto blob = ProtectData(Bytes(secret), Bytes(entropy));
    const std::string blobText(blob.begin(), blob.end());
    EXPECT_EQ(blobText.find("Gizli-Parola"), std::string::npos);
    const auto plain = UnprotectData(blob, Bytes(entropy));
    ASSERT_TRUE(plain.has_value()) << "entropy '" << entropy << "'";
    EXPECT_EQ(std::string(plain->begin(), plain->end()), secret);
  }
}

TEST_F(Win32Test, WrongEntropyOrAChangedBlobDoesNotUnprotect) {
  const auto blob = ProtectData(Bytes("deger"), Bytes("dogru"));
  // A wrong entropy, a missing entropy and an empty blob each give an empty optional, not an
  // exception.
  EXPECT_FALSE(UnprotectData(blob, Bytes("yanlis")).has_value());
  EXPECT_FALSE(UnprotectData(blob, {}).has_value());
  EXPECT_FALSE(UnprotectData({}, {}).has_value());
  // A changed byte near the end (inside the encrypted data or its signature).
  auto changed = blob;
  // Flips the lowest bit of the fifth byte from the end, so the blob must be at least five bytes
  // long.
  changed[changed.size() - 5] ^= 0x01;
  EXPECT_FALSE(UnprotectData(changed, Bytes("dogru")).has_value());
}

TEST_F(Win32Test, AnotherProcessOfTheMachineUnprotectsOurValue) {
  // Protected with empty entropy. The child reads the blob from a file and writes the plain text
  // back, which proves another process can unprotect it.
  const auto blob = ProtectData(Bytes("makine kapsami"), {});
  const auto in = FDir / "blob.bin";
  const auto out = FDir / "plain.txt";
  testing::WriteTextFile(in, std::string(blob.begin(), blob.end()));
  const TProcessResult result = RunChild({"unprotect", PathToUtf8(in), PathToUtf8(out)});
  ASSERT_TRUE(result.Started) << result.Error;
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(ReadTextFile(out), "makine kapsami");
}

// --- named lock --------------------------------------------------------------------------------

TEST_F(Win32Test, NamedLockExcludesAnotherThreadAndIsFreeAfterUnlock) {
  const std::string name = UniqueName("thread");
  TNamedLock first(name, {});
  ASSERT_TRUE(first.TryLock(0ms));
  // Starts as true, so the first expectation passes only if the thread really got false.
  bool otherGot = true;
  std::thread([&] {
    TNamedLock second(name, {});
    otherGot = second.TryLock(0ms);
  }).join();
  EXPECT_FALSE(otherGot);
  // After Unlock, a new lock on the same name in another thread must acquire at once.
  first.Unlock();
  std::thread([&] {
    TNamedLock second(name, {});
    otherGot = second.TryLock(0ms);
  }).join();
  EXPECT_TRUE(otherGot);
}

TEST_F(Win32Test, NamedLockHeldByAnotherProcessExcludesUsUntilItLetsGo) {
  const std::string name = UniqueName("process");
  const auto ready = FDir / "ready";
  const auto release = FDir / "release";
  TProcessResult result;
  std::thread child([&] {
    // The result is written in the thread and read only after join.
    result = RunChild({"hold-lock", name, PathToUtf8(ready), PathToUtf8(release)});
  });
  // The child reports when it holds the lock; this waits for that event, not for a time.
  for (int i = 0; i < 1200 && !std::filesystem::exists(ready); ++i)
    std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(std::filesystem::exists(ready));
  TNamedLock ours(name, {});
  // The child still holds the lock, so a zero wait must fail.
  EXPECT_FALSE(ours.TryLock(0ms));
  testing::WriteTextFile(release, "go");
  // Waits for the child to let go (the 5 s bound of the programs).
  EXPECT_TRUE(ours.TryLock(5000ms));
  child.join();
  EXPECT_TRUE(result.Started) << result.Error;
  EXPECT_EQ(result.ExitCode, 0);
}

TEST_F(Win32Test, NamedLockLeftByADeadProcessCountsAsAcquired) {
  // The child takes the lock and exits without unlocking. A later TryLock must succeed instead of
  // failing or hanging.
  const std::string name = UniqueName("abandoned");
  const TProcessResult result = RunChild({"abandon-lock", name});
  ASSERT_TRUE(result.Started) << result.Error;
  ASSERT_EQ(result.ExitCode, 0);
  TNamedLock ours(name, {});
  EXPECT_TRUE(ours.TryLock(5000ms));
}

// --- shared appending --------------------------------------------------------------------------

TEST_F(Win32Test, ProcessesAppendingAtOnceKeepEveryLineWholeAndOnePrefix) {
  // Runs 4 writers with 200 lines each, 800 lines in all, as separate processes started at once.
  if (testing::UnderWine()) GTEST_SKIP() << testing::kWineAppendReason;
  const auto log = FDir / "log.txt";
  constexpr int kWriters = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> writers;
  std::vector<TProcessResult> results(kWriters);
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      results[static_cast<size_t>(w)] =
          RunChild({"append", PathToUtf8(log), "w" + std::to_string(w), std::to_string(kLines)});
    });
  for (auto& writer : writers) writer.join();
  for (const auto& result : results) {
    ASSERT_TRUE(result.Started) << result.Error;
    EXPECT_EQ(result.ExitCode, 0);
  }
  const std::string text = ReadTextFile(log);
  ASSERT_TRUE(text.starts_with(kUtf8Bom));
  // The BOM must appear only at the start. A second one would mean two writers each took the file
  // for new.
  EXPECT_EQ(text.find(kUtf8Bom, 1), std::string::npos);
  std::map<std::string, int> perWriter;
  int lines = 0;
  for (std::string line : Split(std::string(StripUtf8Bom(text)), '\n')) {
    if (line.empty()) continue;
    ++lines;
    // Split on '\n' leaves the '\r' at the end. Each line must end with 200 'x' and '\r', or it
    // was torn by another writer.
    ASSERT_TRUE(line.ends_with(std::string(200, 'x') + "\r")) << "torn line: " << line;
    // Counts by the text before the first space, the writer tag such as "w2".
    ++perWriter[line.substr(0, line.find(' '))];
  }
  EXPECT_EQ(lines, kWriters * kLines);
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(perWriter["w" + std::to_string(w)], kLines);
}

TEST_F(Win32Test, AppendGoesOnWhileTheFileIsOpenAndAfterItIsRenamed) {
  const auto log = FDir / "log.txt";
  ASSERT_TRUE(AppendToSharedFile(log, "one\r\n", kUtf8Bom));
  {
    // A reader holding the file open (as the desktop program's log view does) shuts no writer out.
    std::ifstream reader(log, std::ios::binary);
    ASSERT_TRUE(reader.good());
    ASSERT_TRUE(AppendToSharedFile(log, "two\r\n", kUtf8Bom));
  }
  // Rotation renames the file away; the next append starts a new one with its prefix.
  std::filesystem::rename(log, FDir / "log.old.txt");
  ASSERT_TRUE(AppendToSharedFile(log, "three\r\n", kUtf8Bom));
  EXPECT_EQ(ReadTextFile(FDir / "log.old.txt"), std::string(kUtf8Bom) + "one\r\ntwo\r\n");
  EXPECT_EQ(ReadTextFile(log), std::string(kUtf8Bom) + "three\r\n");
  // A folder that does not exist gives false, not an exception.
  EXPECT_FALSE(AppendToSharedFile(FDir / "yok" / "log.txt", "x", kUtf8Bom));
}

// --- environment ---------------------------------------------------------------------------------

TEST_F(Win32Test, EnvironmentValuesRoundTripInUtf8AndReachChildren) {
  const std::string name = "BREVANTO_WIN_TEST_VALUE";
  // A UTF-8 value with non-ASCII letters. It must come back byte for byte from this process and
  // from the child.
  const std::string value =
      "\xC3\x87"
      "a\xC4\x9Fr\xC4\xB1 ve bo\xC5\x9Fluk";  // Turkish letters
  SetEnvironmentValue(name, value);
  EXPECT_EQ(GetEnvironmentValue(name), value);
  const auto out = FDir / "env.txt";
  const TProcessResult result = RunChild({"env", name, PathToUtf8(out)});
  ASSERT_TRUE(result.Started) << result.Error;
  // The child reads it back through the same platform call.
  EXPECT_EQ(ReadTextFile(out), value);
  UnsetEnvironmentValue(name);
  // After unsetting, the value reads as an empty string.
  EXPECT_EQ(GetEnvironmentValue(name), "");
}

TEST_F(Win32Test, WellKnownFoldersComeFromTheSystem) {
  // Each folder must equal the system's own environment value, and the machine state folder must
  // sit below the program data folder.
  EXPECT_EQ(GetProgramDataDir(), Utf8ToPath(GetEnvironmentValue("PROGRAMDATA")));
  EXPECT_FALSE(GetProgramDataDir().empty());
  EXPECT_EQ(GetAppDataDir(), Utf8ToPath(GetEnvironmentValue("APPDATA")));
  EXPECT_EQ(GetMachineStateDir(), GetProgramDataDir() / "Brevanto");
  EXPECT_TRUE(std::filesystem::is_directory(GetPrivateTempDir()));
  EXPECT_TRUE(SameText(GetComputerName(), GetEnvironmentValue("COMPUTERNAME")))
      << GetComputerName();
  EXPECT_FALSE(GetComputerName().empty());
  EXPECT_TRUE(SameText(PathToUtf8(GetProgramFilePath().filename()), "windows_platform_tests.exe"))
      << PathToUtf8(GetProgramFilePath());
  // Empty on this platform.
  EXPECT_TRUE(GetMachineConfigDir().empty());
}

// --- process runner ------------------------------------------------------------------------------

TEST_F(Win32Test, CmdExitCodeAndOutputComeBack) {
  TProcessRequest request;
  request.Program = "cmd.exe";
  // No space before the '&', so the output is the word followed by a line end. Trim removes that
  // line end, and exit 7 must come back as the exit code.
  request.Arguments = {"/c", "echo merhaba& exit 7"};
  request.StdOutFile = FDir / "out.txt";
  request.Timeout = 60s;
  const TProcessResult result = FRunner.Run(request);
  ASSERT_TRUE(result.Started) << result.Error;
  EXPECT_EQ(result.ExitCode, 7);
  EXPECT_EQ(Trim(ReadTextFile(FDir / "out.txt")), "merhaba");
}

TEST_F(Win32Test, ArgumentsArriveExactlyAsGiven) {
  // Covers spaces, an empty argument, an embedded quote, a trailing backslash, backslashes before
  // a quote and shell characters. The child writes each one in brackets on its own line, so an
  // empty argument shows as "[]" and a lost or split one shifts the lines.
  const std::vector<std::string> tricky = {"plain",
                                           "with space",
                                           "",
                                           "quote\"inside",
                                           "trailing\\",
                                           "back\\\\\"slash",
                                           "C:\\Program Files\\x\\",
                                           "-Mode",
                                           "a&b|c>d"};
  std::vector<std::string> arguments = {"args", PathToUtf8(FDir / "args.txt")};
  arguments.insert(arguments.end(), tricky.begin(), tricky.end());
  const TProcessResult result = RunChild(arguments);
  ASSERT_TRUE(result.Started) << result.Error;
  EXPECT_EQ(result.ExitCode, 0);
  std::string expected;
  for (const auto& argument : tricky) expected += "[" + argument + "]\n";
  EXPECT_EQ(ReadTextFile(FDir / "args.txt"), expected);
}

TEST_F(Win32Test, EnvironmentOfTheRequestReachesTheChildOnly) {
  const auto out = FDir / "secret.txt";
  // The variable is given only in the request. The child must see it while this process still
  // reads it as empty.
  const TProcessResult result = RunChild({"env", "RAR", PathToUtf8(out)}, {{"RAR", "-hpGizli"}});
  ASSERT_TRUE(result.Started) << result.Error;
  EXPECT_EQ(ReadTextFile(out), "-hpGizli");
  EXPECT_EQ(GetEnvironmentValue("RAR"), "");
}

TEST_F(Win32Test, ChildPastItsBoundIsStopped) {
  TProcessRequest request;
  request.Program = ChildProgram();
  request.Arguments = {"hang"};
  // The child never exits on its own. After 300 ms the runner must stop it, report TimedOut and
  // set ExitCode to -1.
  request.Timeout = 300ms;
  const TProcessResult result = FRunner.Run(request);
  ASSERT_TRUE(result.Started) << result.Error;
  EXPECT_TRUE(result.TimedOut);
  EXPECT_EQ(result.ExitCode, -1);
}

TEST_F(Win32Test, MissingProgramIsReportedNotRaised) {
  TProcessRequest request;
  // The program file does not exist. The runner must report Started false with an error text
  // instead of raising.
  request.Program = FDir / "yok.exe";
  const TProcessResult result = FRunner.Run(request);
  EXPECT_FALSE(result.Started);
  EXPECT_FALSE(result.Error.empty());
}

}  // namespace
}  // namespace brevanto
