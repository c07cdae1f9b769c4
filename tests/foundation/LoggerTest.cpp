/*
 * Tests the process-wide logger: line format, level names, printf-style variants, exception lines,
 * the init and shutdown lifecycle, size-based rotation into log.old.txt, and retrying a failed
 * append with pauses. A manual clock and a scripted sleeper make every stamp and every pause
 * known, so whole files can be compared byte for byte. The shared-append facility underneath is
 * tested on its own, including racing creators. The two-program tests start child processes
 * through RunChildren, which RunChild meets at a file barrier; they then check each log generation
 * with regular expressions.
 */
#include "foundation/uLogger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/Errors.h"
#include "common/Files.h"
#include "platform/Environment.h"
#include "platform/NamedLock.h"
#include "platform/ProcessRunner.h"
#include "platform/SharedAppend.h"
#include "support/TestSupport.h"

// The log is process-wide state. Every test starts it in its own folder and shuts it down at
// the end, so the tests do not depend on each other's order even in one process. The
// cross-process tests start this same executable again with kChildFlag (see main below).

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadTextFile;
using testing::TManualClock;
using testing::TTempDir;
using testing::WriteTextFile;

// main runs RunChild instead of the suite when this is the first argument; RunChildren passes it
// followed by seven values, giving the nine argv entries RunChild checks for.
constexpr std::string_view kChildFlag = "--logger-child";
// The byte-order mark as std::string, so expected texts can be built with +, and its size can be
// subtracted when a file must have an exact byte count.
const std::string kBom(kUtf8Bom);

// A sleeper that records the waits and can run an action at each, e.g. to mend the cause of a
// failure while the logger pauses.
class TScriptedSleeper final : public ISleeper {
 public:
  // Records the wait under the mutex, then runs the action with the number of waits so far (1 on
  // the first pause), so an action can react to a given attempt. The action runs while the mutex
  // is held, so it must not call Waits or OnSleep.
  void Sleep(std::chrono::milliseconds duration) override {
    std::lock_guard lock(FMutex);
    FWaits.push_back(duration);
    if (FAction) FAction(FWaits.size());
  }
  // Replaces any earlier action; an empty function turns it off.
  void OnSleep(std::function<void(std::size_t)> action) {
    std::lock_guard lock(FMutex);
    FAction = std::move(action);
  }
  // Returns a copy taken under the lock, so a test can compare it while logger threads may still
  // be sleeping.
  [[nodiscard]] std::vector<std::chrono::milliseconds> Waits() const {
    std::lock_guard lock(FMutex);
    return FWaits;
  }

 private:
  // mutable so that the const Waits can lock it.
  mutable std::mutex FMutex;
  std::vector<std::chrono::milliseconds> FWaits;
  std::function<void(std::size_t)> FAction;
};

// 2024-03-05 07:08:09 local time: every stamp of a test is known in advance.
std::chrono::system_clock::time_point FixedInstant() {
  // Start value of the manual clock, so banner and line stamps equal kStamp until a test advances
  // the clock.
  return FromLocalDateTime(EncodeDateTime(2024, 3, 5, 7, 8, 9));
}
constexpr std::string_view kStamp = "2024-03-05 07:08:09";
const std::string kBanner = "=== Uygulama basladi: 2024-03-05 07:08:09 ===\r\n";

// Builds an expected log line: stamp, level in brackets, one space, message, CR LF. The level must
// already be padded to five characters, such as "INFO " with its trailing space.
std::string Line(std::string_view level, std::string_view message) {
  return std::string(kStamp) + " [" + std::string(level) + "] " + std::string(message) + "\r\n";
}

class LoggerTest : public ::testing::Test {
 protected:
  // Shutting down after each test frees the process-wide logger, so the next Init opens a new
  // session.
  void TearDown() override { ShutdownLogger(); }

