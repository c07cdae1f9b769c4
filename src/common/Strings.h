#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brevanto {

// Whitespace here means ASCII blanks and control characters up to 32, as the stored files use it.
[[nodiscard]] std::string Trim(std::string_view text);
[[nodiscard]] std::string TrimLeft(std::string_view text);
[[nodiscard]] std::string TrimRight(std::string_view text);

[[nodiscard]] std::string LowerAscii(std::string_view text);
[[nodiscard]] std::string UpperAscii(std::string_view text);

// Comparisons that ignore the case of ASCII letters only (Turkish letters compare exactly).
[[nodiscard]] bool SameText(std::string_view a, std::string_view b);
[[nodiscard]] bool StartsText(std::string_view prefix, std::string_view text);
[[nodiscard]] bool EndsText(std::string_view suffix, std::string_view text);
[[nodiscard]] bool ContainsText(std::string_view text, std::string_view part);

[[nodiscard]] std::string ReplaceAll(std::string_view text, std::string_view from,
                                     std::string_view to);
[[nodiscard]] std::vector<std::string> Split(std::string_view text, char separator);
// Splits at any of the separator characters.
[[nodiscard]] std::vector<std::string> SplitAny(std::string_view text, std::string_view separators);
[[nodiscard]] std::string Join(const std::vector<std::string>& parts, std::string_view separator);

// Whole-text decimal integer; false on anything else (blanks, trailing letters, overflow).
[[nodiscard]] bool TryParseInt(std::string_view text, int& value);
[[nodiscard]] bool TryParseInt64(std::string_view text, long long& value);

// Marks a malformed UTF-8 sequence; never a real code point.
inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;

// Decodes the code point at text[index] and moves index past it; a malformed byte gives
// kInvalidCodePoint and moves one byte on.
[[nodiscard]] char32_t NextUtf8CodePoint(std::string_view text, size_t& index);

// True when the bytes are well-formed UTF-8.
[[nodiscard]] bool IsValidUtf8(std::string_view text);

}  // namespace brevanto
