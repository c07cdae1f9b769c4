/*
 * Tests the low-level directory pieces one at a time. It covers how database URLs and keys are
 * built and percent-encoded, what the sign-in and sign-up requests contain, and how their answers
 * or errors are read. It also covers how the JSON reader treats huge, deep, malformed or null
 * answers, and how the machine-bound service-token file round-trips. Network tests use
 * TFakeTransport over a script and request log owned by the fixture. Each test queues its answers
 * before the call and checks the recorded requests afterwards; a queue left empty makes the call
 * throw.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "common/Crypto.h"
#include "common/Strings.h"
#include "directory/FakeTransport.h"
#include "directory/uDirectoryJson.h"
#include "directory/uFirebaseClient.h"
#include "directory/uFirebaseServiceAuth.h"
#include "foundation/FoundationTestSupport.h"
#include "platform/DataProtection.h"

namespace brevanto {
namespace {

using testing::Answer;
using testing::TFakeTransport;

struct TUrlCase {
  std::string_view Base;
  std::string_view Path;
  std::string_view Token;
  std::string_view Expected;
};

// Each row gives a base, a node path, a token and the exact URL expected. ".json" goes after the
// path and before any query, "auth=" joins an existing query with "&", and an empty token adds
// nothing. Characters a URL cannot carry (space, %, #, quote, brackets, non-ASCII bytes) are
// percent-encoded, while -_~:@ and "/" stay as they are.
constexpr std::array<TUrlCase, 12> kUrlCases = {{
    {"https://db.example.io/", "Lisanslar/abc", "TOK",
     "https://db.example.io/Lisanslar/abc.json?auth=TOK"},
    {"https://db.example.io/", "/x?orderBy=y", "TOK",
     "https://db.example.io/x.json?orderBy=y&auth=TOK"},
    {"https://db.example.io/", "Lisanslar", "", "https://db.example.io/Lisanslar.json"},
    {"https://db.example.io", "a/b", "", "https://db.example.io/a/b.json"},
    // Only one trailing "/" of the base is removed.
    {"https://db.example.io//", "a", "", "https://db.example.io//a.json"},
    {"http://127.0.0.1:5/rtdb/", "Lisanslar/ali veli", "T",
     "http://127.0.0.1:5/rtdb/Lisanslar/ali%20veli.json?auth=T"},
    {"https://db/", "Lisanslar/\xC3\xB6mer \xC5\x9F", "",
     "https://db/Lisanslar/%C3%B6mer%20%C5%9F.json"},
    {"https://db/", "a%b", "", "https://db/a%25b.json"},
    {"https://db/", "a#b", "", "https://db/a%23b.json"},
    // The first "?" starts the query; later ones belong to it.
    {"https://db/", "a?x=1?y", "T", "https://db/a.json?x=1?y&auth=T"},
    {"https://db/", "a\"b[c]", "", "https://db/a%22b%5Bc%5D.json"},
    {"https://db/", "GoogleDriveAccounts/-Nx_1~a:b@c", "",
     "https://db/GoogleDriveAccounts/-Nx_1~a:b@c.json"},
}};

TEST(FirebaseUrl, BuiltExactlyAndEncodesWhatAUrlCannotCarry) {
  for (const auto& c : kUrlCases) {
    EXPECT_EQ(BuildFirebaseUrl(c.Base, c.Path, c.Token), c.Expected)
        << "base " << c.Base << " path " << c.Path;
  }
}

// EncodeDirectoryKey escapes one key so that it stays one path segment. "/", "?", "#", "." and
// "$[]" all become escapes, so "a/b" cannot reach a child node and ".." cannot climb to a parent;
// "%" itself becomes %25.
TEST(FirebaseUrl, KeysAreEscapedSoThatNoneLeavesItsNode) {
  struct TKeyCase {
    std::string_view Key;
    std::string_view Encoded;
  };
  const TKeyCase cases[] = {
      {"ali_veli-1~", "ali_veli-1~"},
      {"?", "%3F"},
      {"ne?", "ne%3F"},
      {"a/b", "a%2Fb"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"x#y", "x%23y"},
      {"$[]", "%24%5B%5D"},
      {"yuzde%41", "yuzde%2541"},
      {"a\x01" "b", "a%01b"},
      {"\xC3\xB6mer a", "%C3%B6mer%20a"},
      {"a@b.c", "a%40b%2Ec"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeDirectoryKey(c.Key), c.Encoded) << c.Key;
  // The escapes survive the URL once: the query starts only after ".json".
  EXPECT_EQ(BuildFirebaseUrl("https://db/", DirectoryChildPath("Lisanslar", {"?"}), "T"),
            "https://db/Lisanslar/%3F.json?auth=T");
  // %3F and %2541 pass through BuildFirebaseUrl unchanged, because a "%" followed by two hex
  // digits is kept as an escape. That is why a key is encoded once and not twice when
  // DirectoryChildPath feeds the URL builder.
  EXPECT_EQ(BuildFirebaseUrl("https://db/", DirectoryChildPath("Lisanslar", {"ne?"}), ""),
            "https://db/Lisanslar/ne%3F.json");
  EXPECT_EQ(BuildFirebaseUrl("https://db/", DirectoryChildPath("a", {"b c", "yuzde%41"}), ""),
            "https://db/a/b%20c/yuzde%2541.json");
  // A "%" that starts no escape is still encoded.
  EXPECT_EQ(EncodeNodePath("a%4"), "a%254");
  EXPECT_EQ(EncodeNodePath("a%zz"), "a%25zz");
}

// The client keeps its token between calls, and BuildUrl appends auth= only after SetAuthToken has
// set a non-empty one.
TEST(FirebaseUrl, ClientUsesItsToken) {
  TFirebaseConfig config;
  config.BaseURL = "https://db.example.io/";
  TFirebaseClient client(config);
  EXPECT_EQ(client.BuildUrl("Lisanslar"), "https://db.example.io/Lisanslar.json");
  client.SetAuthToken("abc.def");
  EXPECT_EQ(client.BuildUrl("Lisanslar"), "https://db.example.io/Lisanslar.json?auth=abc.def");
}

// Fixture for the network tests: Config gives a fixed key and fixed URLs whose text the tests
// expect to see again in the recorded requests.
class FirebaseAuthFake : public ::testing::Test {
 protected:
  TFirebaseConfig Config() const {
    TFirebaseConfig config;
    config.ApiKey = "AIzaKEY";
    config.BaseURL = "https://db.example.io/";
    config.IdentityToolkitURL = "http://127.0.0.1:9/identity/";
    return config;
  }
  // Each call makes a new TFakeTransport over the same FShared. Answers queued by the test and
  // requests recorded by any client therefore meet in one place, even when the code under test
  // creates several transports.
  std::unique_ptr<IHttpTransport> Transport() { return std::make_unique<TFakeTransport>(FShared); }
  std::shared_ptr<TFakeTransport::TShared> FShared = std::make_shared<TFakeTransport::TShared>();
};

TEST_F(FirebaseAuthFake, SignInSendsTheDocumentedRequestAndReadsTheAnswer) {
  FShared->FAnswers.push_back(Answer(
      200, R"({"kind":"x","localId":"L1","email":"a@b.c","idToken":"ID.TOK","registered":true,
              "refreshToken":"R1","expiresIn":"3600"})"));
  TFirebaseAuth auth(Config(), Transport());
  const TAuthResponse r = auth.SignIn("a@b.c", "p\xC3\xA4ss");
  ASSERT_EQ(FShared->FRequests.size(), 1u);
  const THttpRequest& q = FShared->FRequests[0];
  EXPECT_EQ(q.Method, "POST");
  EXPECT_EQ(q.Url, "http://127.0.0.1:9/identity/v1/accounts:signInWithPassword?key=AIzaKEY");
  EXPECT_EQ(q.Body, R"({"email":"a@b.c","password":"p\u00e4ss","returnSecureToken":true})");
  ASSERT_FALSE(q.Headers.empty());
  EXPECT_EQ(q.Headers[0],
            (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.IdToken, "ID.TOK");
  EXPECT_EQ(r.Email, "a@b.c");
  EXPECT_EQ(r.RefreshToken, "R1");
  EXPECT_EQ(r.ExpiresIn, "3600");
  EXPECT_EQ(r.LocalId, "L1");
  EXPECT_FALSE(r.Registered);
}

TEST_F(FirebaseAuthFake, SignUpUsesItsPathAndTakesThreeFields) {
  FShared->FAnswers.push_back(Answer(
      200, R"({"idToken":"I","email":"e","refreshToken":"R","expiresIn":"3600","localId":"L"})"));
  TFirebaseAuth auth(Config(), Transport());
  const TAuthResponse r = auth.SignUp("e", "secret1");
  EXPECT_EQ(FShared->FRequests.at(0).Url,
            "http://127.0.0.1:9/identity/v1/accounts:signUp?key=AIzaKEY");
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.IdToken, "I");
  EXPECT_EQ(r.LocalId, "L");
  // Only idToken, email and localId are taken from a sign-up answer; refreshToken and expiresIn
  // stay empty even though the answer holds them.
  EXPECT_TRUE(r.RefreshToken.empty());
  EXPECT_TRUE(r.ExpiresIn.empty());
}

struct TErrorCase {
  int Status;
  std::string_view Body;
  std::string_view Message;
};

// Each row gives a status, a body and the expected ErrorMessage. The service's error.message, or a
// plain string error, is used when present; otherwise "HTTP <status>" is used, so a 503 with an
// HTML body gives "HTTP 503".
constexpr std::array<TErrorCase, 7> kErrorCases = {{
    {400, R"({"error":{"code":400,"message":"INVALID_PASSWORD","errors":[]}})", "INVALID_PASSWORD"},
    {400, R"({"error":{"code":400,"message":"TOO_MANY_ATTEMPTS_TRY_LATER : later"}})",
     "TOO_MANY_ATTEMPTS_TRY_LATER : later"},
    {401, R"({"error":"Permission denied"})", "Permission denied"},
    {503, "<html>busy</html>", "HTTP 503"},
    {500, "", "HTTP 500"},
    {400, R"({"error":{"code":400}})", "HTTP 400"},
    // A 200 without a token would leave the client unauthenticated.
    {200, R"({"email":"a@b.c"})", "Yanitta idToken yok"},
}};

TEST_F(FirebaseAuthFake, FailuresCarryTheServiceTextOrTheStatus) {
  for (const auto& c : kErrorCases) {
    FShared->FAnswers.push_back(Answer(c.Status, std::string(c.Body)));
    // A new TFirebaseAuth per row takes the next queued answer. Each row queues exactly one
    // answer, so the script is empty again when the loop ends.
    TFirebaseAuth auth(Config(), Transport());
    const TAuthResponse r = auth.SignIn("a@b.c", "x");
    EXPECT_FALSE(r.Success) << c.Body;
    EXPECT_EQ(r.ErrorMessage, c.Message) << c.Body;
  }
}

// Nothing is queued, so the fake throws, and the exception reaches the caller instead of becoming
// an unsuccessful TAuthResponse.
TEST_F(FirebaseAuthFake, TransportFailureRaises) {
  TFirebaseAuth auth(Config(), Transport());
  EXPECT_THROW((void)auth.SignIn("a", "b"), EHttpError);
}

// The first Login uses up the 400 answer and must leave the client's token empty; the second uses
// up the 200 and installs its idToken.
TEST_F(FirebaseAuthFake, ManagerLoginSetsTheClientTokenOnlyOnSuccess) {
  FShared->FAnswers.push_back(Answer(400, R"({"error":{"message":"EMAIL_NOT_FOUND"}})"));
  FShared->FAnswers.push_back(Answer(200, R"({"idToken":"GOOD","expiresIn":"3600"})"));
  // The last argument is a transport factory; every transport it returns shares this fixture's
  // script and log.
  TFirebaseManager manager("AIzaKEY", "https://db.example.io/", "", "http://127.0.0.1:9/identity",
                           [this] { return Transport(); });
  EXPECT_FALSE(manager.Login("a", "b").Success);
  EXPECT_TRUE(manager.Client().AuthToken().empty());
  EXPECT_TRUE(manager.Login("a", "b").Success);
  EXPECT_EQ(manager.Client().AuthToken(), "GOOD");
  EXPECT_TRUE(manager.Config().ProjectID.empty());
}

// Answers are queued in the order of the five calls below, and each call pops one, so the calls
// must keep that order.
TEST_F(FirebaseAuthFake, ClientSendsEachMethodWithEscapedJsonAndReturnsTheBodyAnyStatus) {
  TFirebaseClient client(Config(), Transport());
  client.SetAuthToken("T");
  FShared->FAnswers.push_back(Answer(200, "{\"a\":1}"));
  FShared->FAnswers.push_back(Answer(401, "{\"error\":\"Permission denied\"}"));
  FShared->FAnswers.push_back(Answer(200, "{\"name\":\"-N1\"}"));
  FShared->FAnswers.push_back(Answer(200, "{}"));
  FShared->FAnswers.push_back(Answer(200, "null"));
  TJson data = TJson::object();
  data["Musteri"] =
      "\xC3\x87i\xC3\xA7"
      "ek \xC5\x9E"
      "irketi";  // Çiçek Şirketi
  EXPECT_EQ(client.Get("Lisanslar"), "{\"a\":1}");
  EXPECT_EQ(client.LastStatus(), 200);
  // A 401 still returns its body and stores the status in LastStatus; the client does not judge
  // error answers itself.
  EXPECT_EQ(client.Patch("Lisanslar/a", data), "{\"error\":\"Permission denied\"}");
  EXPECT_EQ(client.LastStatus(), 401);
  (void)client.Post("x", data);
  (void)client.Put("x", data);
  EXPECT_EQ(client.Delete("x"), "null");
  const auto& r = FShared->FRequests;
  ASSERT_EQ(r.size(), 5u);
  const std::array<std::string_view, 5> methods = {"GET", "PATCH", "POST", "PUT", "DELETE"};
  for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].Method, methods[i]);
  EXPECT_EQ(r[1].Url, "https://db.example.io/Lisanslar/a.json?auth=T");
  EXPECT_EQ(r[1].Body, R"({"Musteri":"\u00c7i\u00e7ek \u015eirketi"})");
  EXPECT_TRUE(r[0].Body.empty());
}

// --- Answer parsing -------------------------------------------------------------------------

TEST(DirectoryJson, KeepsMemberOrderAndHandlesHugeObjects) {
  // Members are written from k199999 down to k0, so the first parsed key shows that document order
  // is kept, not sorted. The 200000 members show that size alone does not make parsing fail.
  std::string text = "{";
  constexpr int kMembers = 200000;
  for (int i = kMembers - 1; i >= 0; --i) {
    text += "\"k" + std::to_string(i) + "\":{\"Email\":\"u" + std::to_string(i) + "\"}";
    if (i > 0) text += ",";
  }
  text += "}";
  const auto parsed = ParseDirectoryJson(text);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), static_cast<size_t>(kMembers));
  EXPECT_EQ(parsed->items().begin().key(), "k199999");
  EXPECT_EQ((*parsed)["k0"]["Email"], "u0");
}

TEST(DirectoryJson, RefusesMalformedInput) {
  // kMaxJsonDepth + 1 nested arrays are one level too deep and must be refused, while exactly
  // kMaxJsonDepth must parse. The other bad inputs are a truncated object, an invalid UTF-8 byte,
  // trailing text, empty input and a partial literal.
  const std::string deep(kMaxJsonDepth + 1, '[');
  const std::string deepClosed = deep + std::string(kMaxJsonDepth + 1, ']');
  const std::string okDepth = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  const std::array<std::string, 6> bad = {deepClosed, "{\"a\":1", "{\"a\":\"\xFF\"}",
                                          "{} x",     "",         "nul"};
  for (const auto& text : bad) {
    EXPECT_FALSE(ParseDirectoryJson(text).has_value()) << text.substr(0, 40);
  }
  EXPECT_TRUE(ParseDirectoryJson(okDepth).has_value());
  // A leading UTF-8 byte order mark is skipped, and dump shows that every value comes back
  // unchanged.
  const auto withBom = ParseDirectoryJson("\xEF\xBB\xBF{\"a\":[1,\"x\",null,true,1.5]}");
  ASSERT_TRUE(withBom.has_value());
  EXPECT_EQ(withBom->dump(), R"({"a":[1,"x",null,true,1.5]})");
}

TEST(DirectoryJson, NullAnswers) {
  // A null answer is the literal null in any letter case, with whitespace around it, or a body
  // that is empty or only whitespace. A quoted "null", a longer word or 0 is not a null answer.
  for (const std::string_view body : {"null", " NULL \r\n", "", "  ", "Null"}) {
    EXPECT_TRUE(IsNullAnswer(body)) << body;
  }
  for (const std::string_view body : {"{}", "\"null\"", "nullx", "0"}) {
    EXPECT_FALSE(IsNullAnswer(body)) << body;
  }
}

// --- The token cache file -------------------------------------------------------------------

class ServiceTokenFile : public testing::TFoundationTest {};

// 900 characters give a Base64 text longer than one line, so the line wrapping can be checked.
TEST_F(ServiceTokenFile, RoundTripWithWrappedBase64) {
  const std::string token(900, 'x');
  const std::string file = BuildServiceTokenFile(token, 45678.5);
  const auto json = ParseDirectoryJson(file);
  ASSERT_TRUE(json && json->is_object());
  const std::string wrapped = (*json)["token"].get<std::string>();
  const auto lines = Split(wrapped, '\n');
  ASSERT_GT(lines.size(), 2u);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].size(), 77u) << "line " << i;  // 76 characters and the CR
    EXPECT_EQ(lines[i].back(), '\r');
  }
  // The file is written without a UTF-8 byte order mark, and the expiry must come back exactly as
  // given.
  EXPECT_EQ(file.find("\xEF\xBB\xBF"), std::string::npos);
  std::string read;
  TDateTime expiry = 0;
  ASSERT_TRUE(ReadServiceTokenFile(file, read, expiry));
  EXPECT_EQ(read, token);
  EXPECT_DOUBLE_EQ(expiry, 45678.5);
}

TEST_F(ServiceTokenFile, ForeignDamagedOrIncompleteFilesGiveNoToken) {
  // Protected without the entropy: another program's blob.
  const std::string plain = "TOKEN";
  const auto blob =
      ProtectData(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
  const std::string foreign = R"({"token":")" +
                              Base64Encode(std::string(blob.begin(), blob.end())) +
                              R"(","expiry":50000})";
  const std::array<std::string, 6> files = {foreign,
                                            R"({"expiry":50000})",
                                            R"({"token":"!!notbase64","expiry":50000})",
                                            R"({"token":42,"expiry":50000})",
                                            "[1,2]",
                                            "garbage"};
  for (const auto& content : files) {
    // The token starts non-empty so the test can show that a failed read also clears it.
    std::string token = "stale";
    TDateTime expiry = 1;
    EXPECT_FALSE(ReadServiceTokenFile(content, token, expiry)) << content;
    EXPECT_TRUE(token.empty()) << content;
  }
  const std::string valid = BuildServiceTokenFile("TOKEN", 50000);
  std::string token;
  TDateTime expiry = 0;
  EXPECT_TRUE(ReadServiceTokenFile(valid, token, expiry));
  // After BREVANTO_SWITCH_MACHINE the same valid file can no longer be read, and the token is
  // cleared again.
  BREVANTO_SWITCH_MACHINE();
  EXPECT_FALSE(ReadServiceTokenFile(valid, token, expiry)) << "a file of another machine";
  EXPECT_TRUE(token.empty());
}

}  // namespace
}  // namespace brevanto
