// Google's OAuth 2.0 token endpoint (refresh-token and authorization-code grants with PKCE),
// the revoke endpoint, and an authorization endpoint that consents at once (for tests).

#include <algorithm>

#include "Routes.h"

namespace brevanto::devcloud {

namespace {

// Answers with a JSON body holding `error` and `error_description`.
void SendOAuthError(TCall& call, int status, const std::string& error,
                    const std::string& description, bool pretty) {
  nlohmann::ordered_json body;
  body["error"] = error;
  body["error_description"] = description;
  call.SendJson(status, body, pretty);
}

// A verifier must be 43 to 128 characters from letters, digits and "-._~"; a 42-character verifier
// fails.
bool IsValidVerifier(const std::string& verifier) {
  if (verifier.size() < 43 || verifier.size() > 128) return false;
  return std::all_of(verifier.begin(), verifier.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
           c == '~';
  });
}

// Returns an empty string both when the field is absent and when it is empty. Callers that must
// tell these apart use count, as the code_verifier check does.
std::string FormValue(const std::multimap<std::string, std::string>& form,
                      const std::string& name) {
  const auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

// Checks run in order: body size, content type, grant_type, client_id, then, under the lock,
// client existence and secret. An unknown client and a wrong secret both answer 401
// invalid_client. The lock is held until the answer is sent.
void TokenGrant(TCloudState& state, TCall& call) {
  const bool pretty = call.HasParam("prettyPrint") ? call.Param("prettyPrint") != "false"
                                                   : state.FOptions.FPrettyPrint;
  std::string body;
  try {
    body = call.ReadBody(std::size_t{1} << 20);
  } catch (const EBodyTooLarge&) {
    return SendOAuthError(call, 400, "invalid_request", "Request too large", pretty);
  }
  // The match is a case-insensitive substring, so a trailing charset parameter is accepted.
  if (AsciiLower(call.Header("Content-Type")).find("application/x-www-form-urlencoded") ==
      std::string::npos) {
    return SendOAuthError(call, 400, "invalid_request",
                          "Invalid Content-Type; expected application/x-www-form-urlencoded",
                          pretty);
  }
  const auto form = ParseForm(body);
  const std::string grantType = FormValue(form, "grant_type");
  const std::string clientId = FormValue(form, "client_id");
  const std::string clientSecret = FormValue(form, "client_secret");
  if (grantType.empty()) {
    return SendOAuthError(call, 400, "invalid_request", "Required parameter is missing: grant_type",
                          pretty);
  }
  if (grantType != "refresh_token" && grantType != "authorization_code") {
    return SendOAuthError(call, 400, "unsupported_grant_type", "Invalid grant_type: " + grantType,
                          pretty);
  }
  if (clientId.empty()) {
    return SendOAuthError(call, 400, "invalid_request",
                          "Could not determine client ID from request.", pretty);
  }
  std::lock_guard lock(state.FMutex);
  const auto client = state.FClients.find(clientId);
  if (client == state.FClients.end()) {
    return SendOAuthError(call, 401, "invalid_client", "The OAuth client was not found.", pretty);
  }
  if (client->second.FSecret != clientSecret) {
    return SendOAuthError(call, 401, "invalid_client", "Unauthorized", pretty);
  }
  const auto lifetime = state.FOptions.FAccessTokenLifetime.count();
  nlohmann::ordered_json answer;
  if (grantType == "refresh_token") {
    const std::string refresh = FormValue(form, "refresh_token");
    if (refresh.empty()) {
      return SendOAuthError(call, 400, "invalid_request",
                            "Missing required parameter: refresh_token", pretty);
    }
    const auto rec = state.FRefreshTokens.find(refresh);
    // A missing or revoked refresh token, or a set call.FRejectToken, all give the same
    // invalid_grant answer.
    if (rec == state.FRefreshTokens.end() || rec->second.FRevoked || call.FRejectToken) {
      return SendOAuthError(call, 400, "invalid_grant", "Token has been expired or revoked.",
                            pretty);
    }
    // A refresh token issued to a different client answers 401 unauthorized_client.
    if (rec->second.FClientId != clientId) {
      return SendOAuthError(call, 401, "unauthorized_client", "Unauthorized", pretty);
    }
    // A refresh grant issues only an access token; the scope comes from the stored refresh record.
    const auto& access = state.IssueAccessTokenLocked(rec->second.FEmail, clientId);
    answer["access_token"] = access.FToken;
    answer["expires_in"] = lifetime;
    answer["scope"] = rec->second.FScope;
    answer["token_type"] = "Bearer";
  } else {
    const std::string codeText = FormValue(form, "code");
    if (codeText.empty()) {
      return SendOAuthError(call, 400, "invalid_request", "Missing required parameter: code",
                            pretty);
    }
    const auto code = state.FCodes.find(codeText);
    // An unknown, already used, expired (NowMs at or past FExpiresMs) or other-client code, or a
    // set FRejectToken, all give the same invalid_grant.
    if (code == state.FCodes.end() || code->second.FUsed || call.FRejectToken ||
        state.NowMs() >= code->second.FExpiresMs || code->second.FClientId != clientId) {
      return SendOAuthError(call, 400, "invalid_grant", "Bad Request", pretty);
    }
    // The redirect_uri must equal the one stored with the code exactly; an absent field compares
    // as empty.
    if (code->second.FRedirectUri != FormValue(form, "redirect_uri")) {
      return SendOAuthError(call, 400, "redirect_uri_mismatch", "Bad Request", pretty);
    }
    const bool hasVerifier = form.count("code_verifier") > 0;
    const std::string verifier = FormValue(form, "code_verifier");
    // If a challenge was stored, S256 compares base64url(SHA-256(verifier)) with it, and any other
    // method compares the verifier as is. If no challenge was stored, sending code_verifier at
    // all, even empty, is refused.
    if (!code->second.FChallenge.empty()) {
      if (!hasVerifier || verifier.empty()) {
        return SendOAuthError(call, 400, "invalid_grant", "Missing code verifier.", pretty);
      }
      const std::string expected =
          code->second.FMethod == "S256" ? Base64UrlEncode(Sha256(verifier)) : verifier;
      if (!IsValidVerifier(verifier) || expected != code->second.FChallenge) {
        return SendOAuthError(call, 400, "invalid_grant", "Invalid code verifier.", pretty);
      }
    } else if (hasVerifier) {
      return SendOAuthError(call, 400, "invalid_grant", "code_verifier or verifier is not needed.",
                            pretty);
    }
    // The code is marked used only after every check passes, so a failed exchange leaves it
    // usable.
    code->second.FUsed = true;
    const std::string email = code->second.FEmail;
    const std::string scope = code->second.FScope;
    const auto& access = state.IssueAccessTokenLocked(email, clientId);
    answer["access_token"] = access.FToken;
    answer["expires_in"] = lifetime;
    // Unlike the refresh grant, this grant also issues a new refresh token.
    answer["refresh_token"] = state.IssueRefreshTokenLocked(email, clientId).FToken;
    answer["scope"] = scope;
    answer["token_type"] = "Bearer";
  }
  state.SaveLocked();
  call.SendJson(200, answer, pretty);
}

// The token comes from the query or, when that is empty, from the form body. Refresh tokens are
// kept but marked revoked, while access tokens are erased. Answers are always pretty-printed.
void Revoke(TCloudState& state, TCall& call) {
  std::string token = call.Param("token");
  if (token.empty()) token = FormValue(ParseForm(call.ReadBody(std::size_t{1} << 20)), "token");
  std::lock_guard lock(state.FMutex);
  if (auto it = state.FRefreshTokens.find(token); it != state.FRefreshTokens.end()) {
    it->second.FRevoked = true;
  } else if (auto access = state.FAccessTokens.find(token); access != state.FAccessTokens.end()) {
    state.FAccessTokens.erase(access);
  } else {
    return SendOAuthError(call, 400, "invalid_token", "Token expired or revoked", true);
  }
  state.SaveLocked();
  call.SendJson(200, nlohmann::ordered_json::object(), true);
}

// Consent is given at once for the user named by login_hint (or the only Drive user).
void Authorize(TCloudState& state, TCall& call) {
  // Checks run in order: known client, response_type "code" with a redirect_uri, then a user.
  // Without login_hint, the user falls back to the first entry of FUsers only when it holds
  // exactly one entry.
  const std::string clientId = call.Param("client_id");
  const std::string redirectUri = call.Param("redirect_uri");
  std::lock_guard lock(state.FMutex);
  if (!state.FClients.count(clientId)) {
    call.SendText(401, "Error 401: invalid_client\nThe OAuth client was not found.\n",
                  "text/plain; charset=utf-8");
    return;
  }
  if (call.Param("response_type") != "code" || redirectUri.empty()) {
    call.SendText(400, "Error 400: invalid_request\n", "text/plain; charset=utf-8");
    return;
  }
  std::string email = AsciiLower(call.Param("login_hint"));
  if (email.empty() && state.FUsers.size() == 1) email = state.FUsers.begin()->first;
  // An unknown e-mail, or an empty one with several users, answers 400.
  if (state.FindUserLocked(email) == nullptr) {
    call.SendText(400, "Error 400: no Drive user for login_hint\n", "text/plain; charset=utf-8");
    return;
  }
  TCodeRec code;
  code.FCode = "4/0devcloud" + RandomUrlSafe(40);
  code.FEmail = email;
  code.FClientId = clientId;
  code.FRedirectUri = redirectUri;
  // With no code_challenge the stored challenge is empty, so the later exchange must send no
  // verifier. The method defaults to "plain" when the parameter is absent.
  code.FChallenge = call.Param("code_challenge");
  code.FMethod = call.HasParam("code_challenge_method") ? call.Param("code_challenge_method")
                                                        : std::string("plain");
  code.FScope = call.Param("scope");
  // The code lifetime count is multiplied by 1000 to give milliseconds, matching NowMs.
  code.FExpiresMs = state.NowMs() + state.FOptions.FAuthCodeLifetime.count() * 1000;
  // Joins with '&' when the redirect URI already has a query, so "/cb?a=1" becomes
  // "/cb?a=1&code=…&scope=…".
  std::string location = redirectUri + (redirectUri.find('?') == std::string::npos ? "?" : "&") +
                         "code=" + UrlEncode(code.FCode) + "&scope=" + UrlEncode(code.FScope);
  if (call.HasParam("state")) location += "&state=" + UrlEncode(call.Param("state"));
  // The code is stored and saved before the redirect, so the token endpoint can find it right
  // away.
  state.FCodes[code.FCode] = code;
  state.SaveLocked();
  call.SetHeader("Location", location);
  call.SendEmpty(302);
}

}  // namespace

// Only POST /token, POST /revoke and GET on either authorization path are served.
void HandleOAuth(TCloudState& state, TCall& call, const std::string& subPath) {
  const std::string& method = call.Method();
  if (subPath == "/token" && method == "POST") return TokenGrant(state, call);
  if (subPath == "/revoke" && method == "POST") return Revoke(state, call);
  if ((subPath == "/o/oauth2/v2/auth" || subPath == "/auth") && method == "GET") {
    return Authorize(state, call);
  }
  // The unread body is drained before the 404 answer is sent.
  call.DrainBody();
  call.SendText(404, "Not Found", "text/plain; charset=utf-8");
}

}  // namespace brevanto::devcloud
