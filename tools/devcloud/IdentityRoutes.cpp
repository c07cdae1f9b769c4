// Firebase Identity Toolkit v1: e-mail and password sign-in and sign-up, checked API key,
// ID tokens with an expiry, Google's error envelope.

#include <algorithm>

#include "Routes.h"

namespace brevanto::devcloud {

namespace {

// Serves two Identity Toolkit account calls. HandleIdentity reads the body (capped at 1 MiB),
// routes only POST to the two paths, checks the `key` parameter against the state's API key,
// parses the JSON and passes it to SignIn or SignUp. Those validate fields in a fixed order, look
// users up by trimmed lower-case e-mail under state.FMutex, issue an ID token, save state and
// answer while still holding the lock. Every failure goes out as an error envelope, pretty-printed
// per the `prettyPrint` parameter or the configured default.
constexpr std::size_t kMinPasswordLength = 6;

// Always status 400 with reason "invalid"; the message appears both at the top level and in the
// single `errors` item.
void SendIdentityError(TCall& call, const std::string& message, bool pretty) {
  nlohmann::ordered_json item;
  item["message"] = message;
  item["domain"] = "global";
  item["reason"] = "invalid";
  nlohmann::ordered_json error;
  error["code"] = 400;
  error["message"] = message;
  error["errors"] = nlohmann::ordered_json::array({item});
  call.SendJson(400, {{"error", error}}, pretty);
}

// An absent key gets 403 PERMISSION_DENIED; a present but wrong key gets 400 INVALID_ARGUMENT plus
// an ErrorInfo detail with reason API_KEY_INVALID.
void SendApiKeyError(TCall& call, bool missing, bool pretty) {
  nlohmann::ordered_json error;
  if (missing) {
    const std::string message =
        "Method doesn't allow unregistered callers (callers without established identity). "
        "Please use API Key or other form of API consumer identity to call this API.";
    error["code"] = 403;
    error["message"] = message;
    error["errors"] = nlohmann::ordered_json::array(
        {{{"message", message}, {"domain", "global"}, {"reason", "forbidden"}}});
    error["status"] = "PERMISSION_DENIED";
    call.SendJson(403, {{"error", error}}, pretty);
    return;
  }
  const std::string message = "API key not valid. Please pass a valid API key.";
  error["code"] = 400;
  error["message"] = message;
  error["errors"] = nlohmann::ordered_json::array(
      {{{"message", message}, {"domain", "global"}, {"reason", "badRequest"}}});
  error["status"] = "INVALID_ARGUMENT";
  nlohmann::ordered_json detail;
  detail["@type"] = "type.googleapis.com/google.rpc.ErrorInfo";
  detail["reason"] = "API_KEY_INVALID";
  detail["domain"] = "googleapis.com";
  detail["metadata"] = {{"service", "identitytoolkit.googleapis.com"}};
  error["details"] = nlohmann::ordered_json::array({detail});
  call.SendJson(400, {{"error", error}}, pretty);
}

bool IsValidEmail(const std::string& email) {
  const auto at = email.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= email.size()) return false;
  if (email.find('@', at + 1) != std::string::npos) return false;
  const std::string domain = email.substr(at + 1);
  return domain.find('.') != std::string::npos && domain.front() != '.' && domain.back() != '.' &&
         std::none_of(email.begin(), email.end(), [](char c) { return c == ' '; });
}

std::string ExpiresIn(const TCloudState& state) {
  return std::to_string(state.FOptions.FIdTokenLifetime.count());  // a string, as the service sends
}

// Checks run in order: missing email key, malformed email, empty password, and only then the user
// lookup under the lock. With enumeration protection on, an unknown e-mail and a wrong password
// both give INVALID_LOGIN_CREDENTIALS, so the caller cannot tell them apart.
void SignIn(TCloudState& state, TCall& call, const nlohmann::json& body, bool pretty) {
  if (!body.contains("email")) return SendIdentityError(call, "MISSING_EMAIL", pretty);
  const std::string email = body.value("email", std::string());
  if (!IsValidEmail(email)) return SendIdentityError(call, "INVALID_EMAIL", pretty);
  const std::string password = body.value("password", std::string());
  if (password.empty()) return SendIdentityError(call, "MISSING_PASSWORD", pretty);
  const bool protection = state.FOptions.FEmailEnumerationProtection;
  std::lock_guard lock(state.FMutex);
  const auto it = state.FIdentityUsers.find(AsciiLower(Trim(email)));
  if (it == state.FIdentityUsers.end()) {
    return SendIdentityError(call, protection ? "INVALID_LOGIN_CREDENTIALS" : "EMAIL_NOT_FOUND",
                             pretty);
  }
  const TIdentityUserRec& user = it->second;
  // A disabled account is reported before the password is compared, so even a wrong password
  // reveals USER_DISABLED.
  if (user.FDisabled) return SendIdentityError(call, "USER_DISABLED", pretty);
  if (user.FPassword != password) {
    return SendIdentityError(call, protection ? "INVALID_LOGIN_CREDENTIALS" : "INVALID_PASSWORD",
                             pretty);
  }
  // `token` and `user` refer into shared state; they are read only while the lock above is still
  // held.
  const auto& token = state.IssueIdTokenLocked(user);
  nlohmann::ordered_json answer;
  answer["kind"] = "identitytoolkit#VerifyPasswordResponse";
  answer["localId"] = user.FLocalId;
  answer["email"] = user.FEmail;
  answer["displayName"] = user.FDisplayName;
  answer["idToken"] = token.FToken;
  answer["registered"] = true;
  // The refresh token is a fresh random string that is not recorded in state.
  answer["refreshToken"] = "AMf-devcloud" + RandomUrlSafe(120);
  answer["expiresIn"] = ExpiresIn(state);
  state.SaveLocked();
  call.SendJson(200, answer, pretty);
}

// With no email key and no password, an anonymous account is created. A password without an email
// gives MISSING_EMAIL. The length check counts bytes, so a 5-byte password fails and a 6-byte one
// passes. All of this validation runs before the lock is taken.
void SignUp(TCloudState& state, TCall& call, const nlohmann::json& body, bool pretty) {
  const bool hasEmail = body.contains("email");
  const std::string email = body.value("email", std::string());
  const std::string password = body.value("password", std::string());
  if (hasEmail && !IsValidEmail(email)) return SendIdentityError(call, "INVALID_EMAIL", pretty);
  if (!hasEmail && !password.empty()) return SendIdentityError(call, "MISSING_EMAIL", pretty);
  if (hasEmail && password.empty()) return SendIdentityError(call, "MISSING_PASSWORD", pretty);
  if (hasEmail && password.size() < kMinPasswordLength) {
    return SendIdentityError(call, "WEAK_PASSWORD : Password should be at least 6 characters",
                             pretty);
  }
  std::lock_guard lock(state.FMutex);
  TIdentityUserRec* user = nullptr;
  TIdentityUserRec anonymous;
  if (hasEmail) {
    if (state.FIdentityUsers.count(AsciiLower(Trim(email)))) {
      return SendIdentityError(call, "EMAIL_EXISTS", pretty);
    }
    // Points into the state's map and stays valid only while the lock is held.
    user = &state.EnsureIdentityUserLocked(email, password, false);
  } else {
    anonymous.FLocalId = RandomAlnum(28);
    anonymous.FCreatedMs = state.NowMs();
    user = &anonymous;  // anonymous accounts are not kept: nothing signs in with them later
  }
  const auto& token = state.IssueIdTokenLocked(*user);
  nlohmann::ordered_json answer;
  answer["kind"] = "identitytoolkit#SignupNewUserResponse";
  answer["idToken"] = token.FToken;
  // `email` appears only for e-mail sign-ups; anonymous answers omit it.
  if (hasEmail) answer["email"] = user->FEmail;
  answer["refreshToken"] = "AMf-devcloud" + RandomUrlSafe(120);
  answer["expiresIn"] = ExpiresIn(state);
  answer["localId"] = user->FLocalId;
  state.SaveLocked();
  call.SendJson(200, answer, pretty);
}

}  // namespace