  // A zero rotation-lock wait makes a held lock skip rotation at once instead of blocking. The
  // manual clock and scripted sleeper make stamps and retry pauses deterministic.
  void Init(const fs::path& dir, std::uint64_t threshold = kLogRotationThreshold) {
    TLoggerOptions options;
    options.FRotationThreshold = threshold;
    options.FClock = &FClock;
    options.FSleeper = &FSleeper;
    options.FRotationLockWait = 0ms;
    options.FRestartAfterShutdown = true;  // every test starts its own log in this process
    InitLogger(dir, options);
  }
  // Most tests start the log here; the folder does not exist until Init creates it.
  [[nodiscard]] fs::path LogDir() const { return FDir.Path() / "config"; }
  [[nodiscard]] fs::path LogFile() const { return LogDir() / "log.txt"; }
  [[nodiscard]] fs::path OldLogFile() const { return LogDir() / "log.old.txt"; }
  [[nodiscard]] std::string LogText() const { return ReadTextFile(LogFile()); }

  TTempDir FDir;
  TManualClock FClock{FixedInstant()};
  TScriptedSleeper FSleeper;
};

TEST_F(LoggerTest, CallsBeforeInitWriteNothing) {
  // The error object lets LogException with an exception be covered before init as well.
  const EBrevantoError error("Hata");
  LogDebug("a");
  LogInfo("b");
  LogWarn("c");
  LogError("d");
  LogInfoFmt("%d", 1);
  LogErrorFmt("%s", "x");
  LogException("e");
  LogException("f", &error);
  EXPECT_FALSE(IsLoggerInitialized());
  EXPECT_FALSE(fs::exists(LogDir()));

  Init(LogDir());
  // After init the file holds only BOM and banner, so none of the earlier calls were buffered for
  // later.
  EXPECT_EQ(LogText(), kBom + kBanner);
}

TEST_F(LoggerTest, InitCreatesTheFolderWithParentsAndWritesBomAndBanner) {
  const fs::path nested = FDir.Path() / "a" / "b" / "config";
  Init(nested);
  EXPECT_TRUE(IsLoggerInitialized());
  EXPECT_EQ(ReadTextFile(nested / "log.txt"), kBom + kBanner);
}

TEST_F(LoggerTest, SecondInitKeepsTheFirstFolderAndWritesNoSecondBanner) {
  Init(LogDir());
  // The second call is ignored: the other folder is never made and lines still go to the first
  // file.
  Init(FDir.Path() / "other");
  LogInfo("hala ilk klasor");
  EXPECT_FALSE(fs::exists(FDir.Path() / "other"));
  EXPECT_EQ(LogText(), kBom + kBanner + Line("INFO ", "hala ilk klasor"));
}

TEST_F(LoggerTest, ExistingLogIsAppendedWithoutASecondBom) {
  fs::create_directories(LogDir());
  // An existing file that already has a BOM: init appends the banner after the old content and
  // adds no second BOM.
  WriteTextFile(LogFile(), kBom + "eski satir\r\n");
  Init(LogDir());
  LogWarn("yeni");
  EXPECT_EQ(LogText(), kBom + "eski satir\r\n" + kBanner + Line("WARN ", "yeni"));
}

TEST_F(LoggerTest, EachLevelWritesItsFiveCharacterName) {
  struct TCase {
    // Function pointer type matching the noexcept signature of the level functions.
    void (*FLog)(std::string_view) noexcept;
    std::string_view FName;
  };
  const std::array cases{TCase{&LogDebug, "DEBUG"}, TCase{&LogInfo, "INFO "},
                         TCase{&LogWarn, "WARN "}, TCase{&LogError, "ERROR"}};
  Init(LogDir());
  std::string expected = kBom + kBanner;
  for (const auto& row : cases) {
    row.FLog("seviye");
    expected += Line(row.FName, "seviye");
  }
  EXPECT_EQ(LogText(), expected);
}

