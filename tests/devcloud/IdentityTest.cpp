// Identity Toolkit: sign-in and sign-up answers, the error envelope, the API key check.

#include "devcloud/DevCloudFixture.h"

namespace brevanto::devcloud::testing {
namespace {

constexpr const char* kJson = "application/json";

// Every test gets two accounts with the same password. The true argument makes the second account
// refuse sign-in with USER_DISABLED.
class IdentityTest : public TDevCloudFixture {
 protected:
  void SetUp() override {
    TDevCloudFixture::SetUp();
    FCloud->AddIdentityUser("user@example.com", "Secret123");
    FCloud->AddIdentityUser("off@example.com", "Secret123", true);
  }

  // The key argument has three cases. "*" (the default) sends the emulator's own key, an empty
  // string sends no key parameter at all, and anything else is sent as given. For example,
  // Call("signUp", b) posts to accounts:signUp?key= followed by ApiKey().
  TAnswer Call(const std::string& operation, const std::string& body,
               const std::string& key = "*") {
    const std::string query = key == "*"    ? "?key=" + FCloud->ApiKey()
                              : key.empty() ? std::string()
                                            : "?key=" + key;
    return Send("POST", "/identity/v1/accounts:" + operation + query, body, kJson);
  }

  // Builds the body that both operations read, with returnSecureToken set to true.
  static std::string Credentials(const std::string& email, const std::string& password) {
    return nlohmann::json{{"email", email}, {"password", password}, {"returnSecureToken", true}}
        .dump();
  }
};

TEST_F(IdentityTest, SignInAnswersTokensWithAStringExpiry) {
  // The email is looked up without regard to case, and the answer gives back the stored lower-case
  // form.
  const auto answer = Call("signInWithPassword", Credentials("User@Example.COM", "Secret123"));
  ASSERT_EQ(answer.FStatus, 200) << answer.FBody;
  const auto body = answer.Json();
  EXPECT_EQ(body["kind"], "identitytoolkit#VerifyPasswordResponse");
  EXPECT_EQ(body["email"], "user@example.com");
  EXPECT_EQ(body["registered"], true);
  EXPECT_TRUE(body["expiresIn"].is_string());
  // expiresIn must be the text "3600", not a number.
  EXPECT_EQ(body["expiresIn"], "3600");
  EXPECT_FALSE(body.value("refreshToken", "").empty());
  EXPECT_FALSE(body.value("localId", "").empty());
  const std::string token = body["idToken"];
  EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2) << "a JWT: header.payload.signature";
  // The token opens the database.
  EXPECT_EQ(Send("GET", "/rtdb/x.json?auth=" + token).FStatus, 200);
}

TEST_F(IdentityTest, RefusalsUseTheErrorEnvelope) {
  struct TCase {
    std::string FOperation;
    std::string FBody;
    std::string FMessage;
  };
  const std::vector<TCase> cases = {
      {"signInWithPassword", Credentials("nobody@example.com", "Secret123"), "EMAIL_NOT_FOUND"},
      {"signInWithPassword", Credentials("user@example.com", "secret123"), "INVALID_PASSWORD"},
      {"signInWithPassword", Credentials("off@example.com", "Secret123"), "USER_DISABLED"},
      {"signInWithPassword", Credentials("not-an-email", "Secret123"), "INVALID_EMAIL"},
      {"signInWithPassword", Credentials("user@example.com", ""), "MISSING_PASSWORD"},
      {"signInWithPassword", R"({"password":"x"})", "MISSING_EMAIL"},
      {"signUp", Credentials("USER@example.com", "Another1"), "EMAIL_EXISTS"},
      {"signUp", Credentials("new@example.com", "12345"),
       "WEAK_PASSWORD : Password should be at least 6 characters"},
      {"signUp", Credentials("bad@", "Another1"), "INVALID_EMAIL"},
  };
  for (const auto& c : cases) {
    const auto answer = Call(c.FOperation, c.FBody);
    EXPECT_EQ(answer.FStatus, 400) << c.FBody;
    const auto body = answer.Json();
    EXPECT_EQ(body["error"]["code"], 400) << c.FBody;
    EXPECT_EQ(body["error"]["message"], c.FMessage) << c.FBody;
    // The message appears twice: at the top of the error and in the first entry of errors, whose
    // reason is always invalid.
    EXPECT_EQ(body["error"]["errors"][0]["message"], c.FMessage) << c.FBody;
    EXPECT_EQ(body["error"]["errors"][0]["reason"], "invalid") << c.FBody;
    // A refusal must not leak a token.
    EXPECT_FALSE(body.contains("idToken")) << c.FBody;
  }
}

TEST_F(IdentityTest, ApiKeyIsChecked) {
  const auto wrong =
      Call("signInWithPassword", Credentials("user@example.com", "Secret123"), "AIzaWrong");
  // A wrong key gets 400 with an INVALID_ARGUMENT status and an API_KEY_INVALID detail. A missing
  // key gets 403 instead.
  EXPECT_EQ(wrong.FStatus, 400);
  EXPECT_EQ(wrong.Json()["error"]["status"], "INVALID_ARGUMENT");
  EXPECT_EQ(wrong.Json()["error"]["details"][0]["reason"], "API_KEY_INVALID");
  const auto missing = Call("signInWithPassword", Credentials("user@example.com", "Secret123"), "");
  EXPECT_EQ(missing.FStatus, 403);
  EXPECT_FALSE(missing.Json().contains("idToken"));
}

TEST_F(IdentityTest, SignUpStoresTheEmailInLowerCase) {
  const auto answer = Call("signUp", Credentials("New.User@Example.com", "Another1"));
  ASSERT_EQ(answer.FStatus, 200) << answer.FBody;
  EXPECT_EQ(answer.Json()["kind"], "identitytoolkit#SignupNewUserResponse");
  EXPECT_EQ(answer.Json()["email"], "new.user@example.com");
  EXPECT_EQ(Call("signInWithPassword", Credentials("new.user@example.com", "Another1")).FStatus,
            200);
}

class IdentityProtectedTest : public IdentityTest {
 protected:
  // Turns the option on before the fixture starts the cloud, after whatever IdentityTest sets.
  void Configure(TDevCloudOptions& options) override {
    IdentityTest::Configure(options);
    options.FEmailEnumerationProtection = true;
  }
};

TEST_F(IdentityProtectedTest, EnumerationProtectionHidesWhichPartWasWrong) {
  for (const auto& body : {Credentials("nobody@example.com", "Secret123"),
                           Credentials("user@example.com", "wrong-one")}) {
    const auto answer = Call("signInWithPassword", body);
    // The unknown email and the wrong password both get the same message, so an answer cannot tell
    // which part failed.
    EXPECT_EQ(answer.Json()["error"]["message"], "INVALID_LOGIN_CREDENTIALS") << body;
  }
}

}  // namespace
}  // namespace brevanto::devcloud::testing
