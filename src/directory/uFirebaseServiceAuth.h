#pragma once
// The programs' own sign-in to the central directory. Every store obtains its signed-in client
// here; the user's credentials are never used for it.

#include <memory>
#include <string>
#include <string_view>

#include "common/DateTime.h"
#include "directory/uDirectoryContext.h"
#include "directory/uFirebaseClient.h"

namespace brevanto {

inline constexpr std::string_view kServiceTokenFileName = "service_token.dat";
// Application entropy of the protected token (20 characters); a blob made with another one does
// not unprotect.
inline constexpr std::string_view kServiceTokenEntropy = "BrevantoDirToken2024";
// Tokens are renewed this long before they really end.
inline constexpr int kServiceTokenMarginSeconds = 300;

class TFirebaseServiceAuth final {
 public:
  TFirebaseServiceAuth() = delete;

  // A new manager whose client sends a valid ID token: from the context's cache, else from
  // "service_token.dat", else from a sign-in with the built-in identity of the Endpoints
  // section. On failure the manager is empty and the error says why:
  // "Firebase baglantisi basarisiz: " + the service's error text, or
  // "Firebase baglantisi kurulurken hata: " + the exception's message.
  [[nodiscard]] static bool GetAuthenticatedManager(
      std::unique_ptr<TFirebaseManager>& manager, std::string& errorMessage,
      TDirectoryContext& context = TDirectoryContext::Default());

  // Forgets the cached token and deletes "service_token.dat".
  static void ClearCache(TDirectoryContext& context = TDirectoryContext::Default());
};

// The clear token of a "service_token.dat" content and its expiry; false for anything that is
// not such a file (damaged JSON, another machine's blob, a missing "token").
[[nodiscard]] bool ReadServiceTokenFile(std::string_view content, std::string& token,
                                        TDateTime& expiry);
// The file content for a token: "token" protected with the entropy, Base64 with CR LF after
// every 76 characters, and "expiry" as a date-time number.
[[nodiscard]] std::string BuildServiceTokenFile(std::string_view token, TDateTime expiry);

// Raises EBrevantoError "HTTP <status>: <the database's error text>" when the last answer of the
// client is not a success. The database answers errors with JSON objects ({"error": ...}), which
// a store would otherwise read as data. A 401 also forgets the token, so that the next call
// signs in again.
void EnsureDirectoryAnswer(const TFirebaseClient& client, std::string_view body,
                           TDirectoryContext& context);

}  // namespace brevanto
