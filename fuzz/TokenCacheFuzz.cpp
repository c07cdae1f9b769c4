// Feeds arbitrary bytes to the token cache's reading: the clear text parser, and the cache file
// as LoadTokens reads it (clear text of an earlier release, or the protected form). The tokens
// may be refused, never crash; and what was read once reads the same after the rewrite.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "common/Strings.h"
#include "drive/uGoogleAuth.h"
#include "foundation/uSecureString.h"

namespace {

using namespace brevanto;

bool SameTokens(const TTokenData& a, const TTokenData& b) {
  return a.AccessToken == b.AccessToken && a.RefreshToken == b.RefreshToken &&
         a.ExpiresAt == b.ExpiresAt;
}

TTokenData Load(const std::filesystem::path& path, fuzz::TFuzzClock& clock) {
  TGoogleAuthOptions options;
  options.FClock = &clock;
  TGoogleAuth auth("client", "secret", 8080, false, options);
  auth.LoadTokens(path);
  return auth.TokenData();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::filesystem::path path = fuzz::ScratchFolder() / "syc.dat";
  static fuzz::TFuzzClock clock;
  const bool protectFirst = (data[0] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The clear text parser; what it reads must survive its own writing.
  TTokenData parsed;
  const bool expiryRead = ParseTokenCache(text, parsed);
  TTokenData again;
  const bool expiryReadAgain = ParseTokenCache(FormatTokenCache(parsed), again);
  // An expiry of 0 means unknown and is not written.
  if (!SameTokens(parsed, again) || (expiryRead && parsed.ExpiresAt != 0) != expiryReadAgain) {
    std::abort();
  }

  // Whatever the file holds, the protected reader refuses it or gives some text.
  std::string plain;
  (void)TryUnprotectString(text, plain);

  // The file as the programs read it. A clear file is rewritten protected on the first load, so
  // a second load goes through the protected path and must give the same tokens.
  fuzz::WriteBytes(path, protectFirst ? ProtectString(text) : std::string(text));
  const TTokenData first = Load(path, clock);
  const TTokenData second = Load(path, clock);
  if (!SameTokens(first, second)) std::abort();
  return 0;
}