// Any `prettyPrint` value other than "false" turns pretty output on; "0", for example, still
// pretty-prints.
void HandleIdentity(TCloudState& state, TCall& call, const std::string& subPath) {
  const bool pretty = call.HasParam("prettyPrint") ? call.Param("prettyPrint") != "false"
                                                   : state.FOptions.FPrettyPrint;
  const bool signIn = subPath == "/v1/accounts:signInWithPassword";
  const bool signUp = subPath == "/v1/accounts:signUp";
  std::string text;
  try {
    // The body is read before the path is checked, so an oversized body gets INVALID_ARGUMENT even
    // on an unknown path.
    text = call.ReadBody(std::size_t{1} << 20);
  } catch (const EBodyTooLarge&) {
    return SendIdentityError(call, "INVALID_ARGUMENT", pretty);
  }
  // The path and method are checked before the API key, so an unknown path answers 404 whatever
  // key is sent.
  if ((!signIn && !signUp) || call.Method() != "POST") {
    call.SendText(404, "Not Found", "text/plain; charset=utf-8");
    return;
  }
  if (!call.HasParam("key")) return SendApiKeyError(call, true, pretty);
  {
    std::lock_guard lock(state.FMutex);
    // FApiKey is shared state, so it is compared under the state mutex.
    if (call.Param("key") != state.FApiKey) return SendApiKeyError(call, false, pretty);
  }
  // An empty or blank body is treated as "{}". Parsing does not throw, and a valid but non-object
  // text such as "[]" is rejected too.
  const auto body =
      nlohmann::json::parse(Trim(text).empty() ? std::string("{}") : text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    nlohmann::ordered_json error;
    error["code"] = 400;
    error["message"] = "Invalid JSON payload received. Unexpected token.";
    error["status"] = "INVALID_ARGUMENT";
    call.SendJson(400, {{"error", error}}, pretty);
    return;
  }
  if (signIn) {
    SignIn(state, call, body, pretty);
  } else {
    SignUp(state, call, body, pretty);
  }
}

}  // namespace brevanto::devcloud
