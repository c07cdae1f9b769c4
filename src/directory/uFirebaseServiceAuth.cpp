/*
 * Gives every directory store a signed-in Firebase manager, keeping the service ID token both in a
 * per-context memory cache and in a protected file in the config directory.
 * GetAuthenticatedManager tries the memory cache first, then the file, and signs in with the
 * Endpoints identity only when neither holds an unexpired token; a fresh token is written back to
 * both. ReadServiceTokenFile and BuildServiceTokenFile share that file's format, wrapping the
 * token with platform data protection and Base64. EnsureDirectoryAnswer turns non-2xx answers into
 * exceptions and, on 401, calls ClearCache so that the next GetAuthenticatedManager signs in
 * again.
 */
#include "directory/uFirebaseServiceAuth.h"

#include <mutex>
#include <span>

#include "common/Crypto.h"
#include "common/Errors.h"
#include "common/Files.h"
#include "common/Format.h"
#include "common/Json.h"
#include "common/Strings.h"
#include "directory/uDirectoryJson.h"
#include "foundation/uLogger.h"
#include "platform/DataProtection.h"

namespace brevanto {
namespace {

// Per-context token state. FMutex guards FToken and FExpiry, which are always replaced together,
// so a reader never sees one token paired with another token's expiry. An empty token or an
// FExpiry of 0 makes the cache miss.
struct TServiceTokenCache final {
  std::mutex FMutex;
  std::string FToken;
  TDateTime FExpiry = 0;
};

// Views the text's characters as bytes without copying, so the span is valid only while the viewed
// text lives.
std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::filesystem::path TokenFilePath(const TDirectoryContext& context) {
  return context.Config().GetConfigDir() / std::string(kServiceTokenFileName);
}

// Cuts text into pieces of width characters joined by CR LF, with no break after the last piece:
// 200 characters at width 76 give pieces of 76, 76 and 48. Empty text gives an empty string.
std::string WrapLines(const std::string& text, size_t width) {
  std::string out;
  for (size_t i = 0; i < text.size(); i += width) {
    if (i > 0) out += "\r\n";
    out += text.substr(i, width);
  }
  return out;
}

// Copies the context's timeouts and response size cap into the limits handed to each new manager.
TFirebaseHttpLimits LimitsOf(const TDirectoryContext& context) {
  TFirebaseHttpLimits limits;
  limits.ConnectTimeout = context.Options().FConnectTimeout;
  limits.ResponseTimeout = context.Options().FResponseTimeout;
  limits.MaxResponseBytes = context.Options().FMaxResponseBytes;
  return limits;
}

}  // namespace

// The outputs are reset first. The expiry is read before the token is checked, so it can stay set
// when the token part fails; callers therefore go by the return value or by an empty token.
bool ReadServiceTokenFile(std::string_view content, std::string& token, TDateTime& expiry) {
  token.clear();
  expiry = 0;
  const auto parsed = ParseDirectoryJson(content);
  if (!parsed || !parsed->is_object()) return false;
  const auto expiryIt = parsed->find("expiry");
  if (expiryIt != parsed->end() && expiryIt->is_number()) expiry = expiryIt->get<double>();
  const auto tokenIt = parsed->find("token");
  if (tokenIt == parsed->end() || !tokenIt->is_string()) return false;
  std::string base64;
  // White space is stripped because the writer wraps the Base64 with CR LF every 76 characters.
  for (const char c : tokenIt->get_ref<const std::string&>()) {
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') base64.push_back(c);
  }
  std::string blob;
  if (base64.empty() || !TryBase64Decode(base64, blob)) return false;
  // Unprotection needs the same entropy the writer used; a blob made with any other entropy yields
  // no value.
  const auto plain = UnprotectData(Bytes(blob), Bytes(kServiceTokenEntropy));
  if (!plain) return false;
  token.assign(plain->begin(), plain->end());
  // An empty decrypted token also counts as failure.
  return !token.empty();
}

// The inverse of ReadServiceTokenFile: protect the token, Base64 it, wrap it at 76 columns, and
// store the expiry as a number.
std::string BuildServiceTokenFile(std::string_view token, TDateTime expiry) {
  const auto blob = ProtectData(Bytes(token), Bytes(kServiceTokenEntropy));
  const std::string base64 =
      Base64Encode(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
  TJson file = TJson::object();
  file["token"] = WrapLines(base64, 76);
  file["expiry"] = expiry;
  return WriteStoredJson(file);
}

bool TFirebaseServiceAuth::GetAuthenticatedManager(std::unique_ptr<TFirebaseManager>& manager,
                                                   std::string& errorMessage,
                                                   TDirectoryContext& context) {
  errorMessage.clear();
  manager.reset();
  // The cache lives in the context, so separate contexts keep separate tokens.
  auto& cache = context.Cache<TServiceTokenCache>();
  try {
    const TEndpoints endpoints = context.Config().GetEndpoints();
    if (Trim(endpoints.DirectoryURL).empty() || Trim(endpoints.DirectoryApiKey).empty()) {
      // Without a deployment the sign-in would go to Google with an empty key.
      errorMessage =
          "Firebase baglantisi kurulurken hata: merkezi veritabani adresi veya API anahtari "
          "tanimli degil (config.ini [Endpoints])";
      return false;
    }
    // The manager is built before any token is known and is moved into the caller's pointer only
    // on success, so every failure path leaves manager empty. Its transport factory captures the
    // context by reference, so the context must outlive the manager.
    auto candidate = std::make_unique<TFirebaseManager>(
        Trim(endpoints.DirectoryApiKey), Trim(endpoints.DirectoryURL), "",
        Trim(endpoints.IdentityToolkitURL), [&context] { return context.NewTransport(); },
        LimitsOf(context));
    // This single clock reading serves both expiry checks and the base of the new expiry.
    const TDateTime now = context.Clock().Now();

    {
      // The lock covers only this check, while the file read and the sign-in run unlocked.
      // Concurrent misses can therefore each sign in, and whichever stores last sets the cache.
      std::lock_guard lock(cache.FMutex);
      if (!cache.FToken.empty() && now < cache.FExpiry) {
        candidate->Client().SetAuthToken(cache.FToken);
        manager = std::move(candidate);
        return true;
      }
    }

    const auto path = TokenFilePath(context);
    std::error_code ec;
    // A missing file, or an error from exists, skips straight to the sign-in.
    if (std::filesystem::exists(path, ec)) {
      std::string token;
      TDateTime expiry = 0;
      // The parse result is not needed: a failed parse leaves the token empty, and the check below
      // then falls through to the sign-in.
      try {
        (void)ReadServiceTokenFile(ReadFileBytes(path), token, expiry);
      } catch (const std::exception&) {
        token.clear();  // an unreadable cache is no cache
        expiry = 0;
      }
      // The file's values replace the memory cache even when they are empty or expired, so an
      // expired memory token is dropped in favour of what the file says.
      std::lock_guard lock(cache.FMutex);
      cache.FToken = token;
      cache.FExpiry = expiry;
      if (!token.empty() && now < expiry) {
        candidate->Client().SetAuthToken(token);
        manager = std::move(candidate);
        return true;
      }
    }

    const TAuthResponse response =
        candidate->Login(endpoints.DirectoryEmail, endpoints.DirectoryPassword);
    if (!response.Success) {
      errorMessage = "Firebase baglantisi basarisiz: " + response.ErrorMessage;
      return false;
    }
    int expiresIn = 0;
    // A missing or non-numeric ExpiresIn counts as 3600 seconds. With 3600 and the 300-second
    // margin, a token obtained at 10:00:00 expires in the cache at 10:55:00.
    if (!TryParseInt(Trim(response.ExpiresIn), expiresIn)) expiresIn = 3600;
    const TDateTime expiry = IncSeconds(now, expiresIn - kServiceTokenMarginSeconds);
    {
      std::lock_guard lock(cache.FMutex);
      cache.FToken = response.IdToken;
      cache.FExpiry = expiry;
    }
    try {
      // The file is written only after the memory cache is set, so a failed write still leaves
      // this process with the token.
      WriteFileAtomic(path, BuildServiceTokenFile(response.IdToken, expiry));
    } catch (const std::exception& e) {
      // The token is good; without the file the next process merely signs in once more.
      LogWarnFmt("Firebase token onbellegi yazilamadi: %s", e.what());
    }
    manager = std::move(candidate);
    return true;
  } catch (const std::exception& e) {
    manager.reset();
    errorMessage = std::string("Firebase baglantisi kurulurken hata: ") + e.what();
    return false;
  }
}

// Both the memory cache and the file must go; otherwise the next call would reload the same token
// from the file. A missing file is not an error.
void TFirebaseServiceAuth::ClearCache(TDirectoryContext& context) {
  auto& cache = context.Cache<TServiceTokenCache>();
  {
    std::lock_guard lock(cache.FMutex);
    cache.FToken.clear();
    cache.FExpiry = 0;
  }
  std::error_code ignored;
  std::filesystem::remove(TokenFilePath(context), ignored);
}

// Does nothing for 2xx. Otherwise the detail is taken from "error": its "message" when it is an
// object, else the value itself. Failing that, it is the first 200 characters of the trimmed body,
// and failing that, the status alone: a 404 with an empty body throws "HTTP 404".
void EnsureDirectoryAnswer(const TFirebaseClient& client, std::string_view body,
                           TDirectoryContext& context) {
  const int status = client.LastStatus();
  if (status >= 200 && status < 300) return;
  // Only a 401 clears the token; every other failure keeps it.
  if (status == 401) TFirebaseServiceAuth::ClearCache(context);
  std::string detail;
  if (const auto parsed = ParseDirectoryJson(body); parsed && parsed->is_object()) {
    const auto error = parsed->find("error");
    if (error != parsed->end()) {
      detail = error->is_object() ? JsonText(error->value("message", TJson())) : JsonText(*error);
    }
  }
  if (detail.empty()) detail = Trim(body).substr(0, 200);
  throw EBrevantoError(detail.empty() ? Format("HTTP %d", status)
                                      : Format("HTTP %d: %s", status, detail));
}

}  // namespace brevanto