TEST_F(LoggerTest, FormatLogLineNamesUnknownLevelsWithQuestionMarks) {
  // The 999 ms are not printed; stamps carry whole seconds only.
  const TDateTime time = EncodeDateTime(2023, 12, 31, 23, 59, 59, 999);
  // Values outside the enum, such as 4 and -1, get five question marks, so the bracket keeps its
  // width.
  EXPECT_EQ(FormatLogLine(time, static_cast<TLogLevel>(4), "m"),
            "2023-12-31 23:59:59 [?????] m\r\n");
  EXPECT_EQ(FormatLogLine(time, static_cast<TLogLevel>(-1), ""),
            "2023-12-31 23:59:59 [?????] \r\n");
  EXPECT_EQ(FormatLogLine(time, TLogLevel::llError, "son"), "2023-12-31 23:59:59 [ERROR] son\r\n");
}

TEST_F(LoggerTest, MessagesAreWrittenUnchanged) {
  // Messages with printf directives, line breaks, multibyte UTF-8, an empty string and a leading
  // pipe must reach the file byte for byte; checking after each line shows which one changed.
  constexpr std::array<std::string_view, 7> messages{
      "%",
      "100% tamam %s %d %%",
      "iki\nsatir",
      "CR LF icinde\r\nikinci",
      "T\xC3\xBCrk\xC3\xA7"
      "e \xC4\x9F\xC3\xBC\xC5\x9F\xC4\xB1\xC3\xB6\xC3\xA7",
      "",
      "| Sahte: sinif",
  };
  Init(LogDir());
  std::string expected = kBom + kBanner;
  for (const auto message : messages) {
    LogInfo(message);
    expected += Line("INFO ", message);
    EXPECT_EQ(LogText(), expected) << "message: " << message;
  }
}

TEST_F(LoggerTest, FormattingVariantsUsePrintfPatterns) {
  Init(LogDir());
  // The Fmt variants take std::string as well as C strings for %s, and %% yields a single percent
  // sign.
  LogInfoFmt("%d veritabani yedeklendi, %d hata.", 3, 1);
  LogDebugFmt("Dosya: %s (%d bayt)", std::string("a.bak"), 1024);
  LogWarnFmt("%%%d", 50);
  // A percent sign inside an argument is not read as a directive.
  LogErrorFmt("%s", "100% bitti");
  EXPECT_EQ(LogText(), kBom + kBanner + Line("INFO ", "3 veritabani yedeklendi, 1 hata.") +
                           Line("DEBUG", "Dosya: a.bak (1024 bayt)") + Line("WARN ", "%50") +
                           Line("ERROR", "100% bitti"));
}

TEST_F(LoggerTest, LogExceptionWritesContextClassAndMessageAtError) {
  const EBrevantoError own("Yedek dosyasi bulunamadi");
  const EFileStreamError stream("Dosya acilamadi");
  const std::runtime_error foreign("bad things");
  struct TCase {
    const std::exception* FError;
    std::string_view FExpected;
  };
  // Own error classes are named by class, a foreign std::exception shows as Exception, and a null
  // pointer leaves only the context with no separator.
  const std::array cases{
      TCase{&own, "Yedekleme | EBrevantoError: Yedek dosyasi bulunamadi"},
      TCase{&stream, "Yedekleme | EFileStreamError: Dosya acilamadi"},
      TCase{&foreign, "Yedekleme | Exception: bad things"},
      TCase{nullptr, "Yedekleme"},
  };
  Init(LogDir());
  std::string expected = kBom + kBanner;
  for (const auto& row : cases) {
    LogException("Yedekleme", row.FError);
    expected += Line("ERROR", row.FExpected);
    EXPECT_EQ(LogText(), expected) << "expected: " << row.FExpected;
  }
}

TEST_F(LoggerTest, AfterShutdownNothingIsLoggedAndALateInitOpensNothing) {
  Init(LogDir());
  ShutdownLogger();
  EXPECT_FALSE(IsLoggerInitialized());
  LogError("kaybolur");
  LogErrorFmt("%s", "kaybolur");
  const EBrevantoError error("Hata");
  LogException("kaybolur", &error);
  EXPECT_EQ(LogText(), kBom + kBanner);

  // A thread still running while the process ends starts the log again: no second session.
  InitLogger(LogDir());
  InitLogger(FDir.Path() / "late");
  EXPECT_FALSE(IsLoggerInitialized());
  LogInfo("kaybolur");
  EXPECT_EQ(LogText(), kBom + kBanner);
  EXPECT_FALSE(fs::exists(FDir.Path() / "late"));
}

