#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevanto {

// Streaming MD5 (Drive reports md5Checksum as lower-case hex).
class TMd5 final {
 public:
  TMd5();
  ~TMd5();
  TMd5(const TMd5&) = delete;
  TMd5& operator=(const TMd5&) = delete;
  void Update(std::string_view bytes);
  [[nodiscard]] std::string FinalHex();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

[[nodiscard]] std::string Md5Hex(std::string_view bytes);
// Reads the file in 1 MiB blocks; raises EFileStreamError when it cannot be read.
[[nodiscard]] std::string Md5FileHex(const std::filesystem::path& path);

// Raw 32-byte digest.
[[nodiscard]] std::string Sha256(std::string_view bytes);
[[nodiscard]] std::string Sha256Hex(std::string_view bytes);

[[nodiscard]] std::string Base64Encode(std::string_view bytes);
// Standard alphabet with padding; anything else (including blanks) is an error.
[[nodiscard]] bool TryBase64Decode(std::string_view text, std::string& bytes);
// URL-safe alphabet without padding (PKCE challenge).
[[nodiscard]] std::string Base64UrlEncode(std::string_view bytes);

// Percent-encodes everything but the unreserved characters A-Z a-z 0-9 - . _ ~.
[[nodiscard]] std::string UrlEncode(std::string_view text);
// application/x-www-form-urlencoded body from name/value pairs.
[[nodiscard]] std::string FormEncode(
    const std::vector<std::pair<std::string, std::string>>& fields);

[[nodiscard]] std::string RandomBytes(size_t count);
// Random text of the given length drawn from the alphabet, without modulo bias.
[[nodiscard]] std::string RandomToken(size_t length, std::string_view alphabet);
// A new GUID in registry form: braces, upper-case hex, groups 8-4-4-4-12.
[[nodiscard]] std::string NewGuid();

}  // namespace brevanto
