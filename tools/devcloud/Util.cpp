/*
 * Collects small helpers for the dev cloud tool: a clock that tests can freeze or shift, random
 * tokens, Base64 and Base64url codecs, SHA-256 and MD5 digests, RFC 3339 time formatting and
 * parsing, ASCII text and glob helpers, URL and form decoding, and whole-file reads and
 * replace-by-rename writes. Time values are TMillis milliseconds since the Unix epoch in UTC, so
 * FormatRfc3339 and ParseRfc3339 turn each other's output back into the same value. Digest
 * functions return raw bytes, which HexLower turns into text. The Base64 pair shares one encoder
 * and one decoder that differ only in alphabet and padding.
 */
#include "Util.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace brevanto::devcloud {

namespace {

// Wall-clock time read directly from the system clock, with no frozen state and no offset;
// TClock::NowMs builds on it.
TMillis RealNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Works in 3-byte groups that become 4 characters; a 1- or 2-byte tail becomes 2 or 3 characters
// plus optional '=' padding. Example: "Ma" packs to 0x4D6100, giving indexes 19, 22 and 4, so
// "TWE" and then "=" when padding.
std::string EncodeBase64With(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  // Room for the padded length; it is an upper bound when pad is false.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16) |
                   (static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8) |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 2]));
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (rest == 2) out += alphabet[(n >> 6) & 63];
    if (pad) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

// Reverse lookup table: each byte maps to its index in the alphabet, or to -1 if the byte is not
// in it.
std::optional<std::string> DecodeBase64With(std::string_view text, std::string_view alphabet) {
  std::array<int, 256> map{};
  map.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    map[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  }
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  // Bits are fed in 6 at a time and a byte is written once 8 are ready; a final group of fewer
  // than 8 bits is dropped. CR and LF are skipped so wrapped input decodes.
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    const int v = map[static_cast<unsigned char>(c)];
    // Any other byte outside the alphabet, including '=' inside the text, rejects the whole input.
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

// A frozen clock returns the stored instant as it is; otherwise real time is shifted by the offset
// that Advance has built up.
TMillis TClock::NowMs() const {
  if (FFrozen.load()) return FFrozenAt.load();
  return RealNowMs() + FOffset.load();
}

void TClock::Freeze(TMillis at) {
  FFrozenAt.store(at);
  FFrozen.store(true);
}

// While frozen, Advance moves the frozen instant. While running, it moves the offset, so later
// reads stay shifted.
void TClock::Advance(TMillis by) {
  if (FFrozen.load()) {
    FFrozenAt.fetch_add(by);
  } else {
    FOffset.fetch_add(by);
  }
}

// Clears the offset so that real time comes back without the shifts made before or during the
// freeze.
void TClock::Thaw() {
  FFrozen.store(false);
  FOffset.store(0);
}

// Each random byte picks one character by taking it modulo the alphabet size. A length of zero
// skips the random call and returns an empty string.
std::string RandomToken(std::size_t length, std::string_view alphabet) {
  std::vector<unsigned char> bytes(length);
  if (length > 0 && RAND_bytes(bytes.data(), static_cast<int>(length)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  std::string out;
  out.reserve(length);
  for (unsigned char b : bytes) out += alphabet[b % alphabet.size()];
  return out;
}

std::string RandomAlnum(std::size_t length) {
  return RandomToken(length, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
}

std::string RandomUrlSafe(std::size_t length) {
  return RandomToken(length, kBase64UrlAlphabet);
}

std::string Base64UrlEncode(std::string_view data, bool pad) {
  return EncodeBase64With(data, kBase64UrlAlphabet, pad);
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  return DecodeBase64With(text, kBase64UrlAlphabet);
}

std::string Base64Encode(std::string_view data) {
  return EncodeBase64With(data, kBase64Alphabet, true);
}

std::optional<std::string> Base64Decode(std::string_view text) {
  return DecodeBase64With(text, kBase64Alphabet);
}

// Returns the raw 32-byte digest rather than text; pass it to HexLower for a printable form.
std::string Sha256(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// FCtx holds the context as an untyped pointer and is cast back on each use. Construction throws
// if the context cannot be allocated or set up for MD5.
TMd5::TMd5() : FCtx(EVP_MD_CTX_new()) {
  if (FCtx == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(FCtx), EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 init failed");
  }
}

TMd5::~TMd5() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(FCtx));
}

void TMd5::Update(const void* data, std::size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(FCtx), data, size);
}

// Finishes the digest and returns it as lowercase hex.
std::string TMd5::FinalHex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(FCtx), digest.data(), &size);
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

std::string Md5Hex(std::string_view data) {
  TMd5 md5;
  md5.Update(data.data(), data.size());
  return md5.FinalHex();
}

std::optional<std::string> Md5HexOfFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  TMd5 md5;
  // Reads the file in 1 MiB chunks so large files are hashed without loading them whole.
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = in.gcount();
    // The last short read sets eof/fail but still reports its byte count, so the tail is hashed
    // before the loop ends.
    if (got > 0) md5.Update(buffer.data(), static_cast<std::size_t>(got));
  }
  // bad() signals a real read error, as opposed to the normal end of the file.
  if (in.bad()) return std::nullopt;
  return md5.FinalHex();
}

