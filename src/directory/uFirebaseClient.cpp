/*
 * Builds the percent-encoded URLs of the realtime database and sends sign-in and data requests
 * over an HTTP transport that callers can supply. NewRequest gives every request the same timeouts
 * and an optional size guard. EncodeDirectoryKey escapes single keys, and EncodeNodePath later
 * leaves those escapes intact while encoding the rest of a path. BuildFirebaseUrl then joins the
 * base, node, ".json", query and token. TFirebaseAuth posts e-mail and password to the sign-in
 * endpoints and turns the answer into a TAuthResponse, while TFirebaseClient sends JSON to a node
 * path with whatever ID token it holds; TFirebaseManager builds one of each from the same
 * configuration, and only its successful Login gives the client a token, so it has to come before
 * requests that need authentication.
 */
#include "directory/uFirebaseClient.h"

#include "common/Crypto.h"
#include "common/Errors.h"
#include "common/Format.h"
#include "common/Strings.h"
#include "directory/uDirectoryJson.h"

namespace brevanto {
namespace {

// True for the characters a URL path carries unencoded: ASCII letters, digits, the signs in
// kAllowed and "/". "%" and "?" are not among them, so EncodeNodePath decides what happens to each
// of those.
bool IsPathCharacter(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/";
  return kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
}

THttpRequest NewRequest(std::string_view method, std::string url,
                        const TFirebaseHttpLimits& limits) {
  THttpRequest request;
  request.Method = std::string(method);
  request.Url = std::move(url);
  request.ConnectTimeout = limits.ConnectTimeout;
  request.ResponseTimeout = limits.ResponseTimeout;
  const std::uint64_t maxBytes = limits.MaxResponseBytes;
  // A limit of 0 adds no progress callback, so the answer has no size limit. Otherwise the
  // callback raises EHttpError from inside the transfer as soon as the received count passes the
  // limit; with the default of 64 MiB, that is 67108864 bytes.
  if (maxBytes > 0) {
    request.OnProgress = [maxBytes](const THttpProgress& progress) -> bool {
      if (progress.Received > 0 && static_cast<std::uint64_t>(progress.Received) > maxBytes) {
        throw EHttpError(Format("Merkezi veritabani yaniti %llu bayt sinirini asti",
                                static_cast<unsigned long long>(maxBytes)));
      }
      return true;
    };
  }
  return request;
}

// Empty when the member is absent; otherwise the JsonText of whatever value it holds.
std::string MemberText(const TJson& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? std::string() : JsonText(*it);
}

}  // namespace

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Writes one byte as "%" and two upper-case hex digits: a blank (0x20) becomes "%20" and the byte
// 0xC3 becomes "%C3".
void AppendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

}  // namespace

std::string EncodeNodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    const char ch = path[i];
    const auto c = static_cast<unsigned char>(ch);
    if (IsPathCharacter(c)) {
      out.push_back(ch);
    } else if (ch == '%' && i + 2 < path.size() && IsHexDigit(path[i + 1]) &&
               IsHexDigit(path[i + 2])) {
      out.append(path.substr(i, 3));
      i += 2;
    } else {
      AppendEscape(out, c);
    }
  }
  return out;
}

// Because "%" is escaped here as well, a key "a%2F" becomes "a%252F". EncodeNodePath keeps that
// escape, so after URL decoding the database gets the literal key "a%2F".
std::string EncodeDirectoryKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      AppendEscape(out, c);
    }
  }
  return out;
}

// With no keys, the parent comes back unchanged. Parent "Lisanslar" with keys "a.b" and "c" gives
// "Lisanslar/a%2Eb/c".
std::string DirectoryChildPath(std::string_view parent,
                               std::initializer_list<std::string_view> keys) {
  std::string path(parent);
  for (const std::string_view key : keys) {
    path += '/';
    path += EncodeDirectoryKey(key);
  }
  return path;
}

std::string BuildFirebaseUrl(std::string_view baseUrl, std::string_view path,
                             std::string_view authToken) {
  // The separator depends on the whole path. An empty path gives base + "/.json", which is the
  // root node.
  const std::string_view separator = (!path.empty() && path.front() == '/') ? "" : "/";
  std::string_view base = baseUrl;
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string_view node = path;
  std::string_view query;
  // Only the first "?" splits the path, and everything from it onward is appended unencoded. For
  // example, "Lisanslar?shallow=true" with token "t" gives base +
  // "/Lisanslar.json?shallow=true&auth=t".
  if (const auto mark = path.find('?'); mark != std::string_view::npos) {
    node = path.substr(0, mark);
    query = path.substr(mark);
  }
  std::string url = std::string(base) + std::string(separator) + EncodeNodePath(node) + ".json" +
                    std::string(query);
  if (!authToken.empty()) {
    // The token joins an existing query with "&" or opens one with "?".
    url += url.find('?') != std::string::npos ? "&auth=" : "?auth=";
    url += authToken;
  }
  return url;
}

// --- TFirebaseAuth -------------------------------------------------------------------------

TFirebaseAuth::TFirebaseAuth(TFirebaseConfig config, std::unique_ptr<IHttpTransport> transport,
                             TFirebaseHttpLimits limits)
    : FConfig(std::move(config)),
      FHTTP(transport ? std::move(transport) : std::make_unique<THttpClient>()),
      FLimits(limits) {}

TFirebaseAuth::~TFirebaseAuth() = default;

TAuthResponse TFirebaseAuth::SignIn(std::string_view email, std::string_view password) {
  return Call("/v1/accounts:signInWithPassword", email, password, false);
}

