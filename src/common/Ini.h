#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brevanto {

// Reads one value of an INI file with the product's own line scanner: sections and keys compare
// without case, the key must be followed directly by "=", and following lines that are neither
// empty, nor a section header, nor contain "=" continue the value (a wrapped protected value).
// A missing file or key gives an empty text.
[[nodiscard]] std::string ReadIniValue(const std::filesystem::path& file, std::string_view section,
                                       std::string_view key);

// Same scan over text already in memory.
[[nodiscard]] std::string FindIniValue(std::string_view content, std::string_view section,
                                       std::string_view key);

// Changes or adds one "key=value" line and keeps every other line as it was. A value that the
// scanner would read over several lines is replaced whole. The file is replaced atomically;
// raises EFileStreamError when it cannot be written.
void WriteIniValue(const std::filesystem::path& file, std::string_view section,
                   std::string_view key, std::string_view value);

}  // namespace brevanto
