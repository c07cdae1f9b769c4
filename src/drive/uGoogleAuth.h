#pragma once

// OAuth 2.0 tokens of one Google account: the protected token cache shared by both programs, the
// refresh-token grant behind GetValidToken, and the interactive PKCE authorization.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/Clock.h"
#include "common/DateTime.h"
#include "common/Http.h"

namespace brevanto {

struct TTokenData {
  // Bearer token sent to Drive; empty means not loaded.
  std::string AccessToken;
  // Long-lived token for the refresh grant; may be empty.
  std::string RefreshToken;
  // Local time at which the access token stops being valid; 0 = unknown (always expiring).
  TDateTime ExpiresAt = 0;
};

// Shows a text to the user in a modal message box and returns once it is confirmed.
using TUserNotifier = std::function<void(const std::string& text)>;
// Reads the text currently on the clipboard (UTF-8; empty when there is none).
using TClipboardTextReader = std::function<std::string()>;
// Opens a URL in the user's default browser; false when that could not be started.
using TUrlOpener = std::function<bool(const std::string& url)>;

// The desktop program installs these at start; the core has no window toolkit of its own. Until
// then the notifier shows nothing and the clipboard reads as empty. Objects take a copy when
// they need one, so install them before creating objects on other threads.
void SetUserNotifier(TUserNotifier notifier);
void SetClipboardTextReader(TClipboardTextReader reader);

inline constexpr std::string_view kGoogleAuthorizationUrl =
    "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view kDriveFileScope = "https://www.googleapis.com/auth/drive.file";
// Clear lines of the cache file; the whole text is then protected.
inline constexpr std::string_view kTokenExpiresAtKey = "ExpiresAt";

// Seams of TGoogleAuth; every empty member takes the real thing.
struct TGoogleAuthOptions final {
  // Base of the token endpoint ("/token" is appended). Empty: GoogleOAuthURL of the [Endpoints]
  // section of config.ini, read when the first token request goes out.
  std::string FOAuthUrl;
  // Google's consent page; the emulator's tests point it elsewhere.
  std::string FAuthorizationUrl = std::string(kGoogleAuthorizationUrl);
  // Current time for expiry tests; nullptr means SystemClock().
  IClock* FClock = nullptr;
  // Sends the token requests; nullptr means a new THttpClient for each request.
  IHttpTransport* FTransport = nullptr;
  // Override of the process-wide notifier and clipboard reader, and of ShellOpen.
  TUserNotifier FNotifier;
  TClipboardTextReader FClipboardReader;
  TUrlOpener FUrlOpener;
};

class TGoogleAuth final {
 public:
  TGoogleAuth(std::string clientID, std::string clientSecret, int port, bool interactiveMessages,
              TGoogleAuthOptions options = {});
  ~TGoogleAuth();
  TGoogleAuth(const TGoogleAuth&) = delete;
  TGoogleAuth& operator=(const TGoogleAuth&) = delete;

  // An access token valid for at least 5 more minutes (refreshed and written back to the cache
  // file when needed), or an empty text when there is none. A record holding only a refresh
  // token is refreshed, not sent empty.
  [[nodiscard]] std::string GetValidToken();
  // Drive refused the access token (401: revoked, worn out, or the clock moved): renews it once
  // through the refresh grant whatever its expiry says, and writes it to the cache file so the
  // other program stops using the dead one. False when it cannot be renewed.
  [[nodiscard]] bool RenewRejectedToken();
  void SetTokenData(const TTokenData& value);
  // Copies the held tokens; true when the access or the refresh token is non-blank.
  [[nodiscard]] bool TryGetTokenData(TTokenData& value) const;
  [[nodiscard]] const TTokenData& TokenData() const { return FTokenData; }

  // Remembers `path` and writes the protected cache file (atomically). Raises when the text
  // cannot be protected or the file cannot be written.
  void SaveTokens(const std::filesystem::path& path);
  // Remembers `path`, clears the tokens and reads the cache file when it exists. A clear file of
  // an earlier release is rewritten protected; a damaged one leaves the tokens empty (WARN).
  void LoadTokens(const std::filesystem::path& path);

  // Interactive authorization code flow with PKCE: the consent page opens in the browser, the
  // code comes back through the clipboard. True when tokens were received; nothing is saved.
  [[nodiscard]] bool Authenticate();

  [[nodiscard]] bool InteractiveMessages() const { return FInteractiveMessages; }
  void SetInteractiveMessages(bool value) { FInteractiveMessages = value; }

  // Shows the text in a modal message box when interactive messages are on; nothing otherwise.
  // The Drive client shares it.
  void NotifyUser(const std::string& text) const;

 private:
  [[nodiscard]] bool IsTokenExpiring() const;
  [[nodiscard]] bool RefreshAccessToken();
  [[nodiscard]] std::string TokenEndpoint() const;
  [[nodiscard]] std::string RedirectUri() const;
  [[nodiscard]] THttpResponse PostTokenForm(const std::string& body);
  [[nodiscard]] TDateTime Now() const;

  std::string FClientID;
  std::string FClientSecret;
  int FPort;
  TTokenData FTokenData;
  std::string FCodeVerifier;
  std::string FAuthCode;
  std::filesystem::path FTokenPath;
  bool FInteractiveMessages;
  TGoogleAuthOptions FOptions;
};

// PKCE pair of an installed application: 32 random bytes as unpadded Base64url (43 characters)
// and the unpadded Base64url SHA-256 of that verifier (43 characters).
struct TPkcePair {
  std::string Verifier;
  std::string Challenge;
};
[[nodiscard]] TPkcePair GeneratePkcePair();
[[nodiscard]] std::string PkceChallengeOf(std::string_view verifier);

// The consent page address with client, loopback redirect, drive.file scope, offline access,
// forced consent and the S256 challenge, in that order.
[[nodiscard]] std::string BuildAuthorizationUrl(std::string_view authorizationUrl,
                                                std::string_view clientID,
                                                std::string_view redirectUri,
                                                std::string_view challenge);

// The authorization code in pasted text: what follows the first "code=" up to the next "&",
// percent-decoded; text without "code=" is the code itself. Blank text gives an empty code.
[[nodiscard]] std::string ExtractAuthCode(std::string_view text);

// Percent-decoding of a URL component; a '%' not followed by two hex digits stays as it is.
[[nodiscard]] std::string PercentDecode(std::string_view text);

// The clear text of the token cache and its reading (name=value lines ended by CR LF).
[[nodiscard]] std::string FormatTokenCache(const TTokenData& tokens);
// False when the expiry is missing or unreadable; the tokens are read either way.
[[nodiscard]] bool ParseTokenCache(std::string_view text, TTokenData& tokens);

}  // namespace brevanto