TEST_F(LoggerTest, TestsMayStartAFreshLogAfterShutdown) {
  Init(LogDir());
  ShutdownLogger();
  const fs::path second = FDir.Path() / "second";
  // With FRestartAfterShutdown set, Init after a shutdown opens a new log in a different folder.
  Init(second);
  LogInfo("ikinci");
  EXPECT_EQ(ReadTextFile(second / "log.txt"), kBom + kBanner + Line("INFO ", "ikinci"));
}

TEST_F(LoggerTest, StampComesFromTheClockAtEachLine) {
  Init(LogDir());
  // Each line reads the clock when it is written: advancing one day and one second changes its
  // stamp.
  FClock.Advance(std::chrono::hours(24) + 1s);
  LogInfo("ertesi gun");
  EXPECT_EQ(LogText(), kBom + kBanner + "2024-03-06 07:08:10 [INFO ] ertesi gun\r\n");
}

// The 2 MiB boundary itself, with and without an older generation.
TEST_F(LoggerTest, RotatesAtTwoMebibytesIntoOldLog) {
  struct TCase {
    std::uint64_t FSize;
    bool FOlderExists;
    bool FRotates;
  };
  // Rotation depends on the file size found before appending: one byte below the threshold
  // appends, at or above it moves the whole file to log.old.txt, replacing an older generation,
  // and the new line starts a fresh file with a BOM and no banner.
  constexpr std::array cases{
      TCase{kLogRotationThreshold - 1, true, false},
      TCase{kLogRotationThreshold, true, true},
      TCase{kLogRotationThreshold + 4096, true, true},
      TCase{kLogRotationThreshold, false, true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE("size " + std::to_string(row.FSize) + (row.FOlderExists ? " with" : " without") +
                 " an older log.old.txt");
    // Each case gets a fresh folder and logger session, so files of the previous case cannot
    // affect it.
    fs::remove_all(LogDir());
    Init(LogDir());
    // The file is FSize bytes in total, BOM included, so the size the logger sees equals FSize
    // exactly.
    const std::string content = kBom + std::string(row.FSize - kBom.size(), 'x');
    WriteTextFile(LogFile(), content);
    if (row.FOlderExists) WriteTextFile(OldLogFile(), "older generation\r\n");

    LogInfo("sonraki");
    if (row.FRotates) {
      EXPECT_EQ(LogText(), kBom + Line("INFO ", "sonraki"));
      EXPECT_EQ(ReadTextFile(OldLogFile()), content);
    } else {
      EXPECT_EQ(LogText(), content + Line("INFO ", "sonraki"));
      EXPECT_EQ(ReadTextFile(OldLogFile()), "older generation\r\n");
    }
    ShutdownLogger();
  }
}

TEST_F(LoggerTest, RotationWaitsForTheOtherProgramsLock) {
  // Threshold of 100 bytes; the file written next is already larger, so the next line would rotate
  // if the lock allowed it.
  Init(LogDir(), 100);
  const std::string big = kBom + std::string(200, 'x');
  WriteTextFile(LogFile(), big);
  {
    // The other program holds the lock: its rotation is under way, ours must not start. It is
    // held on a thread of its own, since a Windows mutex lets its owning thread in again.
    std::latch held(1);
    std::latch done(1);
    bool locked = false;
    // The other thread takes the named lock with TryLock and keeps it until done is counted down,
    // so the logger tries to rotate while another holder owns the lock.
    std::thread other([&] {
      TNamedLock lock("BrevantoLog", LogDir());
      locked = lock.TryLock(0ms);
      held.count_down();
      done.wait();
    });
    held.wait();
    EXPECT_TRUE(locked);
    // The lock is taken and the wait is zero, so rotation is skipped and the line goes onto the
    // oversized file.
    LogInfo("kilit dolu");
    done.count_down();
    other.join();
    EXPECT_FALSE(fs::exists(OldLogFile()));
    EXPECT_EQ(LogText(), big + Line("INFO ", "kilit dolu"));
  }
  // With the lock free again the next line rotates: the old file gets the big content plus the
  // earlier line, the new one starts with a BOM.
  LogInfo("kilit bos");
  EXPECT_EQ(ReadTextFile(OldLogFile()), big + Line("INFO ", "kilit dolu"));
  EXPECT_EQ(LogText(), kBom + Line("INFO ", "kilit bos"));
}

TEST_F(LoggerTest, FailedAppendIsRetriedAfterAShortPause) {
  Init(LogDir());
  // Removing the folder makes the append fail, since the shared append does not create missing
  // folders.
  fs::remove_all(LogDir());
  // The folder is back by the time the first pause ends.
  FSleeper.OnSleep([this](std::size_t) { fs::create_directories(LogDir()); });
  LogInfo("kaybolmaz");
  // Exactly one 50 ms pause: the first attempt failed and the second succeeded.
  EXPECT_EQ(FSleeper.Waits(), (std::vector<std::chrono::milliseconds>{50ms}));
  EXPECT_EQ(LogText(), kBom + Line("INFO ", "kaybolmaz"));
}

TEST_F(LoggerTest, LineIsGivenUpAfterThreeAttemptsAndLaterLinesDoNotWaitUntilOneSucceeds) {
  Init(LogDir());
  fs::remove_all(LogDir());
  LogInfo("birinci");
  // Three attempts with pauses between them give two waits of 50 ms, and then the line is dropped.
  EXPECT_EQ(FSleeper.Waits(), (std::vector<std::chrono::milliseconds>{50ms, 50ms}));
  // While the log keeps failing, a new line is tried without pausing, so the count stays at two.
  LogInfo("ikinci");
  EXPECT_EQ(FSleeper.Waits().size(), 2u) << "a log that keeps failing must not slow every line";
  EXPECT_FALSE(fs::exists(LogDir()));

  fs::create_directories(LogDir());
  // Succeeds at the first attempt with no new pause; the recreated file starts with a BOM.
  LogInfo("ucuncu");
  EXPECT_EQ(LogText(), kBom + Line("INFO ", "ucuncu"));
  EXPECT_EQ(FSleeper.Waits().size(), 2u);

  // After a success the next failure gets its attempts again.
  fs::remove_all(LogDir());
  LogInfo("dorduncu");
  // After a success a new failure again gets three attempts and two pauses: 2 + 2 = 4 waits.
  EXPECT_EQ(FSleeper.Waits().size(), 4u);
}

// ---- Shared appending (the platform facility underneath) ----

class SharedAppendTest : public ::testing::Test {
 protected:
  // Lists the entry names of the folder, used to see that no temporary file stays behind.
  [[nodiscard]] std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(FDir.Path()))
      names.push_back(entry.path().filename().string());
    return names;
  }
  TTempDir FDir;
};

