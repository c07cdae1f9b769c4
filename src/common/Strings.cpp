/*
 * ASCII-only text helpers for the stored files, plus a strict UTF-8 decoder. Case folding touches
 * only A-Z, trimming treats every byte up to 32 as blank, and splitting keeps empty parts. The
 * integer readers accept only a whole decimal text. NextUtf8CodePoint is the single decoder behind
 * IsValidUtf8 and the JSON writer, and it steps one byte past any malformed sequence.
 */
#include "common/Strings.h"

#include <algorithm>
#include <charconv>

namespace brevanto {
namespace {

bool IsBlank(char c) {
  // Bytes of 128 and above count as text, so trimming never cuts into a multi-byte UTF-8
  // character.
  return static_cast<unsigned char>(c) <= 32;
}

// Bytes outside A-Z pass through unchanged, so non-ASCII letters compare byte for byte in
// SameText.
char LowerChar(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char UpperChar(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

template <typename T>
bool ParseWhole(std::string_view text, T& value) {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // "+7" reads as 7; a lone "+" is refused by the next check.
  if (*first == '+') ++first;  // a leading plus is a number in every reader we replace
  if (first == last) return false;
  T parsed{};
  auto [ptr, ec] = std::from_chars(first, last, parsed);
  // A parse that stops early fails, as in "12a" or "12 ". So does an out-of-range value, which
  // sets ec. On failure the caller's value is left untouched.
  if (ec != std::errc() || ptr != last) return false;
  value = parsed;
  return true;
}

}  // namespace

std::string TrimLeft(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && IsBlank(text[start])) ++start;
  return std::string(text.substr(start));
}

std::string TrimRight(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && IsBlank(text[end - 1])) --end;
  return std::string(text.substr(0, end));
}

std::string Trim(std::string_view text) {
  // Both steps copy, so the result is a fresh string even when nothing is trimmed.
  return TrimLeft(TrimRight(text));
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), LowerChar);
  return out;
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), UpperChar);
  return out;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  }
  return true;
}

bool StartsText(std::string_view prefix, std::string_view text) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

bool EndsText(std::string_view suffix, std::string_view text) {
  return text.size() >= suffix.size() && SameText(text.substr(text.size() - suffix.size()), suffix);
}

bool ContainsText(std::string_view text, std::string_view part) {
  // The argument order is (text, part), unlike StartsText and EndsText. An empty part is found at
  // 0, so it always gives true.
  return LowerAscii(text).find(LowerAscii(part)) != std::string::npos;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern would match forever at the same position, so the text comes back unchanged.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // The search resumes after the match, so overlapping matches are not replaced twice: "aaa"
    // with "aa" to "b" gives "ba".
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::vector<std::string> Split(std::string_view text, char separator) {
  // The view points at the by-value parameter, which lives until SplitAny returns.
  return SplitAny(text, std::string_view(&separator, 1));
}

std::vector<std::string> SplitAny(std::string_view text, std::string_view separators) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The loop runs to i == size so the last part is emitted. n separators always give n + 1 parts:
  // "a,,b" gives "a", "", "b", and "" gives one empty part.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
      parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

bool TryParseInt(std::string_view text, int& value) {
  return ParseWhole(text, value);
}
bool TryParseInt64(std::string_view text, long long& value) {
  return ParseWhole(text, value);
}

char32_t NextUtf8CodePoint(std::string_view text, size_t& index) {
  // Precondition: index < text.size(); the caller's loop guarantees it.
  const auto c = static_cast<unsigned char>(text[index]);
  if (c < 0x80) {
    ++index;
    return c;
  }
  size_t extra = 0;
  char32_t code = 0;
  if ((c & 0xE0) == 0xC0) {
    extra = 1;
    code = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    code = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    code = c & 0x07;
  } else {
    // A stray continuation byte (0x80-0xBF) or a lead of 0xF8 and above starts no sequence.
    ++index;
    return kInvalidCodePoint;
  }
  // All extra bytes must lie inside the text. For example, a two-byte lead as the last byte gives
  // index + 1 == size, which is refused.
  if (index + extra >= text.size()) {
    ++index;
    return kInvalidCodePoint;
  }
  for (size_t k = 1; k <= extra; ++k) {
    const auto cc = static_cast<unsigned char>(text[index + k]);
    if ((cc & 0xC0) != 0x80) {
      ++index;
      return kInvalidCodePoint;
    }
    code = (code << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  // The table is indexed by extra. C0 80 decodes to 0, below 0x80, so it is overlong. ED A0 80
  // decodes to 0xD800, a surrogate.
  if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    ++index;
    return kInvalidCodePoint;
  }
  // On success, index moves past the lead byte and all continuation bytes.
  index += extra + 1;
  return code;
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (NextUtf8CodePoint(text, i) == kInvalidCodePoint) return false;
  }
  return true;
}

}  // namespace brevanto
