/*
 * Checks TReadOnlyFile against real files in a fresh temporary folder: reads at an offset, the
 * stamp of the open handle against TryStampPath's stamp of the name, what a rename over the name
 * or an append does to each, and how OpenRegular classifies the paths it refuses. Each test writes
 * its files through the fixture's Write, opens them, and compares what the handle and the path
 * report.
 */
#include "platform/ReadOnlyFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "PlatformTestSupport.h"
#include "platform/ProcessRunner.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

class ReadOnlyFileTest : public ::testing::Test {
 protected:
  // Truncates and writes in binary, so each call replaces the whole file with exactly these bytes.
  void Write(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // Each test gets its own folder, removed with everything in it when the fixture goes.
  test::TTempDir FDir;
};

TEST_F(ReadOnlyFileTest, ReadsAtOffsetsAndStampsTheOpenFile) {
  const fs::path path = FDir.Path() / "a.bin";
  Write(path, "0123456789");
  TReadOnlyFile file;
  std::string error;
  ASSERT_TRUE(file.Open(path, error)) << error;
  std::string buffer(4, '\0');
  std::size_t read = 0;
  ASSERT_TRUE(file.ReadAt(3, buffer.data(), buffer.size(), read));
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(buffer, "3456");
  // Offset 8 asks for four bytes but only "89" remain, so read is 2 and the call still succeeds;
  // the buffer's last two bytes still hold "56" from the read before, which is why only the first
  // two are compared.
  ASSERT_TRUE(file.ReadAt(8, buffer.data(), buffer.size(), read));
  EXPECT_EQ(read, 2u);  // short only at the end
  EXPECT_EQ(buffer.substr(0, 2), "89");

  TFileStamp open;
  TFileStamp named;
  ASSERT_TRUE(file.Stamp(open));
  ASSERT_TRUE(TryStampPath(path, named));
  EXPECT_EQ(open, named);
  EXPECT_EQ(open.Size, 10);
}

TEST_F(ReadOnlyFileTest, ARenamedReplacementKeepsTheOpenFileButChangesTheNamesStamp) {
  const fs::path path = FDir.Path() / "a.bin";
  Write(path, "old content");
  TReadOnlyFile file;
  std::string error;
  ASSERT_TRUE(file.Open(path, error)) << error;
  TFileStamp before;
  ASSERT_TRUE(file.Stamp(before));

  // Same size, so only the identity tells them apart.
  Write(FDir.Path() / "b.tmp", "new content");
  // Both contents are 11 bytes, so only the identity in the stamp can tell them apart; the handle
  // keeps the file it opened while the name now leads to the new one.
  fs::rename(FDir.Path() / "b.tmp", path);
  TFileStamp open;
  TFileStamp named;
  ASSERT_TRUE(file.Stamp(open));
  ASSERT_TRUE(TryStampPath(path, named));
  EXPECT_EQ(open, before);
  EXPECT_NE(named, before);
  EXPECT_EQ(named.Size, before.Size);
  std::string buffer(3, '\0');
  std::size_t read = 0;
  ASSERT_TRUE(file.ReadAt(0, buffer.data(), buffer.size(), read));
  EXPECT_EQ(buffer, "old");

  // Growing the file in place changes the open file's stamp.
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << "!";
  }
  TReadOnlyFile current;
  // After the rename the name and the old handle lead to different files, so the grown file is
  // stamped through a fresh handle: 11 bytes plus the appended "!" gives 12.
  ASSERT_TRUE(current.Open(path, error)) << error;
  TFileStamp grown;
  ASSERT_TRUE(current.Stamp(grown));
  EXPECT_EQ(grown.Size, before.Size + 1);

  EXPECT_FALSE(TryStampPath(FDir.Path() / "missing", named));
  TReadOnlyFile missing;
  EXPECT_FALSE(missing.Open(FDir.Path() / "missing", error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(missing.IsOpen());
}

TEST_F(ReadOnlyFileTest, OpenRegularOpensFilesOnlyAndSaysWhyNot) {
  Write(FDir.Path() / "a.bin", "0123456789");
  fs::create_directory(FDir.Path() / "klasor");
  // A pipe with no writer: a plain open would wait for one forever.
  TProcessRequest mkfifo;
  mkfifo.Program = "mkfifo";
  mkfifo.Arguments = {(FDir.Path() / "boru").string()};
  // mkfifo runs as a child process; it must both start and exit with 0 before the cases can use
  // the pipe.
  const TProcessResult made = TProcessRunner().Run(mkfifo);
  ASSERT_TRUE(made.Started && made.ExitCode == 0) << made.Error;

  struct TCase {
    const char* Name;
    TOpenRefusal Refusal;
  };
  // A regular file used as a folder on the way counts as Missing, like an absent folder, not as
  // Failed.
  const TCase cases[] = {
      {"a.bin", TOpenRefusal::None},
      {"yok.bin", TOpenRefusal::Missing},
      {"yok/a.bin", TOpenRefusal::Missing},
      {"a.bin/alt", TOpenRefusal::Missing},  // a file on the way is no folder
      {"klasor", TOpenRefusal::NotRegular},
      {"boru", TOpenRefusal::NotRegular},
  };
  for (const TCase& c : cases) {
    TReadOnlyFile file;
    TFileStamp stamp;
    // Seeded with Failed, which no case expects, so each check proves that OpenRegular set the
    // refusal itself.
    TOpenRefusal refusal = TOpenRefusal::Failed;
    std::string error;
    const bool opened = file.OpenRegular(FDir.Path() / c.Name, stamp, refusal, error);
    EXPECT_EQ(opened, c.Refusal == TOpenRefusal::None) << c.Name;
    EXPECT_EQ(refusal, c.Refusal) << c.Name;
    EXPECT_EQ(file.IsOpen(), opened) << c.Name;
    // The error text is filled exactly when the open is refused.
    EXPECT_EQ(error.empty(), opened) << c.Name;
    if (opened) {
      EXPECT_EQ(stamp.Size, 10);
      TFileStamp named;
      ASSERT_TRUE(TryStampPath(FDir.Path() / c.Name, named));
      EXPECT_EQ(stamp, named);
      std::string buffer(10, '\0');
      std::size_t read = 0;
      ASSERT_TRUE(file.ReadAt(0, buffer.data(), buffer.size(), read));
      EXPECT_EQ(buffer, "0123456789");
    }
  }
}

}  // namespace
}  // namespace brevanto