TEST_F(SharedAppendTest, NewFileGetsThePrefixAndLaterAppendsDoNot) {
  const fs::path file = FDir / "log.txt";
  // The prefix is written only by the call that creates the file.
  ASSERT_TRUE(AppendToSharedFile(file, "bir\r\n", kUtf8Bom));
  ASSERT_TRUE(AppendToSharedFile(file, "iki\r\n", kUtf8Bom));
  EXPECT_EQ(ReadTextFile(file), kBom + "bir\r\niki\r\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"log.txt"}) << "no temporary file may stay behind";
}

TEST_F(SharedAppendTest, NewFileIsForOwnerAndGroupOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX file modes and symbolic links";
#endif
  const fs::path file = FDir / "log.txt";
  ASSERT_TRUE(AppendToSharedFile(file, "x", kUtf8Bom));
  const auto expected = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::group_write;
  // The mask keeps only permission bits; the file must be read-write for owner and group and
  // nothing for others.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, expected);
}

TEST_F(SharedAppendTest, MissingFolderFailsAndCreatesNothing) {
  EXPECT_FALSE(AppendToSharedFile(FDir / "missing" / "log.txt", "x", kUtf8Bom));
  EXPECT_FALSE(fs::exists(FDir / "missing"));
}

TEST_F(SharedAppendTest, SymbolicLinkUnderTheNameIsNotFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX file modes and symbolic links";
#endif
  const fs::path target = FDir / "elsewhere.txt";
  WriteTextFile(target, "kept");
  fs::create_symlink(target, FDir / "log.txt");
  // The append fails rather than writing through the link, and the link target keeps its content.
  EXPECT_FALSE(AppendToSharedFile(FDir / "log.txt", "forged\r\n", kUtf8Bom));
  EXPECT_EQ(ReadTextFile(target), "kept");
}

// Many writers find the file missing at the same instant: exactly one creates it, every line is
// in it once and the prefix is first.
TEST_F(SharedAppendTest, RacingCreatorsLeaveOnePrefixFirstAndEveryLine) {
  if (testing::UnderWine()) GTEST_SKIP() << testing::kWineAppendReason;
  constexpr int kWriters = 8;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path file = FDir / ("log" + std::to_string(round) + ".txt");
    // The latch releases all eight threads together, so they find the file missing at the same
    // time.
    std::latch start(kWriters);
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&, w] {
        start.arrive_and_wait();
        if (!AppendToSharedFile(file, "writer " + std::to_string(w) + "\n", kUtf8Bom)) ++failures;
      });
    for (auto& writer : writers) writer.join();
    ASSERT_EQ(failures.load(), 0) << "round " << round;
    const std::string text = ReadTextFile(file);
    ASSERT_EQ(text.find(kBom), 0u) << "round " << round << ": " << text;
    EXPECT_EQ(text.find(kBom, 1), std::string::npos) << "round " << round << ": " << text;
    for (int w = 0; w < kWriters; ++w)
      EXPECT_NE(text.find("writer " + std::to_string(w) + "\n"), std::string::npos)
          << "round " << round << " writer " << w;
    // The exact size rules out extra bytes: each "writer N\n" is 9 bytes, so 8 × 9 = 72 bytes plus
    // one BOM.
    EXPECT_EQ(text.size(), kBom.size() + kWriters * std::string("writer 0\n").size())
        << "round " << round;
  }
  // One file per round and no leftover temporary files.
  EXPECT_EQ(Names().size(), static_cast<std::size_t>(kRounds));
}

