// The digests and random bytes of Crypto over CNG (Windows); Linux uses OpenSSL.
// windows.h first: bcrypt.h depends on its types.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

#include "common/Crypto.h"
#include "common/CryptoInternal.h"
#include "common/Errors.h"

namespace brevanto {
namespace {

// NTSTATUS success and informational codes are non-negative; error codes are negative.
bool Succeeded(NTSTATUS status) {
  return status >= 0;
}

// One hash object; the algorithm provider is opened per object (a cheap call) so nothing is
// shared between threads.
class TCngHash final {
 public:
  // If creating the hash fails, the provider is closed before the throw, because the destructor
  // does not run for an object whose constructor threw.
  TCngHash(const wchar_t* algorithm, const char* failure) : FFailure(failure) {
    if (!Succeeded(BCryptOpenAlgorithmProvider(&FAlgorithm, algorithm, nullptr, 0)))
      throw EBrevantoError(FFailure);
    if (!Succeeded(BCryptCreateHash(FAlgorithm, &FHash, nullptr, 0, nullptr, 0, 0))) {
      BCryptCloseAlgorithmProvider(FAlgorithm, 0);
      throw EBrevantoError(FFailure);
    }
  }
  // Each handle is released only when it was set; the provider is closed after the hash made from
  // it.
  ~TCngHash() {
    if (FHash) BCryptDestroyHash(FHash);
    if (FAlgorithm) BCryptCloseAlgorithmProvider(FAlgorithm, 0);
  }
  TCngHash(const TCngHash&) = delete;
  TCngHash& operator=(const TCngHash&) = delete;

  void Update(std::string_view bytes) {
    while (!bytes.empty()) {
      // BCryptHashData takes a ULONG length, so larger input goes in pieces. With a 64-bit size_t,
      // 5 GiB is sent as 4294967295 bytes and then the rest.
      const auto piece = static_cast<ULONG>(
          std::min<std::size_t>(bytes.size(), std::numeric_limits<ULONG>::max()));
      // The API takes a non-const pointer but only reads through it.
      auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
      if (!Succeeded(BCryptHashData(FHash, data, piece, 0))) throw EBrevantoError(FFailure);
      bytes.remove_prefix(piece);
    }
  }

  // The digest length is asked of the algorithm (16 bytes for MD5, 32 for SHA-256), and the string
  // is sized to it. The result is raw bytes, not hex.
  std::string Final() {
    DWORD size = 0;
    ULONG written = 0;
    if (!Succeeded(BCryptGetProperty(FAlgorithm, BCRYPT_HASH_LENGTH,
                                     reinterpret_cast<PUCHAR>(&size), sizeof size, &written, 0)))
      throw EBrevantoError(FFailure);
    std::string digest(size, '\0');
    if (!Succeeded(BCryptFinishHash(FHash, reinterpret_cast<PUCHAR>(digest.data()), size, 0)))
      throw EBrevantoError(FFailure);
    return digest;
  }

 private:
  // The same message is thrown for every failed step of this object.
  const char* FFailure;
  BCRYPT_ALG_HANDLE FAlgorithm = nullptr;
  BCRYPT_HASH_HANDLE FHash = nullptr;
};

}  // namespace

struct TMd5::TImpl {
  // The MD5 object is created with TImpl, so a provider failure throws from the TMd5 constructor.
  TCngHash Hash{BCRYPT_MD5_ALGORITHM, "MD5 hesaplanamadi"};
};

TMd5::TMd5() : FImpl(std::make_unique<TImpl>()) {}

TMd5::~TMd5() = default;

void TMd5::Update(std::string_view bytes) {
  FImpl->Hash.Update(bytes);
}

std::string TMd5::FinalHex() {
  // The raw digest is turned into lowercase hex, 32 characters for MD5.
  return HexLower(FImpl->Hash.Final());
}

// A one-shot digest that returns the 32 raw bytes; callers that need text must encode it
// themselves.
std::string Sha256(std::string_view bytes) {
  TCngHash hash(BCRYPT_SHA256_ALGORITHM, "SHA-256 hesaplanamadi");
  hash.Update(bytes);
  return hash.Final();
}

// A count of 0 returns an empty string without calling the API.
std::string RandomBytes(size_t count) {
  std::string out(count, '\0');
  auto* data = reinterpret_cast<PUCHAR>(out.data());
  while (count > 0) {
    const auto piece =
        static_cast<ULONG>(std::min<std::size_t>(count, std::numeric_limits<ULONG>::max()));
    // A null algorithm handle combined with BCRYPT_USE_SYSTEM_PREFERRED_RNG uses the system
    // generator, so no provider is opened. Large counts are split into ULONG-sized pieces, as in
    // Update.
    if (!Succeeded(BCryptGenRandom(nullptr, data, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      throw EBrevantoError("Rastgele veri uretilemedi");
    data += piece;
    count -= piece;
  }
  return out;
}

}  // namespace brevanto
