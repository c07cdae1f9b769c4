// ComputeFileMD5: the digest Drive reports, for files of every size around the read block, and
// the two kinds of failure the folder backup tells apart (gone, or unreadable); and the same
// digests worked out ahead on other threads.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/Crypto.h"
#include "common/Errors.h"
#include "common/Files.h"
#include "engine/uDigestPrefetch.h"
#include "engine/uFileHasher.h"
#include "support/TestSupport.h"

namespace brevanto::testing {
namespace {

TEST(FileHasherTest, DigestsMatchTheKnownValuesAndEveryBlockBoundary) {
  const TTempDir dir;
  struct TCase {
    const char* Why;
    std::string Content;
  };
  const TCase cases[] = {
      {"empty file", ""},
      {"abc", "abc"},
      {"one byte short of a block", std::string((1 << 20) - 1, 'a')},
      {"exactly one block", std::string(1 << 20, 'b')},
      {"a block and one byte", std::string((1 << 20) + 1, 'c')},
      {"several blocks and a tail", std::string(3 * (1 << 20) + 12345, 'd')},
      {"binary bytes", std::string("\0\x01\xff\r\n\x1a", 6)},
  };
  for (const TCase& c : cases) {
    const std::filesystem::path file = dir.Path() / "f.bin";
    WriteTextFile(file, c.Content);
    EXPECT_EQ(ComputeFileMD5(file), Md5Hex(c.Content)) << c.Why;
  }
  WriteTextFile(dir.Path() / "known", "");
  EXPECT_EQ(ComputeFileMD5(dir.Path() / "known"), "d41d8cd98f00b204e9800998ecf8427e");
  WriteTextFile(dir.Path() / "known", "abc");
  EXPECT_EQ(ComputeFileMD5(dir.Path() / "known"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(FileHasherTest, AMissingFileIsNotALockedFile) {
  const TTempDir dir;
  const std::filesystem::path missing = dir.Path() / "yok.txt";
  try {
    (void)ComputeFileMD5(missing);
    FAIL() << "no exception";
  } catch (const EFileStreamError&) {
    FAIL() << "a missing file must not read as one held by another program";
  } catch (const EBrevantoError& e) {
    EXPECT_EQ(std::string(e.what()), "Dosya bulunamadı: " + PathToUtf8(missing));
  }
  // A folder cannot be read as a file.
  EXPECT_THROW((void)ComputeFileMD5(dir.Path()), EFileStreamError);
}

TEST(FileHasherTest, SmallFileDigestsLeaveBigFilesUnread) {
  const TTempDir dir;
  const std::filesystem::path file = dir.Path() / "f.bin";
  WriteTextFile(file, std::string(100, 'x'));
  std::int64_t hashed = -1;
  EXPECT_EQ(ComputeSmallFileMD5(file, 100, hashed), Md5Hex(std::string(100, 'x')));
  EXPECT_EQ(hashed, 100);
  EXPECT_EQ(ComputeSmallFileMD5(file, 99, hashed), "");
  EXPECT_EQ(hashed, 0);
  EXPECT_THROW((void)ComputeSmallFileMD5(dir.Path() / "yok", 100, hashed), EBrevantoError);
}

class DigestPrefetchTest : public ::testing::Test {
 protected:
  // `count` files of different sizes around the read block; their contents are kept.
  void MakeFiles(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      FContents.push_back(std::string(i * 997 % 5000 + (i % 7 == 0 ? (1 << 20) : 0),
                                      static_cast<char>('a' + i % 26)));
      FFiles.push_back(PathToUtf8(FDir.Path() / ("f" + std::to_string(i))));
      WriteTextFile(Utf8ToPath(FFiles.back()), FContents.back());
    }
  }

  TTempDir FDir;
  std::vector<std::string> FFiles;
  std::vector<std::string> FContents;
};

TEST_F(DigestPrefetchTest, EachFileGetsItsOwnDigestOnceAndFailuresGiveNothing) {
  MakeFiles(40);
  const std::size_t missing = FFiles.size();
  FFiles.push_back(PathToUtf8(FDir.Path() / "yok.txt"));
  const std::size_t folder = FFiles.size();
  FFiles.push_back(PathToUtf8(FDir.Path()));
  const std::size_t big = FFiles.size();
  FFiles.push_back(PathToUtf8(FDir.Path() / "buyuk.bin"));
  WriteTextFile(Utf8ToPath(FFiles.back()), std::string((2 << 20) + 1, 'b'));

  TDigestPrefetch prefetch(FFiles, {3, 16, 2 << 20});
  for (std::size_t i = 0; i < FContents.size(); ++i) {
    const auto digest = prefetch.Take(i);
    ASSERT_TRUE(digest.has_value()) << i;
    EXPECT_EQ(digest->MD5, Md5Hex(FContents[i])) << i;
    EXPECT_EQ(digest->Size, static_cast<std::int64_t>(FContents[i].size())) << i;
    EXPECT_FALSE(prefetch.Take(i).has_value()) << "a digest is handed out once: " << i;
  }
  EXPECT_FALSE(prefetch.Take(missing).has_value());
  EXPECT_FALSE(prefetch.Take(folder).has_value());
  EXPECT_FALSE(prefetch.Take(big).has_value()) << "bigger than the limit: left to the run";
  EXPECT_FALSE(prefetch.Take(FFiles.size()).has_value()) << "no such file";
}

TEST_F(DigestPrefetchTest, FilesSkippedByTheRunAndAnEarlyEndLeaveNoWorkerBehind) {
  MakeFiles(300);
  {
    TDigestPrefetch prefetch(FFiles, {2, 8, 16 << 20});
    // The run needs only some digests; the others are dropped.
    for (std::size_t i = 0; i < 100; i += 9) {
      const auto digest = prefetch.Take(i);
      ASSERT_TRUE(digest.has_value()) << i;
      EXPECT_EQ(digest->MD5, Md5Hex(FContents[i])) << i;
    }
  }  // ends with workers held back by the window: they must stop, not wait for ever
  TDigestPrefetch unused(FFiles, {2, 8, 16 << 20});
}

TEST_F(DigestPrefetchTest, WorkersStayWithinTheWindowAndAFileChangedBeyondItIsReadAsItIsThen) {
  MakeFiles(200);
  constexpr std::size_t kWindow = 16;
  TDigestPrefetch prefetch(FFiles, {3, kWindow, 16 << 20});
  // Files beyond the window are not read yet: a change made to one now is what its digest sees.
  // Changed from the last back, so the nearest are changed last: workers running ahead of the
  // window would have read those first.
  for (std::size_t i = FFiles.size() - 1; i >= kWindow + 8; --i) {
    FContents[i] = "degisti " + std::to_string(i);
    WriteTextFile(Utf8ToPath(FFiles[i]), FContents[i]);
  }
  for (std::size_t i = 0; i < FFiles.size(); ++i) {
    const auto digest = prefetch.Take(i);
    ASSERT_TRUE(digest.has_value()) << i;
    EXPECT_EQ(digest->MD5, Md5Hex(FContents[i])) << i;
    EXPECT_EQ(digest->Size, static_cast<std::int64_t>(FContents[i].size())) << i;
  }
}

}  // namespace
}  // namespace brevanto::testing
