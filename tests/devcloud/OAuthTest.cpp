// The OAuth token endpoint: both grants, PKCE, error shapes, revocation, and access-token expiry
// as Drive sees it.

#include <openssl/evp.h>

#include <array>

#include "devcloud/DevCloudFixture.h"

namespace brevanto::devcloud::testing {
namespace {

// Content type for the form-encoded token requests; the refused-cases table pairs it with every
// row except the last, which sends JSON instead.
constexpr const char* kForm = "application/x-www-form-urlencoded";
// The same string goes to IssueAuthorizationCode and into the token form, so
// CodeExpiresAndRedirectMustMatch can swap it for a different redirect to provoke
// redirect_uri_mismatch.
constexpr const char* kRedirect = "http://localhost:8080/callback";
// Paired with kChallenge throughout; PkceFailuresAreInvalidGrant changes only its last character
// to get a verifier that no longer matches.
constexpr const char* kVerifier = "dBjftJeZ4CVP-mJ92K9JkpCE6xHW8fy-sdgLwEx6M9Y";

// S256 challenge (RFC 7636 section 4.2), computed here with OpenSSL on its own.
std::string ChallengeOf(const std::string& verifier) {
  // EVP_Digest writes the real digest length into size (32 for SHA-256), so only that many bytes
  // of the buffer are encoded below.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr);
  // EVP_EncodeBlock emits 4 characters for every 3 input bytes plus a terminating NUL, so four
  // times the largest digest is more than enough.
  unsigned char text[4 * EVP_MAX_MD_SIZE];
  const int length = EVP_EncodeBlock(text, digest, static_cast<int>(size));
  // The returned length leaves out the NUL. A 32-byte digest encodes to 44 characters ending in
  // one '=', which the loop below drops to leave 43.
  std::string out(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // Swapping '+' and '/' for '-' and '_' makes the text base64url, the alphabet the S256 challenge
  // is written in.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Computed once at static initialisation from kVerifier, so no test carries a fixed challenge
// string.
const std::string kChallenge = ChallengeOf(kVerifier);

// Adds two form builders on top of TDevCloudFixture; both use the default OAuth client from
// FCloud, and every value passes through Enc.
class OAuthTest : public TDevCloudFixture {
 protected:
  // Refresh-grant body for the default client, with grant_type placed last.
  std::string RefreshForm(const std::string& refreshToken) const {
    return "client_id=" + Enc(FCloud->DefaultClientId()) +
           "&client_secret=" + Enc(FCloud->DefaultClientSecret()) +
           "&refresh_token=" + Enc(refreshToken) + "&grant_type=refresh_token";
  }
  std::string CodeForm(const std::string& code, const std::string& verifier) const {
    std::string form = "code=" + Enc(code) + "&client_id=" + Enc(FCloud->DefaultClientId()) +
                       "&client_secret=" + Enc(FCloud->DefaultClientSecret()) +
                       "&redirect_uri=" + Enc(kRedirect);
    // An empty verifier leaves code_verifier out of the form entirely; that is how the "Missing
    // code verifier." case is produced.
    if (!verifier.empty()) form += "&code_verifier=" + Enc(verifier);
    return form + "&grant_type=authorization_code";
  }
};

// Checks the JSON shape of a refresh answer, that no new refresh token comes back, and that the
// new access token differs from the issued one yet Drive accepts it.
TEST_F(OAuthTest, RefreshGrantGivesANewAccessTokenWithoutARefreshToken) {
  FCloud->CreateDriveUser(kUser);
  const auto tokens = FCloud->IssueDriveTokens(kUser);
  const auto answer = Send("POST", "/oauth/token", RefreshForm(tokens.FRefreshToken), kForm);
  ASSERT_EQ(answer.FStatus, 200) << answer.FBody;
  EXPECT_EQ(answer.Header("Content-Type"), "application/json; charset=UTF-8");
  const auto body = answer.Json();
  ASSERT_TRUE(body.is_object());
  EXPECT_TRUE(body["expires_in"].is_number());
  EXPECT_EQ(body["expires_in"], 3599);
  EXPECT_EQ(body["token_type"], "Bearer");
  EXPECT_TRUE(body.contains("scope"));
  EXPECT_FALSE(body.contains("refresh_token"));
  const std::string access = body["access_token"];
  EXPECT_NE(access, tokens.FAccessToken);
  EXPECT_EQ(Send("GET", "/google/drive/v3/files", {}, {}, Bearer(access)).FStatus, 200);
}

TEST_F(OAuthTest, RefusedRequestsAnswerGooglesErrorPairs) {
  FCloud->CreateDriveUser(kUser);
  const auto tokens = FCloud->IssueDriveTokens(kUser);
  // A second, separate token pair, so revoking this refresh token leaves tokens.FRefreshToken
  // valid for the cases that need a live token.
  const auto revoked = FCloud->IssueDriveTokens(kUser).FRefreshToken;
  FCloud->RevokeRefreshToken(revoked);
  // A registered client that did not receive tokens.FRefreshToken; presenting that token with it
  // must give unauthorized_client, not invalid_client.
  FCloud->AddOAuthClient("other-client", "other-secret");
  const std::string id = Enc(FCloud->DefaultClientId());
  const std::string secret = Enc(FCloud->DefaultClientSecret());
  struct TCase {
    std::string FForm;
    std::string FContentType;
    int FStatus;
    std::string FError;
    std::string FDescription;
  };
  // Rows in order: missing grant_type, unsupported grant, unknown client, wrong secret, revoked
  // token, never-issued token, another client's token, and a JSON body instead of a form.
  const std::vector<TCase> cases = {
      {"client_id=" + id + "&client_secret=" + secret, kForm, 400, "invalid_request",
       "Required parameter is missing: grant_type"},
      {"grant_type=password&client_id=" + id, kForm, 400, "unsupported_grant_type",
       "Invalid grant_type: password"},
      {"grant_type=refresh_token&client_id=nobody&client_secret=x&refresh_token=" +
           Enc(tokens.FRefreshToken),
       kForm, 401, "invalid_client", "The OAuth client was not found."},
      {"grant_type=refresh_token&client_id=" + id +
           "&client_secret=wrong&refresh_token=" + Enc(tokens.FRefreshToken),
       kForm, 401, "invalid_client", "Unauthorized"},
      {RefreshForm(revoked), kForm, 400, "invalid_grant", "Token has been expired or revoked."},
      {RefreshForm("1//unknown"), kForm, 400, "invalid_grant",
       "Token has been expired or revoked."},
      {"grant_type=refresh_token&client_id=other-client&client_secret=other-secret&refresh_token=" +
           Enc(tokens.FRefreshToken),
       kForm, 401, "unauthorized_client", "Unauthorized"},
      {R"({"grant_type":"refresh_token"})", "application/json", 400, "invalid_request", ""},
  };
  // An empty FDescription skips the description check; only the JSON-body row relies on that.
  for (const auto& c : cases) {
    const auto answer = Send("POST", "/oauth/token", c.FForm, c.FContentType);
    EXPECT_EQ(answer.FStatus, c.FStatus) << c.FForm;
    const auto body = answer.Json();
    ASSERT_TRUE(body.is_object()) << c.FForm;
    EXPECT_EQ(body.value("error", ""), c.FError) << c.FForm;
    // No refusal may carry an access token, whatever its status.
    EXPECT_FALSE(body.contains("access_token")) << c.FForm;
    if (!c.FDescription.empty()) {
      EXPECT_EQ(body.value("error_description", ""), c.FDescription) << c.FForm;
    }
  }
}

// The code is issued directly through FCloud with kChallenge, so exchanging it with kVerifier
// succeeds once; repeating the same exchange must give invalid_grant.
TEST_F(OAuthTest, AuthorizationCodeWithPkceIsSingleUse) {
  const auto code = FCloud->IssueAuthorizationCode(kUser, "", kRedirect, kChallenge);
  const auto first = Send("POST", "/oauth/token", CodeForm(code, kVerifier), kForm);
  ASSERT_EQ(first.FStatus, 200) << first.FBody;
  const auto body = first.Json();
  EXPECT_TRUE(body.contains("refresh_token"));
  EXPECT_TRUE(body.contains("access_token"));
  const auto again = Send("POST", "/oauth/token", CodeForm(code, kVerifier), kForm);
  EXPECT_EQ(again.FStatus, 400);
  EXPECT_EQ(again.Json().value("error", ""), "invalid_grant");
  // The refresh token of the exchange works for the refresh grant.
  EXPECT_EQ(Send("POST", "/oauth/token", RefreshForm(body["refresh_token"]), kForm).FStatus, 200);
}

TEST_F(OAuthTest, PkceFailuresAreInvalidGrant) {
  struct TCase {
    std::string FChallenge;
    std::string FVerifier;
    std::string FDescription;
  };
  // Row four sends "short" with its own correct challenge and is still refused, so verifier length
  // is checked apart from the hash match. Row five sends a verifier for a code issued with no
  // challenge.
  const std::array kCases = {
      TCase{kChallenge, "", "Missing code verifier."},
      TCase{kChallenge, "dBjftJeZ4CVP-mJ92K9JkpCE6xHW8fy-sdgLwEx6M9Z", "Invalid code verifier."},
      TCase{kChallenge, "short", "Invalid code verifier."},
      TCase{ChallengeOf("short"), "short", "Invalid code verifier."},
      TCase{"", kVerifier, "code_verifier or verifier is not needed."},
  };
  for (const auto& c : kCases) {
    // A fresh code for each row, so one row's refusal cannot use up the code of the next.
    const auto code = FCloud->IssueAuthorizationCode(kUser, "", kRedirect, c.FChallenge);
    const auto answer = Send("POST", "/oauth/token", CodeForm(code, c.FVerifier), kForm);
    EXPECT_EQ(answer.FStatus, 400) << c.FDescription;
    EXPECT_EQ(answer.Json().value("error", ""), "invalid_grant") << c.FDescription;
    EXPECT_EQ(answer.Json().value("error_description", ""), c.FDescription);
  }
}

TEST_F(OAuthTest, CodeExpiresAndRedirectMustMatch) {
  const auto code = FCloud->IssueAuthorizationCode(kUser, "", kRedirect, kChallenge);
  std::string form = CodeForm(code, kVerifier);
  // Only the Enc-encoded redirect in the body is replaced; code and verifier stay correct, so the
  // 400 can only come from the redirect.
  form.replace(form.find(Enc(kRedirect)), Enc(kRedirect).size(), Enc("http://localhost:9/x"));
  const auto mismatch = Send("POST", "/oauth/token", form, kForm);
  EXPECT_EQ(mismatch.FStatus, 400);
  EXPECT_EQ(mismatch.Json().value("error", ""), "redirect_uri_mismatch");
  // The redirect check runs before the clock moves, so that refusal is not caused by expiry; after
  // 11 minutes the correct form gets invalid_grant.
  FCloud->AdvanceClock(std::chrono::minutes(11));
  const auto expired = Send("POST", "/oauth/token", CodeForm(code, kVerifier), kForm);
  EXPECT_EQ(expired.FStatus, 400);
  EXPECT_EQ(expired.Json().value("error", ""), "invalid_grant");
}

TEST_F(OAuthTest, AuthorizationEndpointRedirectsWithACode) {
  FCloud->CreateDriveUser(kUser);
  // kChallenge is appended without Enc because base64url uses only letters, digits, '-' and '_'.
  const auto answer = Send(
      "GET", "/oauth/o/oauth2/v2/auth?client_id=" + Enc(FCloud->DefaultClientId()) +
                 "&redirect_uri=" + Enc(kRedirect) +
                 "&response_type=code&scope=" + Enc("https://www.googleapis.com/auth/drive.file") +
                 "&code_challenge=" + kChallenge + "&code_challenge_method=S256");
  ASSERT_EQ(answer.FStatus, 302) << answer.FBody;
  const std::string location = answer.Header("Location");
  // rfind at position 0 is a prefix test: Location must begin with the redirect followed directly
  // by ?code=.
  ASSERT_EQ(location.rfind(std::string(kRedirect) + "?code=", 0), 0U) << location;
  const auto start = location.find("code=") + 5;
  // When no '&' follows the code, find returns npos and substr simply takes the rest of the
  // string.
  std::string code = location.substr(start, location.find('&', start) - start);
  // Dec undoes the query escaping; CodeForm then encodes the code again for the form body.
  code = Dec(code);
  EXPECT_EQ(Send("POST", "/oauth/token", CodeForm(code, kVerifier), kForm).FStatus, 200);
}

TEST_F(OAuthTest, AccessTokensExpireByTheClockAndDriveAnswers401) {
  const std::string access = DriveUser();
  EXPECT_EQ(Send("GET", "/google/drive/v3/files", {}, {}, Bearer(access)).FStatus, 200);
  // At 3598 s the token still works; two more seconds make 3600 s in all, and Drive then refuses
  // it.
  FCloud->AdvanceClock(std::chrono::seconds(3598));
  EXPECT_EQ(Send("GET", "/google/drive/v3/files", {}, {}, Bearer(access)).FStatus, 200);
  FCloud->AdvanceClock(std::chrono::seconds(2));
  const auto expired = Send("GET", "/google/drive/v3/files", {}, {}, Bearer(access));
  EXPECT_EQ(expired.FStatus, 401);
  // Drive answers in its own error shape rather than the OAuth pair: the reason sits under
  // error.errors[0], and WWW-Authenticate names invalid_token.
  EXPECT_EQ(expired.Json()["error"]["errors"][0]["reason"], "authError");
  EXPECT_NE(expired.Header("WWW-Authenticate").find("invalid_token"), std::string::npos);
}

TEST_F(OAuthTest, RevokeEndpointStopsTheRefreshToken) {
  FCloud->CreateDriveUser(kUser);
  const auto tokens = FCloud->IssueDriveTokens(kUser);
  // Revocation goes through the HTTP endpoint here, unlike the RevokeRefreshToken call in the
  // refused-cases test.
  EXPECT_EQ(Send("POST", "/oauth/revoke?token=" + Enc(tokens.FRefreshToken)).FStatus, 200);
  const auto answer = Send("POST", "/oauth/token", RefreshForm(tokens.FRefreshToken), kForm);
  EXPECT_EQ(answer.FStatus, 400);
  EXPECT_EQ(answer.Json().value("error", ""), "invalid_grant");
}

}  // namespace
}  // namespace brevanto::devcloud::testing