std::string FormatRfc3339(TMillis ms) {
  using namespace std::chrono;
  // Flooring to whole days keeps the time of day non-negative for instants before the epoch: -1
  // formats as 1969-12-31T23:59:59.999Z, and 0 as 1970-01-01T00:00:00.000Z.
  const sys_time<milliseconds> tp{milliseconds{ms}};
  const auto day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> hms{tp - day};
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return buffer;
}

// Accepts a bare date, which means midnight UTC, or a date and time with an optional fraction and
// an optional zone of Z or ±hh:mm. Example: 1970-01-02 gives 86400000.
std::optional<TMillis> ParseRfc3339(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  auto number = [&](std::size_t digits) -> std::optional<int> {
    if (pos + digits > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos += digits;
    return value;
  };
  auto expect = [&](char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  const auto y = number(4);
  if (!y || !expect('-')) return std::nullopt;
  const auto mo = number(2);
  if (!mo || !expect('-')) return std::nullopt;
  const auto d = number(2);
  if (!d) return std::nullopt;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)},
                           day{static_cast<unsigned>(*d)}};
  // Rejects dates that do not exist, such as month 13 or day 31 of a 30-day month.
  if (!ymd.ok()) return std::nullopt;
  TMillis result = duration_cast<milliseconds>(sys_days{ymd}.time_since_epoch()).count();
  if (pos == text.size()) return result;
  if (!expect('T') && !expect('t')) return std::nullopt;
  const auto h = number(2);
  if (!h || !expect(':')) return std::nullopt;
  const auto mi = number(2);
  if (!mi || !expect(':')) return std::nullopt;
  const auto s = number(2);
  // A seconds value of 60 is accepted for a leap second; it then counts as one more second.
  if (!s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  result += ((*h * 60LL + *mi) * 60LL + *s) * 1000LL;
  if (expect('.')) {
    // The first fraction digit is worth 100 ms, the next 10, the next 1. Later digits are read but
    // add nothing, since scale has reached 0.
    int scale = 100;
    bool any = false;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      result += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
      any = true;
    }
    if (!any) return std::nullopt;
  }
  if (pos == text.size()) return result;  // no zone: taken as UTC
  if (expect('Z') || expect('z')) return pos == text.size() ? std::optional(result) : std::nullopt;
  const bool plus = expect('+');
  if (!plus && !expect('-')) return std::nullopt;
  const auto oh = number(2);
  if (!oh || !expect(':')) return std::nullopt;
  const auto om = number(2);
  if (!om || pos != text.size()) return std::nullopt;
  const TMillis offset = (*oh * 60LL + *om) * 60000LL;
  // The local time is moved back to UTC: 1970-01-01T01:00:00+01:00 gives 3600000 - 3600000 = 0.
  return plus ? result - offset : result + offset;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
  // Checking lengths first skips building lowercase copies when the lengths already differ.
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

std::string Trim(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// A '*' matches any run of characters, including none, and a '?' matches exactly one. On a
// mismatch, the most recent '*' takes one more character and matching resumes after it. Example:
// "a*c" against "abbc" retries until the star covers "bb".
bool GlobMatch(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string UrlDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A '%' that is not followed by two hex digits stays in the output as it is.
    if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Letters, digits and -_.~ stay as they are; every other byte becomes %XX with uppercase hex,
    // so a space becomes %20.
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// Splits on '&' and then at the first '=' only, so values may contain '='. A key without '=' gets
// an empty value, empty pairs are skipped, and repeated keys are all kept. Keys and values are
// decoded with '+' read as a space.
std::multimap<std::string, std::string> ParseForm(std::string_view text) {
  std::multimap<std::string, std::string> out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos) {
        out.emplace(UrlDecode(pair, true), std::string());
      } else {
        out.emplace(UrlDecode(pair.substr(0, eq), true), UrlDecode(pair.substr(eq + 1), true));
      }
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

void WriteFileAtomic(const std::filesystem::path& file, std::string_view content) {
  // The temp file sits in the target's directory so the rename stays inside one filesystem. The
  // random suffix keeps writers that run at the same time from sharing a temp name.
  const auto temp = file.parent_path() / (file.filename().string() + ".tmp" + RandomAlnum(6));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + temp.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + temp.string());
  }
  std::error_code ec;
  std::filesystem::rename(temp, file, ec);
  // On failure, the temp file is removed and the target is left as it was.
  if (ec) {
    std::filesystem::remove(temp, ec);
    throw std::runtime_error("cannot replace " + file.string());
  }
}

// Returns nullopt only when the file cannot be opened; otherwise it returns every byte, with no
// newline translation.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return content;
}

}  // namespace brevanto::devcloud
