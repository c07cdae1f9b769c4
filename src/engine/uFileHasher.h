#pragma once

// The MD5 of a local file, as Drive reports it in md5Checksum: 32 lower-case hexadecimal
// digits. The folder backup compares the two to decide whether a file changed.

#include <cstdint>
#include <filesystem>
#include <string>

namespace brevanto {

// Reads the whole file through one shared read-only handle (the program writing it is never
// shut out) in large blocks. Raises EBrevantoError "Dosya bulunamadı: " + path when there is no
// such file, and EFileStreamError when it cannot be opened or read (what IsFileLockError
// recognises as a file held by another program).
[[nodiscard]] std::string ComputeFileMD5(const std::filesystem::path& filePath);
// The same, telling how many bytes the digest covers (the file may change while it is read).
[[nodiscard]] std::string ComputeFileMD5(const std::filesystem::path& filePath,
                                         std::int64_t& bytesHashed);
// The same for a file of at most `maxBytes`; an empty answer, and nothing read, for a bigger one.
[[nodiscard]] std::string ComputeSmallFileMD5(const std::filesystem::path& filePath,
                                              std::int64_t maxBytes, std::int64_t& bytesHashed);

}  // namespace brevanto
