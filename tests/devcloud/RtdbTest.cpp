// Realtime Database REST over HTTP: reads, writes, PATCH merges, push IDs, deletes, the auth
// check and the service's refusals.

#include <array>

#include "devcloud/DevCloudFixture.h"

namespace brevanto::devcloud::testing {
namespace {

// Content type sent with every body-carrying request, both through Write and in the direct Send
// calls below.
constexpr const char* kJson = "application/json";

// Each test gets one identity user and keeps that user's ID token, so every URL built by Url
// passes the service's auth check.
class RtdbTest : public TDevCloudFixture {
 protected:
  // The base SetUp must run first so that FCloud exists before the user is added. The token can
  // only be issued once the user exists.
  void SetUp() override {
    TDevCloudFixture::SetUp();
    FCloud->AddIdentityUser("svc@brevanto.dev", "DevCloud-Pass15");
    FToken = FCloud->IssueIdToken("svc@brevanto.dev");
  }

  // Appends extra verbatim after the auth query, so extra must start with "&". For example,
  // Url("n", "&print=silent") gives "/rtdb/n.json?auth=<token>&print=silent". The path is not
  // escaped here, so callers pass escapes such as "%3F" themselves.
  std::string Url(const std::string& path, const std::string& extra = {}) const {
    return "/rtdb/" + path + ".json?auth=" + FToken + extra;
  }

  // Always sends the JSON content type, even for GET and DELETE with an empty body. This lets the
  // refusal tables reuse it for reads.
  TAnswer Write(const std::string& method, const std::string& path, const std::string& body,
                const std::string& extra = {}) {
    return Send(method, Url(path, extra), body, kJson);
  }

  // Returns only the body and ignores the status; a node that does not exist reads as "null".
  std::string Read(const std::string& path) { return Send("GET", Url(path)).FBody; }