// ---- Two programs at once ----

struct TChildRun {
  int FProcesses;
  int FThreads;
  int FLines;
  // Becomes the rotation threshold in each child's logger options.
  std::uint64_t FThreshold;
};

// Every line has the same length, so the test can put the rotation threshold where it wants.
std::string ChildMessage(std::string_view process, int thread, int line) {
  // Tag of one character, thread of two digits, line of five digits and 40 x characters give every
  // line the same byte count.
  return Format("P=%s T=%02d N=%05d %s", std::string(process), thread, line, std::string(40, 'x'));
}

std::string ChildTag(int index) {
  // Index 0 becomes "A", 1 becomes "B".
  return std::string(1, static_cast<char>('A' + index));
}

// Runs the processes together and waits for all of them; true when each ended with 0.
bool RunChildren(const fs::path& dir, const TChildRun& run) {
  // Each child writes its ready marker here and waits for the others, so the processes start
  // logging together.
  const fs::path barrier = dir / "barrier";
  fs::create_directories(barrier);
  std::vector<int> codes(static_cast<size_t>(run.FProcesses), -1);
  std::vector<std::thread> starters;
  for (int p = 0; p < run.FProcesses; ++p) {
    // One starter thread per child, because Run blocks until its process ends.
    starters.emplace_back([&, p] {
      TProcessRequest request;
      request.Program = GetProgramFilePath();
      request.Arguments = {std::string(kChildFlag),       PathToUtf8(dir / "config"),
                           ChildTag(p),                   std::to_string(run.FThreads),
                           std::to_string(run.FLines),    std::to_string(run.FThreshold),
                           PathToUtf8(barrier),           std::to_string(run.FProcesses)};
      request.Timeout = std::chrono::minutes(5);  // a safety bound only
      const TProcessResult result = TProcessRunner().Run(request);
      // A process that did not start counts as -1, so the result is false.
      codes[static_cast<size_t>(p)] = result.Started ? result.ExitCode : -1;
    });
  }
  for (auto& starter : starters) starter.join();
  return std::all_of(codes.begin(), codes.end(), [](int code) { return code == 0; });
}

