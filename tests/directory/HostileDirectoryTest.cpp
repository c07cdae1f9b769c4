/*
 * Runs the account, policy and mail lookups against the emulator when its nodes hold values of the
 * wrong type, odd keys, or very deep or very large trees. Other tests inject answers that are not
 * JSON or are error statuses. Each test checks the error text or the skipped entry, then asserts
 * through CountWrites that no non-GET request reached the database. NewContext between steps drops
 * cached data, so the next lookup reads the directory again.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/Strings.h"
#include "directory/DirectoryTestSupport.h"
#include "directory/uBackupPolicyStore.h"
#include "directory/uFirebaseAccountStore.h"
#include "directory/uFirebaseServiceStatus.h"
#include "directory/uMailSettingsStore.h"

namespace brevanto {
namespace {

// Directory data of the wrong shape: the lookups fail with their texts or skip what they cannot
// use, and nothing is ever written.
class HostileDirectory : public testing::TDirectoryTest {
 protected:
  // The next answer for the node is this body, whatever the database holds.
  void Answer(const std::string& node, const std::string& body, int status = 200, int count = 1) {
    // The emulator returns this status and body for the next count GETs of exactly this node path
    // instead of the stored data.
    devcloud::TFault fault;
    fault.FMethod = "GET";
    fault.FPath = "/rtdb/" + node + ".json";
    fault.FStatus = status;
    fault.FBody = body;
    fault.FCount = count;
    FCloud.AddFault(fault);
  }
  std::string Find(const std::string& login) {
    TFirebaseManagedAccount a;
    std::string error;
    // Turns the result into one string, "found:" plus the node path or else the lookup's own error
    // text, so each expectation is a single comparison.
    return FindManagedAccount(login, a, error, Ctx()) ? "found:" + a.NodePath : error;
  }
};

// The values stored under Lisanslar in turn are scalars, an array, an object whose children are
// not objects, and a record whose Email and Sifre are not strings. None may yield an account for
// "ali", and the patch must refuse without writing.
TEST_F(HostileDirectory, AccountNodesOfTheWrongKind) {
  const std::array<const char*, 6> nodes = {
      "\"metin\"",
      "42",
      "true",
      "[1, \"x\", null, [2, 3]]",
      R"({"a": "x", "b": 5, "c": [true, false], "d": {"e": null}})",
      R"({"k": {"Email": {"x": 1}, "Sifre": ["1"]}})",
  };
  for (const char* node : nodes) {
    FCloud.WriteNode("Lisanslar", node);
    // A new context per value, so no earlier read is served from the cache.
    NewContext();
    EXPECT_EQ(Find("ali"), "Hesap bulunamadi: ali") << node;
    std::string error;
    EXPECT_FALSE(PatchManagedAccountFields("ali", TJson{{"x", 1}}, error, Ctx())) << node;
    EXPECT_EQ(error, "Servis hesabi Firebase'de bulunamadi: ali") << node;
  }
  EXPECT_EQ(CountWrites(), 0);
}

TEST_F(HostileDirectory, AnswersThatAreNotJson) {
  FCloud.ClearJournal();
  // Both the direct read of the child node and the read of the whole list get truncated JSON, so
  // Find ends with the parse error and not with "not found".
  Answer("Lisanslar/ali", "{\"Email\": \"a", 200);
  Answer("Lisanslar", "{\"Email\": \"a", 200);
  EXPECT_EQ(Find("ali"), "Firebase hesap verisi okunamadi.");
  // A non-200 answer puts both the status and the body into the error text.
  Answer("Lisanslar", "<html>proxy</html>", 502);
  std::vector<TFirebaseManagedAccount> list;
  std::string error;
  EXPECT_FALSE(ListManagedAccounts(list, error, Ctx()));
  EXPECT_EQ(error, "Hesap listesi okunurken hata: HTTP 502: <html>proxy</html>");
  // Nesting past the parser's limit is not JSON for us.
  std::string deep;
  // 300 nested objects go past the parser's depth limit; unlike the 502, this answer is refused as
  // unreadable data, not as an HTTP error.
  for (int i = 0; i < 300; ++i) deep += "{\"a\":";
  deep += "1" + std::string(300, '}');
  Answer("Lisanslar", deep);
  EXPECT_FALSE(ListManagedAccounts(list, error, Ctx()));
  EXPECT_EQ(error, "Firebase hesap verisi okunamadi.");
  EXPECT_EQ(CountWrites(), 0);
}

TEST_F(HostileDirectory, OddKeysAreSkippedAndNeverWrittenTo) {
  // The database cannot hold such keys; a broken proxy or another server could send them.
  Answer("Lisanslar",
         R"({"a.b": {"Email": "ali", "Sifre": "1"}, "c/d": {"Email": "ali", "Sifre": "1"},
             "": {"Email": "ali", "Sifre": "1"}, "ok": {"Email": "veli", "Sifre": "2"}})",
         200, 2);
  // The answer is served twice, once for this listing and once for the patch lookup below. Only
  // "ok" is kept, because keys that contain "." or "/", or are empty, cannot name a node.
  std::vector<TFirebaseManagedAccount> list;
  std::string error;
  ASSERT_TRUE(ListManagedAccounts(list, error, Ctx())) << error;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].NodePath, "ok");
  NewContext();
  // Three entries carry Email "ali" but have unusable keys, so the patch finds no account and
  // writes nothing.
  EXPECT_FALSE(PatchManagedAccountFields("ali", TJson{{"x", 1}}, error, Ctx()));
  EXPECT_EQ(error, "Servis hesabi Firebase'de bulunamadi: ali");
  EXPECT_EQ(CountWrites(), 0);
}

// Account fields stored on the Lisanslar node itself are ignored; accounts are looked for only
// below it.
TEST_F(HostileDirectory, TheRootNodeItselfIsNeverAnAccount) {
  FCloud.WriteNode("Lisanslar", R"({"Email": "kok", "Sifre": "1"})");
  EXPECT_EQ(Find("kok"), "Hesap bulunamadi: kok");
  std::string error;
  EXPECT_FALSE(PatchManagedAccountFields("kok", TJson{{"x", 1}}, error, Ctx()));
  EXPECT_EQ(CountWrites(), 0);
}

TEST_F(HostileDirectory, DeepAndHugeNodes) {
  // As deep as the database allows, the record at the bottom is found.
  std::string deep = R"({"Email": "derin", "Sifre": "1"})";
  std::string path = "Lisanslar";
  // 28 wrapping levels put the record under k27/k26/.../k0; Find returns the full path, so only
  // its start is checked.
  for (int i = 0; i < 28; ++i) deep = "{\"k" + std::to_string(i) + "\":" + deep + "}";
  FCloud.WriteNode("Lisanslar", deep);
  EXPECT_TRUE(StartsText("found:k27/k26/", Find("derin"))) << Find("derin");

  // Many accounts in one node.
  std::string many = "{";
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) many += ",";
    many += "\"u" + std::to_string(i) + "\":{\"Email\":\"u" + std::to_string(i) +
            "@x\",\"Sifre\":\"s\",\"Musteri\":\"" + std::string(40, 'm') + "\"}";
  }
  many += "}";
  FCloud.WriteNode("Lisanslar", many);
  NewContext();
  EXPECT_EQ(Find("u19999@x"), "found:u19999");

  // An answer past the size limit is refused, not read into memory.
  TDirectoryOptions options;
  // 64 KiB is far smaller than the 20000-account node above, so the listing must stop with an
  // error that names the 65536-byte limit.
  options.FMaxResponseBytes = 64 * 1024;
  NewContext(options);
  std::vector<TFirebaseManagedAccount> list;
  std::string error;
  EXPECT_FALSE(ListManagedAccounts(list, error, Ctx()));
  EXPECT_TRUE(StartsText("Hesap listesi okunurken hata: ", error)) << error;
  EXPECT_NE(error.find("65536 bayt sinirini asti"), std::string::npos) << error;
  EXPECT_EQ(CountWrites(), 0);
}

// The child "ali" holds a string, not an account, so the direct read by key fails and the lookup
// scans the list, where LoginName matches in record x.
TEST_F(HostileDirectory, DirectReadsOfTheWrongKindFallBackToTheList) {
  FCloud.WriteNode("Lisanslar", R"({"ali": "metin", "x": {"LoginName": "ali", "Sifre": "1"}})");
  EXPECT_EQ(Find("ali"), "found:x");
  // An injected array for the direct read has the same effect as the stored string.
  Answer("Lisanslar/ali", "[1,2]");
  NewContext();
  EXPECT_EQ(Find("ali"), "found:x");
  Answer("Lisanslar/ali", "{\"error\": \"Permission denied\"}", 401);
  NewContext();
  EXPECT_EQ(Find("ali"), "found:x") << "the list is tried after a failed direct read";
  EXPECT_EQ(CountWrites(), 0);
}

TEST_F(HostileDirectory, PoliciesAndMailSettingsOfTheWrongShape) {
  // An include list of the wrong shape still loads, as a policy with no usable masks. Compare an
  // empty TBackupPolicy, which allows every file.
  FCloud.WriteNode("YedeklemePolitikalari/p", R"({"DahilListesi": {"a": {"b": "*.x"}}})");
  TBackupPolicy p;
  std::string error;
  ASSERT_TRUE(LoadBackupPolicy("p", p, error, Ctx())) << error;
  EXPECT_TRUE(p.IncludePatterns.empty());
  EXPECT_FALSE(PolicyAllowsFile(p, "a.x")) << "an include list of no masks lets nothing through";
  Answer("YedeklemePolitikalari/q", "not json");
  EXPECT_FALSE(LoadBackupPolicy("q", p, error, Ctx()));
  EXPECT_EQ(error, "Yedekleme politikasi verisi okunamadi: q");
  // A 401 answer fails the load with the HTTP text instead of giving a policy without rules, which
  // would let every file through.
  Answer("YedeklemePolitikalari/r", R"({"error" : "Permission denied"})", 401);
  EXPECT_FALSE(LoadBackupPolicy("r", p, error, Ctx()));
  EXPECT_EQ(error, "Yedekleme politikasi okunurken hata: HTTP 401: Permission denied")
      << "an error answer is not a policy without rules";

  // An array for the admin node cannot be used, so the built-in values from config.ini are
  // returned.
  Answer("MailSettings/Admin", "[\"Enabled\", true]");
  EXPECT_EQ(GetEffectiveMailSettings(Ctx()).Host, "mail.brevanto.test");
  EXPECT_EQ(CountWrites(), 0);
}

}  // namespace
}  // namespace brevanto
