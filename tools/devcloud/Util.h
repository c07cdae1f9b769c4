#pragma once

// Small helpers of the emulator: identifiers, encodings, digests, time texts, globbing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brevanto::devcloud {

// Milliseconds since the Unix epoch; all stored times use this unit.
using TMillis = std::int64_t;

// Settable clock: real time plus an offset, or frozen at a fixed moment.
class TClock final {
 public:
  [[nodiscard]] TMillis NowMs() const;
  void Freeze(TMillis at);
  void Advance(TMillis by);
  void Thaw();

 private:
  std::atomic<bool> FFrozen{false};
  std::atomic<TMillis> FFrozenAt{0};
  std::atomic<TMillis> FOffset{0};
};

[[nodiscard]] std::string RandomToken(std::size_t length, std::string_view alphabet);
[[nodiscard]] std::string RandomAlnum(std::size_t length);
[[nodiscard]] std::string RandomUrlSafe(std::size_t length);  // A-Z a-z 0-9 - _

[[nodiscard]] std::string Base64UrlEncode(std::string_view data, bool pad = false);
[[nodiscard]] std::optional<std::string> Base64UrlDecode(std::string_view text);
[[nodiscard]] std::string Base64Encode(std::string_view data);
[[nodiscard]] std::optional<std::string> Base64Decode(std::string_view text);

[[nodiscard]] std::string Sha256(std::string_view data);  // raw digest
[[nodiscard]] std::string HexLower(std::string_view bytes);
[[nodiscard]] std::string Md5Hex(std::string_view data);
// MD5 of a file's content, read in 1 MiB blocks; empty optional when it cannot be read.
[[nodiscard]] std::optional<std::string> Md5HexOfFile(const std::filesystem::path& file);

// Incremental MD5 (OpenSSL EVP) that a resumable session feeds chunk by chunk.
class TMd5 final {
 public:
  TMd5();
  ~TMd5();
  TMd5(const TMd5&) = delete;
  TMd5& operator=(const TMd5&) = delete;
  void Update(const void* data, std::size_t size);
  [[nodiscard]] std::string FinalHex();

 private:
  void* FCtx;
};

// "2024-05-01T10:20:30.123Z"
[[nodiscard]] std::string FormatRfc3339(TMillis ms);
// Accepts date-time with optional fraction and 'Z' or +hh:mm offset; date only counts as midnight
// UTC.
[[nodiscard]] std::optional<TMillis> ParseRfc3339(std::string_view text);

[[nodiscard]] std::string AsciiLower(std::string_view text);
[[nodiscard]] bool SameTextAscii(std::string_view a, std::string_view b);
[[nodiscard]] std::string Trim(std::string_view text);

// '*' any run (slashes too), '?' one character.
[[nodiscard]] bool GlobMatch(std::string_view pattern, std::string_view text);

[[nodiscard]] std::string UrlDecode(std::string_view text, bool plusIsSpace);
[[nodiscard]] std::string UrlEncode(std::string_view text);
// application/x-www-form-urlencoded body or query into name → value (first value wins).
[[nodiscard]] std::multimap<std::string, std::string> ParseForm(std::string_view text);

// Writes through a temporary file in the same folder and renames it over the target.
void WriteFileAtomic(const std::filesystem::path& file, std::string_view content);
[[nodiscard]] std::optional<std::string> ReadWholeFile(const std::filesystem::path& file);

}  // namespace brevanto::devcloud