struct TLogContents {
  // Keys look like "A 03 00012": tag, thread and line number from the regex groups.
  std::map<std::string, int> FLines;  // "P T N" -> times seen
  int FBanners = 0;
  std::vector<std::string> FBroken;
};

// Reads one generation: a BOM first and nowhere else, CR LF after every line, and only banners
// and whole child lines.
void ReadGeneration(const fs::path& file, TLogContents& contents) {
  // Only the four level names and the exact child message shape match; anything else, such as a
  // torn line fused with another, goes to FBroken.
  static const std::regex line(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[(DEBUG|INFO |WARN |ERROR)\] )"
      R"(P=([A-Z]) T=(\d{2}) N=(\d{5}) x{40})");
  static const std::regex banner(
      R"(=== Uygulama basladi: \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} ===)");
  const std::string text = ReadTextFile(file);
  ASSERT_EQ(text.rfind(kBom, 0), 0u) << file << " must start with the byte-order mark";
  EXPECT_EQ(text.find(kBom, 1), std::string::npos) << file << " holds a second byte-order mark";
  // Five bytes is the BOM plus one CR LF, the least a complete file can hold.
  ASSERT_TRUE(text.size() >= 5 && text.ends_with("\r\n")) << file << " ends inside a line";
  std::size_t start = kBom.size();
  while (start < text.size()) {
    // Because the text ends with CR LF, every search finds one and the loop stops exactly at the
    // end.
    const std::size_t end = text.find("\r\n", start);
    const std::string one = text.substr(start, end - start);
    start = end + 2;
    std::smatch match;
    if (std::regex_match(one, match, line))
      ++contents.FLines[match[2].str() + " " + match[3].str() + " " + match[4].str()];
    else if (std::regex_match(one, banner))
      ++contents.FBanners;
    else
      contents.FBroken.push_back(one);
  }
}

void ExpectEveryLineOnce(const TLogContents& contents, const TChildRun& run) {
  // Each child process starts the log once and so writes one banner.
  EXPECT_EQ(contents.FBanners, run.FProcesses);
  EXPECT_TRUE(contents.FBroken.empty())
      << contents.FBroken.size() << " torn or foreign lines, first: " << contents.FBroken.front();
  int missing = 0;
  int repeated = 0;
  for (int p = 0; p < run.FProcesses; ++p)
    for (int t = 0; t < run.FThreads; ++t)
      for (int n = 0; n < run.FLines; ++n) {
        const auto found = contents.FLines.find(Format("%s %02d %05d", ChildTag(p), t, n));
        if (found == contents.FLines.end())
          ++missing;
        else if (found->second != 1)
          ++repeated;
      }
  EXPECT_EQ(missing, 0) << "lines lost";
  EXPECT_EQ(repeated, 0) << "lines written more than once";
  // An equal count of distinct keys also rules out extra lines that were never expected.
  EXPECT_EQ(contents.FLines.size(),
            static_cast<std::size_t>(run.FProcesses * run.FThreads * run.FLines));
}

TEST(LoggerProcessesTest, TwoProgramsAppendingAtOnceLoseNoLine) {
  if (testing::UnderWine()) GTEST_SKIP() << testing::kWineAppendReason;
  // Two processes with four threads of 2000 lines each stay under the default threshold, as the
  // next assertion checks.
  const TChildRun run{2, 4, 2000, kLogRotationThreshold};
  TTempDir dir;
  ASSERT_TRUE(RunChildren(dir.Path(), run));
  const fs::path config = dir.Path() / "config";
  ASSERT_FALSE(fs::exists(config / "log.old.txt")) << "this run stays below the threshold";
  TLogContents contents;
  ReadGeneration(config / "log.txt", contents);
  ExpectEveryLineOnce(contents, run);
}

