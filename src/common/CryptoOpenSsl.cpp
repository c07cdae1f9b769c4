// The digests and random bytes of Crypto over OpenSSL (Linux); Windows uses CNG.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "common/Crypto.h"
#include "common/CryptoInternal.h"
#include "common/Errors.h"

namespace brevanto {
namespace {

struct TMdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using TMdCtx = std::unique_ptr<EVP_MD_CTX, TMdCtxDeleter>;

// Fetched once: naming the digest by EVP_md5() looks its implementation up again on every
// start, which costs more than hashing a small file. Kept for the life of the process.
const EVP_MD* Md5Implementation() {
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md5;
}

}  // namespace

struct TMd5::TImpl {
  TMdCtx Ctx{EVP_MD_CTX_new()};
};

TMd5::TMd5() : FImpl(std::make_unique<TImpl>()) {
  const EVP_MD* md5 = Md5Implementation();
  if (!FImpl->Ctx || md5 == nullptr || EVP_DigestInit_ex(FImpl->Ctx.get(), md5, nullptr) != 1) {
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
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string Sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string RandomBytes(size_t count) {
  std::string out(count, '\0');
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw EBrevantoError("Rastgele veri uretilemedi");
  }
  return out;
}

}  // namespace brevanto
