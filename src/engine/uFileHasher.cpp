// ComputeFileMD5: one open handle, 1 MiB reads, the digest fed straight from the buffer.

#include "engine/uFileHasher.h"

#include <cstdint>
#include <memory>
#include <system_error>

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

std::string ComputeFileMD5(const std::filesystem::path& filePath, std::int64_t& bytesHashed) {
  bytesHashed = 0;
  std::error_code ec;
  const auto status = std::filesystem::status(filePath, ec);
  if (ec || !std::filesystem::exists(status))
    throw EBrevantoError("Dosya bulunamadı: " + PathToUtf8(filePath));
  // A pipe or a device would block or never end; only a file has a digest worth comparing.
  if (!std::filesystem::is_regular_file(status))
    throw EFileStreamError("Dosya okunamadi (normal bir dosya degil): " + PathToUtf8(filePath));

  TReadOnlyFile file;
  std::string error;
  if (!file.Open(filePath, error))
    throw EFileStreamError("Dosya acilamadi: " + PathToUtf8(filePath) + " | " + error);
  TMd5 md5;
  // Never more than the file needs (most files of a folder tree are small), and not zeroed: a
  // cleared block per file would cost more than reading the file.
  TFileStamp stamp;
  const std::size_t block =
      file.Stamp(stamp) && stamp.Size >= 0 && stamp.Size < static_cast<std::int64_t>(kReadBlock)
          ? static_cast<std::size_t>(stamp.Size) + 1
          : kReadBlock;
  const auto buffer = std::make_unique_for_overwrite<char[]>(block);
  std::int64_t offset = 0;
  for (;;) {
    std::size_t read = 0;
    if (!file.ReadAt(offset, buffer.get(), block, read))
      throw EFileStreamError("Dosya okunamadi: " + PathToUtf8(filePath));
    md5.Update(std::string_view(buffer.get(), read));
    offset += static_cast<std::int64_t>(read);
    // A short read is the end of the file: no further call to learn it.
    if (read < block) break;
  }
  bytesHashed = offset;
  return md5.FinalHex();
}

}  // namespace brevanto