// The threshold lies at 60 % of everything the two programs write: exactly one crossing, and the
// rest stays below the threshold in the new file. A second rotation (both programs rotating the
// same crossing) would move the fresh small file over the first generation and lose its lines.
TEST(LoggerProcessesTest, BothProgramsReachingTheThresholdRotateOnceAndLoseNoLine) {
  if (testing::UnderWine()) GTEST_SKIP() << testing::kWineAppendReason;
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TChildRun run{2, 4, 1000, 0};
    // Only the length matters here: the stamp has a fixed width, so time 0 gives the same size as
    // any real stamp.
    const std::size_t lineBytes =
        FormatLogLine(0, TLogLevel::llInfo, ChildMessage("A", 0, 0)).size();
    // Total bytes of the run: one BOM, two banners and 2 × 4 × 1000 lines. With the threshold at
    // 3/5 of that, the 2/5 written after the crossing cannot reach it again, so only one rotation
    // can happen.
    const std::size_t total = kBom.size() + run.FProcesses * kBanner.size() +
                              run.FProcesses * run.FThreads * run.FLines * lineBytes;
    run.FThreshold = total * 3 / 5;

    TTempDir dir;
    ASSERT_TRUE(RunChildren(dir.Path(), run));
    const fs::path config = dir.Path() / "config";
    // One rotation shows as an old generation at or above the threshold and a new file below it.
    ASSERT_TRUE(fs::exists(config / "log.old.txt"));
    EXPECT_GE(fs::file_size(config / "log.old.txt"), run.FThreshold);
    EXPECT_LT(fs::file_size(config / "log.txt"), run.FThreshold);
    TLogContents contents;
    // Both generations go into one tally, so a line lost or duplicated across the rotation is
    // counted.
    ReadGeneration(config / "log.old.txt", contents);
    ReadGeneration(config / "log.txt", contents);
    ExpectEveryLineOnce(contents, run);
  }
}

// The other program: waits until all its siblings are ready, starts the log in the same folder at
// the same moment and writes its lines from several threads.
int RunChild(int argc, char** argv) {
  // Exit code 1 for a wrong argument count and 3 for a barrier timeout; RunChildren treats any
  // non-zero code as failure.
  if (argc != 9) return 1;
  const fs::path dir = argv[2];
  const std::string tag = argv[3];
  const int threads = std::stoi(argv[4]);
  const int lines = std::stoi(argv[5]);
  const std::uint64_t threshold = std::stoull(argv[6]);
  const fs::path barrier = argv[7];
  const int processes = std::stoi(argv[8]);

  // Announces this child, then polls the barrier folder until every process is ready, giving up
  // after 30 seconds.
  WriteTextFile(barrier / (tag + ".ready"), "");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    int ready = 0;
    for (const auto& entry : fs::directory_iterator(barrier))
      if (entry.path().extension() == ".ready") ++ready;
    if (ready >= processes) break;
    if (std::chrono::steady_clock::now() >= deadline) return 3;
    std::this_thread::yield();
  }

  // The child uses the logger's own clock and sleeper; only the threshold is set.
  TLoggerOptions options;
  options.FRotationThreshold = threshold;
  InitLogger(dir, options);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      // t % 4 cycles through the four named levels 0 to 3, which ReadGeneration accepts.
      const auto level = static_cast<TLogLevel>(t % 4);
      // The text of ChildMessage, through the formatting variant.
      for (int n = 0; n < lines; ++n)
        LogMessageFmt(level, "P=%s T=%02d N=%05d %s", tag, t, n, std::string(40, 'x'));
    });
  for (auto& worker : workers) worker.join();
  // Shutting down before returning lets the child end with code 0 only after all its workers
  // finished writing.
  ShutdownLogger();
  return 0;
}

}  // namespace
}  // namespace brevanto

int main(int argc, char** argv) {
  // Checked before InitGoogleTest, so the test framework never parses the child's arguments.
  if (argc > 1 && std::string_view(argv[1]) == brevanto::kChildFlag)
    return brevanto::RunChild(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