  std::string FToken;
};

// An absent node is not an error: the status is 200, the body is the literal null, and the type
// carries the charset.
TEST_F(RtdbTest, MissingNodesReadAsNull) {
  const auto answer = Send("GET", Url("never/written"));
  EXPECT_EQ(answer.FStatus, 200);
  EXPECT_EQ(answer.FBody, "null");
  EXPECT_EQ(answer.Header("Content-Type"), "application/json; charset=utf-8");
}

// The rows run in order against shared state, so each row's expected read-back depends on what
// earlier rows left under "n".
TEST_F(RtdbTest, WritesEchoAndReadBackInTheServiceForm) {
  struct TCase {
    std::string FMethod;
    std::string FPath;
    std::string FBody;
    std::string FEcho;
    std::string FReadPath;
    std::string FAfter;
  };
  // Traced rows. The first PUT echoes "9" before "10" and 1.0 as 1. A PATCH member set to null
  // removes "a" yet is echoed as null. The key "b/d" merges into "b" and keeps "c". A PUT of null
  // at "n/b" drops "b". An empty object is stored and echoed as null.
  const std::vector<TCase> cases = {
      {"PUT", "n", R"({"10":"x","9":"y","a":1.0})", R"({"9":"y","10":"x","a":1})", "n",
       R"({"9":"y","10":"x","a":1})"},
      {"PATCH", "n", R"({"a":null,"b":{"c":2}})", R"({"a":null,"b":{"c":2}})", "n",
       R"({"9":"y","10":"x","b":{"c":2}})"},
      {"PATCH", "n", R"({"b/d":3,"e":4})", R"({"b/d":3,"e":4})", "n",
       R"({"9":"y","10":"x","b":{"c":2,"d":3},"e":4})"},
      {"PUT", "list", R"(["a","b"])", R"(["a","b"])", "list", R"(["a","b"])"},
      {"PUT", "n/b", "null", "null", "n", R"({"9":"y","10":"x","e":4})"},
      {"PUT", "empty", "{}", "null", "empty", "null"},
      {"DELETE", "n", "", "null", "n", "null"},
  };
  for (const auto& c : cases) {
    const auto answer = Write(c.FMethod, c.FPath, c.FBody);
    // Each message names the method and body so a failing row can be told apart.
    EXPECT_EQ(answer.FStatus, 200) << c.FMethod << " " << c.FBody << ": " << answer.FBody;
    EXPECT_EQ(answer.FBody, c.FEcho) << c.FMethod << " " << c.FBody;
    EXPECT_EQ(Read(c.FReadPath), c.FAfter) << "after " << c.FMethod << " " << c.FBody;
  }
}

TEST_F(RtdbTest, PostAddsChildrenUnderOrderedPushIds) {
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    // Builds {"n":0}, {"n":1} and {"n":2} under the same parent.
    const auto answer = Write("POST", "log", R"({"n":)" + std::to_string(i) + "}");
    ASSERT_EQ(answer.FStatus, 200);
    const auto body = answer.Json();
    ASSERT_TRUE(body.contains("name"));
    names.push_back(body["name"]);
    EXPECT_EQ(names.back().size(), 20U);
  }
  // Later names compare greater, so sorting children by key gives push order.
  EXPECT_LT(names[0], names[1]);
  EXPECT_LT(names[1], names[2]);
  const auto stored = nlohmann::json::parse(Read("log"));
  // The stored child lives under exactly the name the POST returned.
  EXPECT_EQ(stored[names[2]]["n"], 2);
}

TEST_F(RtdbTest, AuthIsCheckedAgainstIssuedIdTokens) {
  // WriteNode goes through the fixture, not HTTP, so the seed needs no token.
  FCloud->WriteNode("secret", R"({"v":1})");
  const std::string forged =
      "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.eyJzdWIiOiJ4In0.";  // well formed, never issued
  struct TCase {
    std::string FQuery;
    int FStatus;
    std::string FBody;
  };
  // A well formed token that was never issued gets the same text as no token at all, while a
  // string that is not a token gets the parse error.
  const std::vector<TCase> cases = {
      {"", 401, "{\n  \"error\" : \"Permission denied\"\n}\n"},
      {"?auth=" + forged, 401, "{\n  \"error\" : \"Permission denied\"\n}\n"},
      {"?auth=not-a-token", 401, "{\n  \"error\" : \"Could not parse auth token.\"\n}\n"},
      {"?auth=" + FToken, 200, R"({"v":1})"},
  };
  for (const auto& c : cases) {
    const auto answer = Send("GET", "/rtdb/secret.json" + c.FQuery);
    EXPECT_EQ(answer.FStatus, c.FStatus) << c.FQuery;
    EXPECT_EQ(answer.FBody, c.FBody) << c.FQuery;
  }
  // An unauthenticated write is refused, and the next line shows the node is unchanged.
  EXPECT_EQ(Send("PUT", "/rtdb/secret.json", "1", kJson).FStatus, 401);
  EXPECT_EQ(FCloud->ReadNode("secret"), R"({"v":1})");

  // Moving the clock 3601 seconds past issue makes the same token read as expired.
  FCloud->AdvanceClock(std::chrono::seconds(3601));
  const auto expired = Send("GET", "/rtdb/secret.json?auth=" + FToken);
  EXPECT_EQ(expired.FStatus, 401);
  EXPECT_EQ(expired.Json()["error"], "Auth token is expired");
}

TEST_F(RtdbTest, RefusedRequestsCarryTheServiceTexts) {
  FCloud->WriteNode("Lisanslar", R"({"a":{"Email":"a@x"},"b":{"Email":"b@x"}})");
  struct TCase {
    std::string FMethod;
    std::string FPath;
    std::string FBody;
    std::string FExtra;
    std::string FError;
  };
  // The orderBy and equalTo values are JSON string literals, quotes included, passed through Enc.
  // A query on an unindexed child, equalTo without orderBy, and shallow mixed with orderBy are
  // each refused with their own text.
  const std::vector<TCase> cases = {
      {"PUT", "x", "{bad json", "", "Invalid data; couldn't parse JSON object, array, or value."},
      {"PUT", "x", R"({"a.b":1})", "",
       "Invalid data; couldn't parse key beginning at 1:2. Key value can't be empty or contain $ "
       "# [ ] / or ."},
      {"GET", "a.b/c", "", "", "Invalid path: Invalid token in path"},
      {"GET", "Lisanslar", "", "&orderBy=" + Enc("\"Email\"") + "&equalTo=" + Enc("\"a@x\""),
       "Index not defined, add \".indexOn\": \"Email\", for path \"/Lisanslar\", to the rules"},
      {"GET", "Lisanslar", "", "&equalTo=" + Enc("\"a@x\""),
       "orderBy must be defined when other query parameters are defined"},
      {"GET", "Lisanslar", "", "&shallow=true&orderBy=" + Enc("\"$key\""),
       "Mixing 'shallow' and querying parameters is not supported"},
  };
  for (const auto& c : cases) {
    const auto answer = Write(c.FMethod, c.FPath, c.FBody, c.FExtra);
    EXPECT_EQ(answer.FStatus, 400) << c.FMethod << " " << c.FPath << c.FExtra;
    // value("error", "") yields an empty string when the body has no error member, so such a body
    // fails the comparison instead of throwing.
    EXPECT_EQ(answer.Json().value("error", ""), c.FError) << c.FMethod << " " << c.FPath;
  }
  // After the index is added, the query that was refused above succeeds and returns only the
  // matching child.
  FCloud->AddDirectoryIndex("Lisanslar", "Email");
  const auto indexed =
      Send("GET", Url("Lisanslar", "&orderBy=" + Enc("\"Email\"") + "&equalTo=" + Enc("\"b@x\"")));
  EXPECT_EQ(indexed.FStatus, 200);
  EXPECT_EQ(indexed.FBody, R"({"b":{"Email":"b@x"}})");
}

TEST_F(RtdbTest, EscapedKeysAreDecodedOnceAndJournaledAsSent) {
  FCloud->WriteNode("Lisanslar", R"({"ne":{"Email":"ne@x"}})");
  // Cleared so that journal[0] is the PUT below.
  FCloud->ClearJournal();
  // "?" escaped is part of the key, not the start of the query.
  EXPECT_EQ(Write("PUT", "Lisanslar/ne%3F", R"({"Email":"soru@x"})").FStatus, 200);
  // "ne" is untouched, so the escaped "?" did not cut the path short.
  EXPECT_EQ(FCloud->ReadNode("Lisanslar/ne"), R"({"Email":"ne@x"})");
  EXPECT_EQ(Read("Lisanslar/ne%3F"), R"({"Email":"soru@x"})");
  // An escaped character the database refuses in a key is refused after decoding.
  for (const std::string key : {"a%2Eb", "a%01b", "a%23b", "a%5Bb"}) {
    const auto answer = Write("GET", "Lisanslar/" + key, "");
    EXPECT_EQ(answer.FStatus, 400) << key;
    EXPECT_EQ(answer.Json().value("error", ""), "Invalid path: Invalid token in path") << key;
  }
  const auto journal = FCloud->Journal();
  ASSERT_GE(journal.size(), 2U);
  // The journal keeps the raw path, the path decoded once, and the query as separate fields.
  EXPECT_EQ(journal[0].FRawPath, "/rtdb/Lisanslar/ne%3F.json");
  EXPECT_EQ(journal[0].FPath, "/rtdb/Lisanslar/ne?.json");
  EXPECT_EQ(journal[0].FQuery, "auth=" + FToken);
}

TEST_F(RtdbTest, PrintShallowAndMethodOverride) {
  FCloud->WriteNode("p", R"({"a":{"deep":1},"b":2})");
  // print=silent gives 204 with no body, yet the write still lands, as the shallow read of "c"
  // shows.
  const auto silent = Write("PUT", "p/c", "3", "&print=silent");
  EXPECT_EQ(silent.FStatus, 204);
  EXPECT_TRUE(silent.FBody.empty());
  // shallow replaces each child's value with true, even the object under "a".
  EXPECT_EQ(Send("GET", Url("p", "&shallow=true")).FBody, R"({"a":true,"b":true,"c":true})");
  EXPECT_EQ(Send("GET", Url("p/b", "&print=pretty")).FBody, "2");
  // Pretty printing leaves a scalar alone and indents an object by two spaces with " : ".
  EXPECT_EQ(Send("GET", Url("p/a", "&print=pretty")).FBody, "{\n  \"deep\" : 1\n}");
  // With the override header the POST acts as a PATCH: "d" is merged in and "b" stays.
  const auto overridden =
      Send("POST", Url("p"), R"({"d":4})", kJson, {{"X-HTTP-Method-Override", "PATCH"}});
  EXPECT_EQ(overridden.FStatus, 200);
  EXPECT_EQ(Read("p/d"), "4");
  EXPECT_EQ(Read("p/b"), "2");
}

TEST_F(RtdbTest, ConditionalWritesWithEtags) {
  FCloud->WriteNode("c", "1");
  // The ETag is asked for with X-Firebase-ETag on the read.
  const auto read = Send("GET", Url("c"), {}, {}, {{"X-Firebase-ETag", "true"}});
  const std::string etag = read.Header("ETag");
  ASSERT_FALSE(etag.empty());
  // A mismatched if-match gets 412, and the body carries the current value "1" rather than
  // writing.
  const auto stale = Send("PUT", Url("c"), "2", kJson, {{"if-match", "stale"}});
  EXPECT_EQ(stale.FStatus, 412);
  EXPECT_EQ(stale.FBody, "1");
  EXPECT_EQ(Send("PUT", Url("c"), "2", kJson, {{"if-match", etag}}).FStatus, 200);
  EXPECT_EQ(Read("c"), "2");
}

class RtdbOpenRulesTest : public RtdbTest {
 protected:
  // The base Configure runs first; only the rule mode is then changed.
  void Configure(TDevCloudOptions& options) override {
    RtdbTest::Configure(options);
    options.FDirectoryRules = TDirectoryRules::Open;
  }
};

TEST_F(RtdbOpenRulesTest, OpenRulesNeedNoTokenButStillRefuseGarbage) {
  EXPECT_EQ(Send("PUT", "/rtdb/o.json", "5", kJson).FStatus, 200);
  EXPECT_EQ(Send("GET", "/rtdb/o.json").FBody, "5");
  // Open rules drop the need for a token, but a token that cannot be parsed is still refused.
  EXPECT_EQ(Send("GET", "/rtdb/o.json?auth=garbage").FStatus, 401);
}

}  // namespace
}  // namespace brevanto::devcloud::testing
