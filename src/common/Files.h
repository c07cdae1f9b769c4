#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brevanto {

inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

[[nodiscard]] std::string_view StripUtf8Bom(std::string_view text);

// Whole file as bytes; raises EFileStreamError when it cannot be opened or read.
[[nodiscard]] std::string ReadFileBytes(const std::filesystem::path& path);

// Replaces the file in one step: the bytes go to a temporary file in the same folder, which is
// flushed, closed and renamed over the target. A reader in another process sees either the old
// or the new content, never a half-written file. Raises EFileStreamError on failure and leaves
// the old file as it was.
void WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes);

// As WriteFileAtomic, with a UTF-8 byte-order mark before the text.
void WriteUtf8FileAtomic(const std::filesystem::path& path, std::string_view text);

// Path as UTF-8 text and back, the same on every platform.
[[nodiscard]] std::string PathToUtf8(const std::filesystem::path& path);
[[nodiscard]] std::filesystem::path Utf8ToPath(std::string_view text);

}  // namespace brevanto
