#include "platform/ReadOnlyFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "PlatformTestSupport.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

class ReadOnlyFileTest : public ::testing::Test {
 protected:
  void Write(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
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

}  // namespace
}  // namespace brevanto
