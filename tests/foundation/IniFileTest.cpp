#include "foundation/IniFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "FoundationTestSupport.h"
#include "common/Files.h"
#include "foundation/uAppConfig.h"
#include "platform/Environment.h"
#include "platform/NamedLock.h"

namespace brevanto {
namespace {

using testing::ReadTextFile;
using testing::WriteTextFile;

class IniFile : public testing::TFoundationTest {
 protected:
  std::filesystem::path File() const { return FDir / "config.ini"; }
};

TEST_F(IniFile, MissingFileReadsEmptyAndTheFirstWriteCreatesIt) {
  EXPECT_EQ(ReadIniValue(File(), "A", "B"), "");
  EXPECT_EQ(ReadIniText(File()), "");
  WriteIniValue(File(), "A", "B", "1");
  EXPECT_EQ(ReadTextFile(File()), "[A]\r\nB=1\r\n");
  EXPECT_EQ(ReadIniValue(File(), "a", "b"), "1");
}

TEST_F(IniFile, WriteKeepsEveryOtherLineAndTheByteOrderMark) {
  WriteTextFile(File(), "\xEF\xBB\xBF; not\r\n[Google]\r\nClientID=old\r\nOther=keep\r\n");
  WriteIniValue(File(), "google", "clientid", "new");
  EXPECT_EQ(ReadTextFile(File()),
            "\xEF\xBB\xBF; not\r\n[Google]\r\nclientid=new\r\nOther=keep\r\n");
}

// The write waits for the lock that the other program holds (up to 5000 ms) instead of
// replacing the file under its feet; it goes ahead once the lock is free.
TEST_F(IniFile, WriteWaitsForTheOtherProgramsLock) {
  WriteIniValue(File(), "A", "K", "1");
  TNamedLock other("BrevantoIni-config.ini", FDir.Path());
  ASSERT_TRUE(other.TryLock(std::chrono::milliseconds(0)));
  std::atomic<bool> written{false};
  std::thread writer([&] {
    WriteIniValue(File(), "A", "K", "2");
    written = true;
  });
  // The other program changes the file while it holds the lock; the waiting write must see it.
  WriteTextFile(File(), "[A]\r\nK=1\r\nOther=kept\r\n");
  EXPECT_FALSE(written.load()) << "wrote while the other program held the lock";
  other.Unlock();
  writer.join();
  EXPECT_EQ(ReadTextFile(File()), "[A]\r\nK=2\r\nOther=kept\r\n");
}

// Two programs write different keys at the same time, many times: each write reads, changes and
// replaces the whole file, so without the shared lock one program's replacement drops the key the
// other just wrote. Both run as real processes: this test binary started in a role.
TEST_F(IniFile, TwoProcessesWritingDifferentKeysLoseNone) {
  constexpr int kKeys = 120;
  auto writer = [&](const std::string& tag) {
    return testing::RunSelfInRole("IniWriterRole.*",
                                  {{"BREVANTO_INI_WRITER_DIR", PathToUtf8(FDir.Path())},
                                   {"BREVANTO_INI_WRITER_TAG", tag},
                                   {"BREVANTO_INI_WRITER_KEYS", std::to_string(kKeys)}});
  };
  int first = -1;
  int second = -1;
  std::thread a([&] { first = writer("A"); });
  std::thread b([&] { second = writer("B"); });
  a.join();
  b.join();
  ASSERT_EQ(first, 0);
  ASSERT_EQ(second, 0);
  const TAppConfig config(FDir.Path(), FDir / "no-legacy");
  int missing = 0;
  for (const char* tag : {"A", "B"}) {
    for (int i = 0; i < kKeys; ++i) {
      const std::string key = std::string(tag) + std::to_string(i);
      if (config.ReadSetting("Yaris", key, "") != "deger-" + key) ++missing;
    }
  }
  EXPECT_EQ(missing, 0) << "keys lost out of " << 2 * kKeys;
}

TEST(IniWriterRole, WriteKeys) {
  const char* dir = std::getenv("BREVANTO_INI_WRITER_DIR");
  const char* tag = std::getenv("BREVANTO_INI_WRITER_TAG");
  const char* keys = std::getenv("BREVANTO_INI_WRITER_KEYS");
  if (dir == nullptr || tag == nullptr || keys == nullptr)
    GTEST_SKIP() << "runs only as a writer of the test above";
  TAppConfig config{std::filesystem::path(dir), std::filesystem::path(dir) / "no-legacy"};
  for (int i = 0; i < std::atoi(keys); ++i) {
    const std::string key = std::string(tag) + std::to_string(i);
    config.WriteSetting("Yaris", key, "deger-" + key);
  }
}

TEST(IniFileText, ReaderAndWriterAgreeOnADoubledByteOrderMark) {
  testing::TTempDir dir;
  const auto file = dir / "config.ini";
  const std::string content = "\xEF\xBB\xBF\xEF\xBB\xBF[A]\r\nK=1\r\n";
  testing::WriteTextFile(file, content);
  EXPECT_EQ(ReadIniValue(file, "A", "K"), FindIniValue(content, "A", "K"));
  WriteIniValue(file, "A", "K", "2");
  EXPECT_EQ(ReadIniValue(file, "A", "K"), "2");
}

}  // namespace
}  // namespace brevanto
