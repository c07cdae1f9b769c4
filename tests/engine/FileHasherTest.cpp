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

TEST(DigestPrefetchTest, DigestsWorkedOutAheadAreThoseOfTheFilesAndFailuresGiveNothing) {
  const TTempDir dir;
  std::vector<std::string> contents;
  for (int i = 0; i < 40; ++i)
    contents.push_back(std::string(static_cast<size_t>(i * 997), 'a' + i % 26));
  contents.push_back(std::string((1 << 20) + 3, 'z'));
  TDigestPrefetch prefetch(3);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    WriteTextFile(dir.Path() / ("f" + std::to_string(i)), contents[i]);
    prefetch.Add(i, dir.Path() / ("f" + std::to_string(i)));
  }
  const std::size_t missingKey = contents.size();
  prefetch.Add(missingKey, dir.Path() / "yok.txt");
  const std::size_t folderKey = missingKey + 1;
  prefetch.Add(folderKey, dir.Path());

  // Taken out of order: each key answers for its own file.
  for (std::size_t i = contents.size(); i-- > 0;) {
    const auto digest = prefetch.Take(i);
    ASSERT_TRUE(digest.has_value()) << i;
    EXPECT_EQ(digest->MD5, Md5Hex(contents[i])) << i;
    EXPECT_EQ(digest->Size, static_cast<std::int64_t>(contents[i].size())) << i;
    EXPECT_FALSE(prefetch.Take(i).has_value()) << "a key is taken once: " << i;
  }
  EXPECT_FALSE(prefetch.Take(missingKey).has_value());
  EXPECT_FALSE(prefetch.Take(folderKey).has_value());
  EXPECT_FALSE(prefetch.Take(999).has_value()) << "never added";
}

}  // namespace
}  // namespace brevanto::testing
