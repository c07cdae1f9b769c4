/*
 * Implements the OAuth token handling of one Google account: process-wide user notifier and
 * clipboard reader kept under a mutex, the PKCE, consent-address and pasted-code helpers, the text
 * form of the token cache, and TGoogleAuth itself. TGoogleAuth holds one token record and renews
 * it through the refresh grant once it is within five minutes of expiry or is refused by Drive. A
 * renewed record is written back to the cache path that LoadTokens or SaveTokens last remembered;
 * without either call it stays in memory only. Authenticate opens the consent page, takes the code
 * from the clipboard and exchanges it for tokens, but saves nothing.
 */
#include "drive/uGoogleAuth.h"

#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "common/Crypto.h"
#include "common/Errors.h"
#include "common/Files.h"
#include "common/Json.h"
#include "common/Strings.h"
#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"
#include "foundation/uSecureString.h"
#include "platform/ShellOpen.h"

namespace brevanto {
namespace {

// A token counts as expired this long before its end, so a request started now still carries a
// valid token when it reaches Google.
constexpr long long kExpiryMarginMs = 5 * 60 * 1000;
// TDateTime differences are in days, so IsTokenExpiring multiplies by this to compare against the
// millisecond margin.
constexpr long long kMsPerDay = 86400000;
// Google answers expires_in 3599; an unreadable value counts as the usual hour.
constexpr long long kDefaultTokenLifetimeSeconds = 3600;

// Guards both installed callbacks; the getters below hand out copies, so a callback runs without
// this lock held.
std::mutex gInstalledMutex;
TUserNotifier gInstalledNotifier;
TClipboardTextReader gInstalledClipboardReader;

// A copy taken under the lock; a modal message box shown through it does not block SetUserNotifier
// on another thread.
TUserNotifier InstalledNotifier() {
  std::lock_guard lock(gInstalledMutex);
  return gInstalledNotifier;
}

TClipboardTextReader InstalledClipboardReader() {
  std::lock_guard lock(gInstalledMutex);
  return gInstalledClipboardReader;
}

std::string WithoutTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// "expires_in" as a whole number of seconds (number or numeric text), else the usual hour.
long long ExpiresInSeconds(const TJson& value) {
  // JsonText gives the same text for 3599 and "3599", so both parse to 3599; an object, a fraction
  // or other text gives 3600.
  long long seconds = 0;
  if (TryParseInt64(JsonText(value), seconds)) return seconds;
  return kDefaultTokenLifetimeSeconds;
}

// -1 for anything that is not a hex digit, which lets PercentDecode keep a malformed escape as it
// is.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Empty functions are allowed: NotifyUser then shows nothing and Authenticate reads an empty
// clipboard.
void SetUserNotifier(TUserNotifier notifier) {
  std::lock_guard lock(gInstalledMutex);
  gInstalledNotifier = std::move(notifier);
}

void SetClipboardTextReader(TClipboardTextReader reader) {
  std::lock_guard lock(gInstalledMutex);
  gInstalledClipboardReader = std::move(reader);
}

// --- pure helpers ----------------------------------------------------------------------------

std::string PkceChallengeOf(std::string_view verifier) {
  // The S256 method: the challenge is the Base64url of the SHA-256 of the verifier's text, so the
  // token exchange must send this same verifier.
  return Base64UrlEncode(Sha256(verifier));
}

TPkcePair GeneratePkcePair() {
  TPkcePair pair;
  // A cryptographic source instead of a clock-seeded one: the verifier is a secret.
  pair.Verifier = Base64UrlEncode(RandomBytes(32));
  pair.Challenge = PkceChallengeOf(pair.Verifier);
  return pair;
}

std::string BuildAuthorizationUrl(std::string_view authorizationUrl, std::string_view clientID,
                                  std::string_view redirectUri, std::string_view challenge) {
  // A "?" follows the base directly, so the base must carry no query string of its own.
  std::string url(authorizationUrl);
  url += "?client_id=" + UrlEncode(clientID);
  url += "&redirect_uri=" + UrlEncode(redirectUri);
  url += "&response_type=code";
  url += "&scope=" + UrlEncode(kDriveFileScope);
  url += "&access_type=offline";
  url += "&prompt=consent";
  url += "&code_challenge=" + UrlEncode(challenge);
  url += "&code_challenge_method=S256";
  return url;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the '%': "a%2Fb" becomes "a/b", while "%zz" and a trailing "%4"
    // are copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // E.g. '2' and 'F' give 2 * 16 + 15 = 47, the character '/'.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string ExtractAuthCode(std::string_view text) {
  std::string code = Trim(text);
  if (code.empty()) return {};
  if (const size_t start = code.find("code="); start != std::string::npos) {
    code = code.substr(start + 5);
    if (const size_t end = code.find('&'); end != std::string::npos) code.resize(end);
  }
  return PercentDecode(Trim(code));
}

// Empty values write no line, so a record without a refresh token, or with ExpiresAt 0, omits that
// line entirely.
std::string FormatTokenCache(const TTokenData& tokens) {
  std::string text;
  const auto line = [&text](std::string_view name, const std::string& value) {
    if (value.empty()) return;
    text.append(name).append("=").append(value).append("\r\n");
  };
  line("AccessToken", tokens.AccessToken);
  line("RefreshToken", tokens.RefreshToken);
  // Fixed form instead of the regional one: both programs must read what the other wrote,
  // whatever their locale.
  line(kTokenExpiresAtKey,
       tokens.ExpiresAt == 0 ? std::string() : FormatPlanDateTime(tokens.ExpiresAt));
  return text;
}

bool ParseTokenCache(std::string_view text, TTokenData& tokens) {
  // The record is reset first, so names absent from the text end up empty or 0; a later line with
  // the same name overwrites an earlier one.
  tokens = TTokenData{};
  bool expiryRead = false;
  for (const std::string& rawLine : Split(text, '\n')) {
    const size_t equals = rawLine.find('=');
    // Lines without '=' are skipped; names are compared without regard to case.
    if (equals == std::string::npos) continue;
    const std::string name = Trim(std::string_view(rawLine).substr(0, equals));
    const std::string value = Trim(std::string_view(rawLine).substr(equals + 1));
    if (SameText(name, "AccessToken")) {
      tokens.AccessToken = value;
    } else if (SameText(name, "RefreshToken")) {
      tokens.RefreshToken = value;
    } else if (SameText(name, kTokenExpiresAtKey)) {
      TDateTime expiresAt = 0;
      if (TryParsePlanDateTime(value, expiresAt)) {
        tokens.ExpiresAt = expiresAt;
        expiryRead = true;
      }
    }
  }
  return expiryRead;
}

// --- TGoogleAuth ------------------------------------------------------------------------------

TGoogleAuth::TGoogleAuth(std::string clientID, std::string clientSecret, int port,
                         bool interactiveMessages, TGoogleAuthOptions options)
    : FClientID(std::move(clientID)),
      FClientSecret(std::move(clientSecret)),
      FPort(port),
      FInteractiveMessages(interactiveMessages),
      FOptions(std::move(options)) {}

TGoogleAuth::~TGoogleAuth() = default;

// The clock seam of the options lets tests move time without touching the system clock.
TDateTime TGoogleAuth::Now() const {
  return (FOptions.FClock != nullptr ? *FOptions.FClock : SystemClock()).Now();
}

void TGoogleAuth::NotifyUser(const std::string& text) const {
  if (!FInteractiveMessages) return;
  const TUserNotifier notifier = FOptions.FNotifier ? FOptions.FNotifier : InstalledNotifier();
  if (!notifier) return;
  // A failing message box is logged and swallowed so it cannot abort the token flow that called
  // it.
  try {
    notifier(text);
  } catch (const std::exception& e) {
    LogException("Mesaj gosterilemedi", &e);
  }
}

void TGoogleAuth::SetTokenData(const TTokenData& value) {
  FTokenData = value;
}

bool TGoogleAuth::TryGetTokenData(TTokenData& value) const {
  // The record is copied even when the result is false.
  value = FTokenData;
  return !Trim(FTokenData.AccessToken).empty() || !Trim(FTokenData.RefreshToken).empty();
}

bool TGoogleAuth::IsTokenExpiring() const {
  // Whole milliseconds, so "exactly five minutes ahead" is not lost to rounding of the day
  // fraction.
  const auto aheadMs =
      std::llround((FTokenData.ExpiresAt - Now()) * static_cast<double>(kMsPerDay));
  // With ExpiresAt exactly five minutes ahead, aheadMs is 300000, not below the margin, so the
  // token is still used; at 4:59 it is renewed. ExpiresAt 0 always gives a large negative value,
  // so it always counts as expiring.
  return aheadMs < kExpiryMarginMs;
}

std::string TGoogleAuth::GetValidToken() {
  // No network request is made when neither token exists; the user is told to authorize first.
  if (FTokenData.AccessToken.empty() && Trim(FTokenData.RefreshToken).empty()) {
    NotifyUser("Token yüklü değil. Önce Yetkilendir butonuna tıklayın.");
    return {};
  }
  // A record without an access token but with a refresh token (a cache written half, or by a
  // pool that keeps only refresh tokens) is renewed like an expired one.
  if (FTokenData.AccessToken.empty() || IsTokenExpiring()) {
    LogInfo("Access token suresi doldu veya dolmak uzere, refresh deneniyor");
    if (!RefreshAccessToken()) {
      LogWarn("Refresh basarisiz, yeniden yetkilendirme gerekli");
      NotifyUser("Token süresi doldu ve yenilenemedi. Yeniden yetkilendirme gerekli.");
      return {};
    }
  }
  return FTokenData.AccessToken;
}

// Unlike GetValidToken, ignores ExpiresAt and always tries the refresh grant once.
bool TGoogleAuth::RenewRejectedToken() {
  LogInfo("Drive access token'i reddetti, refresh deneniyor");
  if (RefreshAccessToken()) return true;
  LogWarn("Refresh basarisiz, yeniden yetkilendirme gerekli");
  NotifyUser("Token süresi doldu ve yenilenemedi. Yeniden yetkilendirme gerekli.");
  return false;
}

std::string TGoogleAuth::TokenEndpoint() const {
  // When no override is set, the configuration is read again on each token request.
  const std::string base = FOptions.FOAuthUrl.empty()
                               ? TAppConfig::Instance().GetEndpoints().GoogleOAuthURL
                               : FOptions.FOAuthUrl;
  return WithoutTrailingSlash(base) + "/token";
}

std::string TGoogleAuth::RedirectUri() const {
  // The token exchange must send the same redirect address as the consent page, and both take it
  // from here.
  return "http://localhost:" + std::to_string(FPort) + "/callback";
}

THttpResponse TGoogleAuth::PostTokenForm(const std::string& body) {
  THttpRequest request;
  request.Method = "POST";
  request.Url = TokenEndpoint();
  request.Headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.Body = body;
  // Without a transport seam, each request gets its own THttpClient.
  if (FOptions.FTransport != nullptr) return FOptions.FTransport->Send(request);
  THttpClient client;
  return client.Send(request);
}

bool TGoogleAuth::RefreshAccessToken() {
  if (FTokenData.RefreshToken.empty()) {
    LogWarn("Refresh token yok, yenileme yapilamaz");
    return false;
  }
  try {
    const std::string body =
        "client_id=" + UrlEncode(FClientID) + "&client_secret=" + UrlEncode(FClientSecret) +
        "&refresh_token=" + UrlEncode(FTokenData.RefreshToken) + "&grant_type=refresh_token";
    const THttpResponse response = PostTokenForm(body);
    LogDebugFmt("Refresh yaniti: HTTP %d", response.Status);
    if (response.Status != 200) {
      LogErrorFmt("Refresh hata: %s", response.Body);
      return false;
    }
    const std::optional<TJson> json = TryParseJson(response.Body);
    // A 200 answer without an access token leaves the whole record unchanged.
    if (!json || !json->is_object() || !json->contains("access_token")) return false;
    FTokenData.AccessToken = JsonText((*json)["access_token"]);
    // Without expires_in the old ExpiresAt stays, so the new token may still count as expiring.
    if (json->contains("expires_in"))
      FTokenData.ExpiresAt = IncSeconds(Now(), ExpiresInSeconds((*json)["expires_in"]));
    // Google normally leaves the refresh token out of a refresh answer: keep the old one then.
    if (json->contains("refresh_token"))
      FTokenData.RefreshToken = JsonText((*json)["refresh_token"]);
    // FTokenPath is set only by SaveTokens and LoadTokens; without either, the renewed token lives
    // in memory only.
    if (!FTokenPath.empty()) {
      // The new token is valid whether or not the cache takes it; the next process refreshes
      // again at worst.
      try {
        SaveTokens(FTokenPath);
      } catch (const std::exception& e) {
        LogException("Yenilenen token dosyaya yazilamadi: " + PathToUtf8(FTokenPath), &e);
      }
    }
    LogInfoFmt("Access token yenilendi, yeni expires=%s", FormatPlanDateTime(FTokenData.ExpiresAt));
    return true;
  } catch (const std::exception& e) {
    LogException("Refresh istisna", &e);
    return false;
  }
}

void TGoogleAuth::SaveTokens(const std::filesystem::path& path) {
  // The path is remembered before the write, so later refreshes target it even when this write
  // raises.
  FTokenPath = path;
  WriteUtf8FileAtomic(path, ProtectString(FormatTokenCache(FTokenData)));
}

void TGoogleAuth::LoadTokens(const std::filesystem::path& path) {
  FTokenPath = path;
  // Cleared before anything else, so a missing or unreadable file leaves an empty record.
  FTokenData = TTokenData{};
  std::error_code error;
  // The error-code form treats a path that cannot be checked as missing instead of raising.
  if (!std::filesystem::exists(path, error)) return;

  std::string text;
  try {
    text = Trim(StripUtf8Bom(ReadFileBytes(path)));
  } catch (const std::exception&) {
    // On a read failure the text stays empty and goes on to the protected branch below.
    LogWarnFmt("Token dosyasi okunamadi veya bozuk: %s", PathToUtf8(path));
  }

  std::string clear;
  // Empty text takes the protected branch, so it is never rewritten to disk as clear text.
  if (text.empty() || IsProtectedString(text)) {
    if (!TryUnprotectString(text, clear)) {
      LogWarnFmt("Token dosyasi okunamadi veya bozuk: %s", PathToUtf8(path));
      clear.clear();
    }
  } else {
    // Clear text of an earlier release: protect it on the spot.
    clear = text;
    try {
      WriteUtf8FileAtomic(path, ProtectString(clear));
    } catch (const std::exception& e) {
      LogException("Token dosyasi korumali bicime cevrilemedi: " + PathToUtf8(path), &e);
    }
  }

  // Without a readable expiry the token counts as expiring now, so the first use refreshes.
  if (!ParseTokenCache(clear, FTokenData)) FTokenData.ExpiresAt = Now();
}

bool TGoogleAuth::Authenticate() {
  // Cleared first so a failed attempt leaves no code from an earlier run.
  FAuthCode.clear();
  LogInfo("OAuth akisi baslatildi");

  TPkcePair pkce;
  try {
    pkce = GeneratePkcePair();
    // Kept in the object because the token exchange further down must send the verifier whose
    // challenge goes into the consent address.
    FCodeVerifier = pkce.Verifier;
  } catch (const std::exception& e) {
    LogException("PKCE olusturulamadi", &e);
    NotifyUser("PKCE oluşturulamadı");
    return false;
  }

  try {
    const std::string redirectUri = RedirectUri();
    const std::string url =
        BuildAuthorizationUrl(FOptions.FAuthorizationUrl, FClientID, redirectUri, pkce.Challenge);
    LogInfoFmt("Auth URL: %s", url);
    // A browser that does not open is only logged, since the address is in the log and the user
    // can still paste a code.
    const bool opened = FOptions.FUrlOpener ? FOptions.FUrlOpener(url) : ShellOpen(url);
    if (!opened) LogWarn("Tarayici acilamadi; adres yukaridaki log satirinda");

    NotifyUser(
        "Tarayıcı sizi localhost callback adresine yönlendirdikten sonra adres çubuğundaki tam "
        "URL'yi kopyalayın.\r\nSadece \"code=\" değerini de yapıştırabilirsiniz.\r\nSonra OK'ye "
        "basın.");

    const TClipboardTextReader reader =
        FOptions.FClipboardReader ? FOptions.FClipboardReader : InstalledClipboardReader();
    // Without a reader the text is empty, which ends the flow with "Code bulunamadı!".
    const std::string code = ExtractAuthCode(reader ? reader() : std::string());
    if (code.empty()) {
      NotifyUser("Code bulunamadı!");
      return false;
    }
    LogDebugFmt("Auth code alindi (%d karakter)", static_cast<int>(code.size()));
    FAuthCode = code;

    const std::string body =
        "code=" + UrlEncode(code) + "&client_id=" + UrlEncode(FClientID) +
        "&client_secret=" + UrlEncode(FClientSecret) + "&redirect_uri=" + UrlEncode(redirectUri) +
        "&code_verifier=" + UrlEncode(FCodeVerifier) + "&grant_type=authorization_code";
    LogDebug("Token istegi gonderiliyor");
    THttpResponse response;
    // A transport failure is logged here and rethrown; the outer handler then shows its message to
    // the user and returns false.
    try {
      response = PostTokenForm(body);
    } catch (const std::exception& e) {
      LogException("Token HTTP istegi basarisiz", &e);
      throw;
    }

    LogInfoFmt("Token yaniti: HTTP %d", response.Status);
    // An error status is only logged here; the JSON "error" member is checked first so Google's
    // own description reaches the user.
    if (response.Status >= 400) LogErrorFmt("Token hata yaniti: %s", response.Body);

    const std::optional<TJson> json = TryParseJson(response.Body);
    if (!json || !json->is_object()) return false;
    if (json->contains("error")) {
      std::string error = JsonText((*json)["error"]);
      if (json->contains("error_description"))
        error += "\r\n" + JsonText((*json)["error_description"]);
      LogErrorFmt("OAuth hata: %s", error);
      NotifyUser("Google Hata: " + error + "\r\n\r\n" + "Tam Yanıt: " + response.Body);
      return false;
    }
    if (response.Status != 200) {
      NotifyUser("Token alınamadı.\r\nHata: " + std::to_string(response.Status) + "\r\n" +
                 "Yanıt: " + response.Body);
      return false;
    }
    if (!json->contains("access_token")) {
      NotifyUser("Token alınamadı. Yanıt: " + response.Body);
      return false;
    }
    FTokenData.AccessToken = JsonText((*json)["access_token"]);
    // A refresh token is taken only when Google sends one; otherwise the one already held is kept.
    if (json->contains("refresh_token"))
      FTokenData.RefreshToken = JsonText((*json)["refresh_token"]);
    if (json->contains("expires_in"))
      FTokenData.ExpiresAt = IncSeconds(Now(), ExpiresInSeconds((*json)["expires_in"]));
    LogInfoFmt("Token alindi, access_token uzunlugu=%d, refresh_token var=%s, expires=%s",
               static_cast<int>(FTokenData.AccessToken.size()),
               FTokenData.RefreshToken.empty() ? "False" : "True",
               FormatPlanDateTime(FTokenData.ExpiresAt));
    NotifyUser("Yetkilendirme başarılı! Token alındı.");
    return true;
  } catch (const std::exception& e) {
    LogException("Authenticate genel hata", &e);
    NotifyUser(std::string("Hata: ") + e.what());
    return false;
  }
}

}  // namespace brevanto
