// ComputeFileMD5: one open handle, 1 MiB reads, the digest fed straight from the buffer.

#include "engine/uFileHasher.h"

#include <cstdint>
#include <memory>

#include "common/Crypto.h"
#include "common/Errors.h"
#include "common/Files.h"
#include "platform/ReadOnlyFile.h"

namespace brevanto {
namespace {

// 1 MiB: few system calls per file, and still small enough to stay in the CPU cache while
// the digest runs over it.
constexpr std::size_t kReadBlock = 1 << 20;

}  // namespace

std::string ComputeFileMD5(const std::filesystem::path& filePath) {
  std::int64_t bytesHashed = 0;
  return ComputeFileMD5(filePath, bytesHashed);
}

namespace {

// Opens only a regular file; the errors are those ComputeFileMD5 promises.
void OpenForDigest(const std::filesystem::path& filePath, TReadOnlyFile& file, TFileStamp& stamp) {
  TOpenRefusal refusal = TOpenRefusal::None;
  std::string error;
  if (file.OpenRegular(filePath, stamp, refusal, error)) return;
  if (refusal == TOpenRefusal::Missing)
    throw EBrevantoError("Dosya bulunamadı: " + PathToUtf8(filePath));
  // A pipe or a device would block or never end; only a file has a digest worth comparing.
  if (refusal == TOpenRefusal::NotRegular)
    throw EFileStreamError("Dosya okunamadi (normal bir dosya degil): " + PathToUtf8(filePath));
  throw EFileStreamError("Dosya acilamadi: " + PathToUtf8(filePath) + " | " + error);
}

std::string DigestOpenFile(const std::filesystem::path& filePath, const TReadOnlyFile& file,
                           const TFileStamp& stamp, std::int64_t& bytesHashed) {
  TMd5 md5;
  // Never more than the file needs (most files of a folder tree are small), and not zeroed: a
  // cleared block per file would cost more than reading the file.
  const bool sized = stamp.Size > 0;
  const std::size_t block = sized && stamp.Size < static_cast<std::int64_t>(kReadBlock)
                                ? static_cast<std::size_t>(stamp.Size)
                                : kReadBlock;
  const auto buffer = std::make_unique_for_overwrite<char[]>(block);
  std::int64_t offset = 0;
  for (;;) {
    std::size_t read = 0;
    if (!file.ReadAt(offset, buffer.get(), block, read))
      throw EFileStreamError("Dosya okunamadi: " + PathToUtf8(filePath));
    md5.Update(std::string_view(buffer.get(), read));
    offset += static_cast<std::int64_t>(read);
    // A short read is the end of the file. The size the file had when opened ends it too: the
    // digest then covers what the stamp says, and no further call is spent to learn the end.
    // Files that report no size (some kernel files) are read to their end.
    if (read < block || (sized && offset >= stamp.Size)) break;
  }
  bytesHashed = offset;
  return md5.FinalHex();
}

}  // namespace

std::string ComputeFileMD5(const std::filesystem::path& filePath, std::int64_t& bytesHashed) {
  bytesHashed = 0;
  TReadOnlyFile file;
  TFileStamp stamp;
  OpenForDigest(filePath, file, stamp);
  return DigestOpenFile(filePath, file, stamp, bytesHashed);
}

std::string ComputeSmallFileMD5(const std::filesystem::path& filePath, std::int64_t maxBytes,
                                std::int64_t& bytesHashed) {
  bytesHashed = 0;
  TReadOnlyFile file;
  TFileStamp stamp;
  OpenForDigest(filePath, file, stamp);
  if (stamp.Size > maxBytes) return {};
  return DigestOpenFile(filePath, file, stamp, bytesHashed);
}

}  // namespace brevanto
