#pragma once

// The product's own INI text rules, on text in memory. Reading and writing the file
// ("config.ini", shared by both programs) is foundation/IniFile.h.

#include <string>
#include <string_view>

namespace brevanto {

// How far a value reaches over the lines after its key line.
enum class TIniContinuation {
  // Lines that are neither empty, nor a section header, nor contain "=" continue the value. And
  // inside a protected ("dpapi:") value, a line made only of Base64 characters with one or two
  // "=" of padding at its end continues it too, when it completes the Base64 to whole groups of
  // four characters; padding ends the value.
  WithBase64Padding,
  // As above without the padding rule: a line holding "=" always ends the value. A padded line
  // can look like an empty key line such as "Enabled="; readers that find the padded reading
  // unreadable try this one.
  WithoutBase64Padding,
};

// One value of INI text with the product's own line scanner: sections and keys compare without
// case, the key must be followed directly by "=", the value is the rest of the line (untrimmed)
// and continuation lines are appended trimmed. A missing key gives an empty text.
[[nodiscard]] std::string FindIniValue(
    std::string_view content, std::string_view section, std::string_view key,
    TIniContinuation continuation = TIniContinuation::WithBase64Padding);

// The text with one "key=value" line changed or added and every other line kept as it was. A
// value that the scanner reads over several lines is replaced whole. A missing section is added
// at the end; lines end in CR LF; a byte-order mark stays.
[[nodiscard]] std::string ReplaceIniValue(std::string_view content, std::string_view section,
                                          std::string_view key, std::string_view value);

}  // namespace brevanto