TAuthResponse TFirebaseAuth::SignUp(std::string_view email, std::string_view password) {
  return Call("/v1/accounts:signUp", email, password, true);
}

TAuthResponse TFirebaseAuth::Call(std::string_view endpoint, std::string_view email,
                                  std::string_view password, bool signUp) {
  TAuthResponse result;
  TJson body = TJson::object();
  body["email"] = std::string(email);
  body["password"] = std::string(password);
  body["returnSecureToken"] = true;

  std::string base = FConfig.IdentityToolkitURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  THttpRequest request = NewRequest(
      "POST", base + std::string(endpoint) + "?key=" + UrlEncode(FConfig.ApiKey), FLimits);
  request.Headers = {{"Content-Type", "application/json"}};
  request.Body = WriteStoredJson(body);
  const THttpResponse response = FHTTP->Send(request);

  // The body is parsed whatever the status. A body that is not a JSON object skips both branches,
  // and the message is then only the HTTP status.
  const auto parsed = ParseDirectoryJson(response.Body);
  if (parsed && parsed->is_object()) {
    if (response.Status == 200) {
      result.IdToken = MemberText(*parsed, "idToken");
      result.Email = MemberText(*parsed, "email");
      result.LocalId = MemberText(*parsed, "localId");
      // Refresh token and lifetime are read only for sign-in; a sign-up result leaves both empty.
      if (!signUp) {
        result.RefreshToken = MemberText(*parsed, "refreshToken");
        result.ExpiresIn = MemberText(*parsed, "expiresIn");
      }
      // A 200 without a token would leave every later request unauthenticated.
      result.Success = !Trim(result.IdToken).empty();
      if (!result.Success) result.ErrorMessage = "Yanitta idToken yok";
      return result;
    }
    // On an answer other than 200, an object "error" gives its "message", and any other error
    // value gives its own text.
    const auto error = parsed->find("error");
    if (error != parsed->end()) {
      result.ErrorMessage = error->is_object() ? MemberText(*error, "message") : JsonText(*error);
    }
  }
  // Not every failure carries the service's error object (a proxy's HTML page, an empty 503).
  if (Trim(result.ErrorMessage).empty()) result.ErrorMessage = Format("HTTP %d", response.Status);
  return result;
}

// --- TFirebaseClient -----------------------------------------------------------------------

TFirebaseClient::TFirebaseClient(TFirebaseConfig config, std::unique_ptr<IHttpTransport> transport,
                                 TFirebaseHttpLimits limits)
    : FConfig(std::move(config)),
      FHTTP(transport ? std::move(transport) : std::make_unique<THttpClient>()),
      FLimits(limits) {}

TFirebaseClient::~TFirebaseClient() = default;

std::string TFirebaseClient::BuildUrl(std::string_view path) const {
  return BuildFirebaseUrl(FConfig.BaseURL, path, FAuthToken);
}

std::string TFirebaseClient::Get(std::string_view path) {
  return Send("GET", path, nullptr);
}
std::string TFirebaseClient::Post(std::string_view path, const TJson& data) {
  return Send("POST", path, &data);
}
std::string TFirebaseClient::Put(std::string_view path, const TJson& data) {
  return Send("PUT", path, &data);
}
std::string TFirebaseClient::Patch(std::string_view path, const TJson& data) {
  return Send("PATCH", path, &data);
}
std::string TFirebaseClient::Delete(std::string_view path) {
  return Send("DELETE", path, nullptr);
}

std::string TFirebaseClient::Send(std::string_view method, std::string_view path,
                                  const TJson* data) {
  // Reset before sending so that, when the transport throws, LastStatus reports 0 rather than the
  // previous request's status.
  FLastStatus = 0;
  THttpRequest request = NewRequest(method, BuildUrl(path), FLimits);
  request.Headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  // GET and DELETE pass no data and so send no body.
  if (data != nullptr) request.Body = WriteStoredJson(*data);
  THttpResponse response = FHTTP->Send(request);
  FLastStatus = response.Status;
  return std::move(response.Body);
}

// --- TFirebaseManager ----------------------------------------------------------------------

TFirebaseManager::TFirebaseManager(
    std::string_view apiKey, std::string_view baseUrl, std::string_view projectId,
    std::string_view identityToolkitUrl,
    const std::function<std::unique_ptr<IHttpTransport>()>& transportFactory,
    TFirebaseHttpLimits limits) {
  FConfig.ApiKey = std::string(apiKey);
  FConfig.BaseURL = std::string(baseUrl);
  FConfig.ProjectID = std::string(projectId);
  if (!identityToolkitUrl.empty()) FConfig.IdentityToolkitURL = std::string(identityToolkitUrl);
  // Called once for each object below, so the client and the sign-in each get their own transport.
  // An empty factory gives nullptr, which each constructor replaces with a THttpClient.
  auto transport = [&]() -> std::unique_ptr<IHttpTransport> {
    return transportFactory ? transportFactory() : nullptr;
  };
  FClient = std::make_unique<TFirebaseClient>(FConfig, transport(), limits);
  FAuth = std::make_unique<TFirebaseAuth>(FConfig, transport(), limits);
}

TAuthResponse TFirebaseManager::Login(std::string_view email, std::string_view password) {
  TAuthResponse response = FAuth->SignIn(email, password);
  // A failed sign-in leaves the client's earlier token, if any, in place.
  if (response.Success) FClient->SetAuthToken(response.IdToken);
  return response;
}

}  // namespace brevanto
