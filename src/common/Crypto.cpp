#include "common/Crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <fstream>

#include "common/Errors.h"
#include "common/Files.h"

namespace brevanto {
namespace {

struct TMdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using TMdCtx = std::unique_ptr<EVP_MD_CTX, TMdCtxDeleter>;

std::string ToHex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

struct TMd5::TImpl {
  TMdCtx Ctx{EVP_MD_CTX_new()};
};

TMd5::TMd5() : FImpl(std::make_unique<TImpl>()) {
  if (!FImpl->Ctx || EVP_DigestInit_ex(FImpl->Ctx.get(), EVP_md5(), nullptr) != 1) {
    throw EBrevantoError("MD5 hesaplanamadi");
  }
}

TMd5::~TMd5() = default;

void TMd5::Update(std::string_view bytes) {
  EVP_DigestUpdate(FImpl->Ctx.get(), bytes.data(), bytes.size());
}

std::string TMd5::FinalHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(FImpl->Ctx.get(), digest, &size);
  return ToHex(digest, size);
}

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
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = in.gcount();
    if (got > 0) md5.Update(std::string_view(buffer.data(), static_cast<size_t>(got)));
  }
  if (in.bad()) throw EFileStreamError("Dosya okunamadi: " + PathToUtf8(path));
  return md5.FinalHex();
}

std::string Sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string Sha256Hex(std::string_view bytes) {
  const std::string digest = Sha256(bytes);
  return ToHex(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

std::string Base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(written));
  return out;
}

bool TryBase64Decode(std::string_view text, std::string& bytes) {
  if (text.size() % 4 != 0) return false;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=')
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (!IsBase64Char(text[i])) return false;
  }
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) return false;
  out.resize(static_cast<size_t>(written) - padding);
  bytes = std::move(out);
  return true;
}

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
    out.append(UrlEncode(name)).append("=").append(UrlEncode(value));
  }
  return out;
}

std::string RandomBytes(size_t count) {
  std::string out(count, '\0');
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw EBrevantoError("Rastgele veri uretilemedi");
  }
  return out;
}

std::string RandomToken(size_t length, std::string_view alphabet) {
  std::string out;
  out.reserve(length);
  // Reject bytes past the largest multiple of the alphabet size so every character is equally
  // likely.
  const size_t limit = 256 - (256 % alphabet.size());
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
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto v = static_cast<unsigned char>(b[i]);
    out.push_back(kDigits[v >> 4]);
    out.push_back(kDigits[v & 0x0F]);
  }
  out.push_back('}');
  return out;
}

}  // namespace brevanto
