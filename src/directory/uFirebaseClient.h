#pragma once
// The three small classes that talk to the central directory: e-mail and password sign-in
// (Identity Toolkit), JSON reads and writes at a database path, and the manager joining them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "common/Http.h"
#include "common/Json.h"

namespace brevanto {

inline constexpr std::string_view kDefaultIdentityToolkitURL =
    "https://identitytoolkit.googleapis.com";

struct TFirebaseConfig {
  std::string ApiKey;     // "key" query of sign-in requests
  std::string ProjectID;  // kept; no request uses it
  std::string BaseURL;    // database instance address, usually ending in "/"
  std::string AuthDomain;
  // Base of the sign-in endpoints (the Endpoints section can point it at the emulator).
  std::string IdentityToolkitURL = std::string(kDefaultIdentityToolkitURL);
};

struct TAuthResponse {
  std::string IdToken;
  std::string Email;
  std::string RefreshToken;
  std::string ExpiresIn;  // seconds, as text
  std::string LocalId;
  bool Registered = false;  // never set
  bool Success = false;
  std::string ErrorMessage;
};

// Limits of one directory or sign-in request.
struct TFirebaseHttpLimits {
  std::chrono::milliseconds ConnectTimeout{15000};
  std::chrono::milliseconds ResponseTimeout{60000};
  std::uint64_t MaxResponseBytes = 64ull * 1024 * 1024;
};

// Directory URL for a node path: base without its final "/", one "/", the node part with
// characters a URL cannot carry percent-encoded, ".json", the query part as given, and the ID
// token as "auth" (not encoded: ID tokens use the URL-safe alphabet and dots).
[[nodiscard]] std::string BuildFirebaseUrl(std::string_view baseUrl, std::string_view path,
                                           std::string_view authToken);

// Percent-encodes every byte of a node path outside the characters a URL path carries as they
// are (letters, digits, "-._~!$&'()*+,;=:@" and "/"): blanks, non-ASCII letters, "#", quotes,
// brackets and control characters. A "%" followed by two hex digits is an escape already made
// (by EncodeDirectoryKey) and stays; any other "%" is encoded.
[[nodiscard]] std::string EncodeNodePath(std::string_view path);

// One key as a path segment: every byte but ASCII letters, digits, "-", "_" and "~" is
// percent-encoded, so that no key can end the node part ("?"), cut it ("#"), add a level ("/"),
// climb one ("." and ".."), or carry a character the database refuses unescaped. Every path
// built from a login, an ID or a key read from the directory goes through this.
[[nodiscard]] std::string EncodeDirectoryKey(std::string_view key);
// Node path of the keys under a fixed node: parent + "/" + EncodeDirectoryKey(each key).
[[nodiscard]] std::string DirectoryChildPath(std::string_view parent,
                                             std::initializer_list<std::string_view> keys);

class TFirebaseAuth final {
 public:
  explicit TFirebaseAuth(TFirebaseConfig config, std::unique_ptr<IHttpTransport> transport = {},
                         TFirebaseHttpLimits limits = {});
  ~TFirebaseAuth();
  TFirebaseAuth(const TFirebaseAuth&) = delete;
  TFirebaseAuth& operator=(const TFirebaseAuth&) = delete;

  // Transport failures raise EHttpError; every answer of the service gives a response.
  [[nodiscard]] TAuthResponse SignIn(std::string_view email, std::string_view password);
  [[nodiscard]] TAuthResponse SignUp(std::string_view email, std::string_view password);

 private:
  [[nodiscard]] TAuthResponse Call(std::string_view endpoint, std::string_view email,
                                   std::string_view password, bool signUp);

  TFirebaseConfig FConfig;
  std::unique_ptr<IHttpTransport> FHTTP;
  TFirebaseHttpLimits FLimits;
};

class TFirebaseClient final {
 public:
  explicit TFirebaseClient(TFirebaseConfig config, std::unique_ptr<IHttpTransport> transport = {},
                           TFirebaseHttpLimits limits = {});
  ~TFirebaseClient();
  TFirebaseClient(const TFirebaseClient&) = delete;
  TFirebaseClient& operator=(const TFirebaseClient&) = delete;

  // Each returns the answer's body whatever its status ("null" for a path without data) and
  // keeps the status for LastStatus(). Transport failures, and answers longer than the limit,
  // raise EHttpError.
  [[nodiscard]] std::string Get(std::string_view path);
  [[nodiscard]] std::string Post(std::string_view path, const TJson& data);
  [[nodiscard]] std::string Put(std::string_view path, const TJson& data);
  [[nodiscard]] std::string Patch(std::string_view path, const TJson& data);
  [[nodiscard]] std::string Delete(std::string_view path);

  [[nodiscard]] std::string BuildUrl(std::string_view path) const;
  [[nodiscard]] int LastStatus() const { return FLastStatus; }

  void SetAuthToken(std::string token) { FAuthToken = std::move(token); }
  [[nodiscard]] const std::string& AuthToken() const { return FAuthToken; }

 private:
  [[nodiscard]] std::string Send(std::string_view method, std::string_view path, const TJson* data);

  TFirebaseConfig FConfig;
  std::unique_ptr<IHttpTransport> FHTTP;
  TFirebaseHttpLimits FLimits;
  std::string FAuthToken;
  int FLastStatus = 0;
};

class TFirebaseManager final {
 public:
  // The transport factory makes one transport for the client and one for the sign-in; empty
  // gives each a THttpClient.
  TFirebaseManager(std::string_view apiKey, std::string_view baseUrl, std::string_view projectId,
                   std::string_view identityToolkitUrl = kDefaultIdentityToolkitURL,
                   const std::function<std::unique_ptr<IHttpTransport>()>& transportFactory = {},
                   TFirebaseHttpLimits limits = {});

  // On success the client sends the new ID token with every request.
  [[nodiscard]] TAuthResponse Login(std::string_view email, std::string_view password);

  [[nodiscard]] TFirebaseClient& Client() { return *FClient; }
  [[nodiscard]] const TFirebaseConfig& Config() const { return FConfig; }

 private:
  TFirebaseConfig FConfig;
  std::unique_ptr<TFirebaseClient> FClient;
  std::unique_ptr<TFirebaseAuth> FAuth;
};

}  // namespace brevanto
