#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brevanto {

inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

[[nodiscard]] std::string_view StripUtf8Bom(std::string_view text);

// Reading and replacing whole files. These three need the OS (durability, sharing) and are
// defined by the platform library (src/platform/posix|win32/Files.cpp): a target that calls them
// links brevanto::platform. Nothing in src/common calls them.

// Whole file as bytes; raises EFileStreamError when it cannot be opened or read, or is a folder.
// Windows: opened with read, write and delete sharing, so the other program's save (a rename
// over this name) never fails because this one is reading.
[[nodiscard]] std::string ReadFileBytes(const std::filesystem::path& path);

// Replaces the file in one step: the bytes go to a temporary file in the same folder, which is
// written to the disk (fsync; Windows: FlushFileBuffers) and renamed over the target; then the
// rename is made durable (POSIX: fsync of the folder; Windows: MoveFileExW with
// MOVEFILE_WRITE_THROUGH). A reader in another process sees either the old or the new content,
// never a half-written file, and after a power cut the name holds one of the two whole. Raises
// EFileStreamError on failure and leaves the old file as it was.
void WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes);

// As WriteFileAtomic, with a UTF-8 byte-order mark before the text.
void WriteUtf8FileAtomic(const std::filesystem::path& path, std::string_view text);

// Path as UTF-8 text and back, the same on every platform.
[[nodiscard]] std::string PathToUtf8(const std::filesystem::path& path);
[[nodiscard]] std::filesystem::path Utf8ToPath(std::string_view text);

}  // namespace brevanto
