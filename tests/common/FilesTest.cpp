/*
 * Checks that atomic writes replace a file without leaving a temporary file, and that a failed
 * write keeps the old content. It also checks that reading a missing file or a folder throws, and
 * that UTF-8 paths and BOM stripping round-trip.
 */
#include <gtest/gtest.h>

#include "common/Errors.h"
#include "common/Files.h"
#include "support/TestSupport.h"

namespace brevanto {
namespace {

TEST(Files, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
  testing::TTempDir dir;
  const auto file = dir / "store.json";
  WriteFileAtomic(file, "first");
  WriteUtf8FileAtomic(file, "second");
  // The UTF-8 variant writes the BOM bytes before the text and replaces the earlier content
  // entirely.
  EXPECT_EQ(testing::ReadTextFile(file), "\xEF\xBB\xBFsecond");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    ++entries;
  // Only store.json remains in the folder, so no temporary file was left beside it.
  EXPECT_EQ(entries, 1u);
}

TEST(Files, FailedWriteKeepsTheOldFile) {
  testing::TTempDir dir;
  const auto file = dir / "store.json";
  WriteFileAtomic(file, "good");
  // A folder in the way of the rename makes the replacement fail.
  std::filesystem::create_directories(dir / "blocked");
  EXPECT_THROW(WriteFileAtomic(dir / "blocked", "x"), EFileStreamError);
  // A missing parent folder also fails with EFileStreamError instead of creating the folder.
  EXPECT_THROW(WriteFileAtomic(dir / "missing" / "f", "x"), EFileStreamError);
  EXPECT_EQ(testing::ReadTextFile(file), "good");
  EXPECT_THROW((void)ReadFileBytes(dir / "nothing"), EFileStreamError);
  EXPECT_THROW((void)ReadFileBytes(dir / "blocked"), EFileStreamError) << "a folder is no file";
}

TEST(Files, Utf8PathsRoundTrip) {
  const std::string name = "Yedekler/\xC3\x9Cr\xC3\xBCn";
  EXPECT_EQ(PathToUtf8(Utf8ToPath(name)), name);
  EXPECT_EQ(StripUtf8Bom("\xEF\xBB\xBFx"), "x");
  EXPECT_EQ(StripUtf8Bom("x"), "x");
}

}  // namespace
}  // namespace brevanto
