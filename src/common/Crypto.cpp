/*
 * Builds the portable encodings and helpers around the per-platform primitives TMd5, Sha256 and
 * RandomBytes: hex digests, Base64 in standard and URL-safe forms, percent and form encoding,
 * random tokens and GUIDs. Digest text goes through HexLower, and the random helpers draw all
 * their entropy from RandomBytes. No function keeps state between calls.
 */
#include "common/Crypto.h"

#include <cstdint>
#include <cstdio>
#include <fstream>

#include "common/CryptoInternal.h"
#include "common/Errors.h"
#include "common/Files.h"

namespace brevanto {

// Each byte becomes two digits, high nibble first: 0xA5 gives "a5", and empty input gives an empty
// string.
std::string HexLower(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The index of c in kBase64Alphabet, or -1 for any other character, '=' included.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsBase64Char(char c) {
  return Base64Value(c) >= 0;
}

}  // namespace

std::string Md5Hex(std::string_view bytes) {
  TMd5 md5;
  md5.Update(bytes);
  return md5.FinalHex();
}

std::string Md5FileHex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EFileStreamError("Dosya acilamadi: " + PathToUtf8(path));
  TMd5 md5;
  std::string buffer(1 << 20, '\0');
  // The last read usually stops short and sets eof and fail, so the partial block is hashed by its
  // gcount before the loop ends; bad() then tells a read error apart from the end of the file.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = in.gcount();
    if (got > 0) md5.Update(std::string_view(buffer.data(), static_cast<size_t>(got)));
  }
  if (in.bad()) throw EFileStreamError("Dosya okunamadi: " + PathToUtf8(path));
  return md5.FinalHex();
}

std::string Sha256Hex(std::string_view bytes) {
  return HexLower(Sha256(bytes));
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters for every started group of three bytes: 5 bytes reserve 8.
  out.reserve(4 * ((bytes.size() + 2) / 3));
  size_t i = 0;
  const auto byte = [&](size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kBase64Alphabet[v >> 18 & 63]);
    out.push_back(kBase64Alphabet[v >> 12 & 63]);
    out.push_back(kBase64Alphabet[v >> 6 & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    // A short tail is filled with zero bits: one byte gives two characters and "==", two bytes
    // give three characters and one "=".
    const std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(kBase64Alphabet[v >> 18 & 63]);
    out.push_back(kBase64Alphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool TryBase64Decode(std::string_view text, std::string& bytes) {
  // Only whole groups of four are accepted; an empty text passes and decodes to no bytes.
  if (text.size() % 4 != 0) return false;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=')
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  // Every character before the padding must be in the alphabet, so a '=' anywhere else fails.
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (!IsBase64Char(text[i])) return false;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int pending = 0;
  for (const char c : text.substr(0, text.size() - padding)) {
    // Six bits per character; a byte is taken once eight are pending, and the two or four bits
    // left over from a padded group are dropped. Older bits shift out of the 32-bit word, but only
    // the bits just above the pending ones are ever read.
    bits = bits << 6 | static_cast<std::uint32_t>(Base64Value(c));
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<char>(bits >> pending & 0xFF));
    }
  }
  bytes = std::move(out);
  return true;
}

// The standard encoding with its trailing '=' removed and '+' and '/' swapped for '-' and '_', so
// the text can stand in a URL unescaped.
std::string Base64UrlEncode(std::string_view bytes) {
  std::string text = Base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return text;
}

std::string UrlEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      char buffer[4];
      // Upper-case hex, one escape per byte: a space gives "%20" and the UTF-8 bytes of "ç" give
      // "%C3%A7"; the buffer holds three characters and the terminator.
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out.append(buffer);
    }
  }
  return out;
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    // A space becomes "%20" here, not "+"; an empty list gives an empty body.
    out.append(UrlEncode(name)).append("=").append(UrlEncode(value));
  }
  return out;
}

std::string RandomToken(size_t length, std::string_view alphabet) {
  std::string out;
  out.reserve(length);
  // Reject bytes past the largest multiple of the alphabet size so every character is equally
  // likely.
  const size_t limit = 256 - (256 % alphabet.size());
  // With a 62-character alphabet the limit is 248, so bytes 248 to 255 are dropped; each round
  // draws length fresh bytes and stops filling once the text is long enough.
  while (out.size() < length) {
    for (const char b : RandomBytes(length)) {
      const auto value = static_cast<unsigned char>(b);
      if (value < limit && out.size() < length) out.push_back(alphabet[value % alphabet.size()]);
    }
  }
  return out;
}

std::string NewGuid() {
  std::string b = RandomBytes(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "{";
  for (size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 groups of hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto v = static_cast<unsigned char>(b[i]);
    out.push_back(kDigits[v >> 4]);
    out.push_back(kDigits[v & 0x0F]);
  }
  out.push_back('}');
  return out;
}

}  // namespace brevanto
