/*
 * Tests loading backup policies from the YedeklemePolitikalari node of the fake cloud. It covers
 * how a policy id becomes a node key, how include and exclude lists given as arrays or objects are
 * read, and how entries of the wrong JSON kind become text or are dropped. It also covers the
 * error texts, the 120-second cache of a single policy, and the policy assigned to the signed-in
 * account. Each test starts from the same seeded node and calls LoadBackupPolicy through Load;
 * PolicyAllowsFile then judges file names against the loaded masks.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "common/Strings.h"
#include "directory/DirectoryTestSupport.h"
#include "directory/uBackupPolicyStore.h"
#include "directory/uFirebaseAccountStore.h"
#include "directory/uFirebaseServiceAuth.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;

// Seeds one node with an entry for each reading rule; the last entry, Metin, is a string rather
// than an object, so it can only be read as a failure.
class PolicyStore : public testing::TDirectoryTest {
 protected:
  PolicyStore() {
    FCloud.WriteNode("YedeklemePolitikalari", R"({
      "Ofis_Politika_1": {"Ad": "Ofis", "Aciklama": "Belgeler",
                          "DahilListesi": ["*.docx", " *.xlsx ", ""],
                          "HaricListesi": {"a": "*.tmp", "b": "~*", "c": ""}},
      "Adsiz": {"DahilListesi": ["*.pdf"]},
      "Garip": {"Ad": 42, "DahilListesi": "*.docx", "HaricListesi": [7, true, {"x": "*.y"}]},
      "Sayilar": {"DahilListesi": [1, true, {"a": "*"}, ["*"]]},
      "Karisik": {"DahilListesi": ["*.docx", 5], "HaricListesi": [5, null, "~*"]},
      "Metin": "bir politika degil"
    })");
  }
  // Passes the fixture's current context, so a NewContext or a cleared auth cache earlier in a
  // test changes what later calls see.
  bool Load(const std::string& id, TBackupPolicy& p, std::string& error) {
    return LoadBackupPolicy(id, p, error, Ctx());
  }
};

TEST_F(PolicyStore, ReadsTheSanitizedKeyAndBothListForms) {
  TBackupPolicy p;
  std::string error;
  FCloud.ClearJournal();
  // The id with a dot and a space is looked up as Ofis_Politika_1, since both characters become
  // underscores, and the journal shows exactly one GET for that node.
  ASSERT_TRUE(Load("Ofis.Politika 1", p, error)) << error;
  EXPECT_EQ(CountDirectoryRequests("GET", "YedeklemePolitikalari/Ofis_Politika_1"), 1);
  EXPECT_EQ(p.PolicyId, "Ofis_Politika_1");
  EXPECT_EQ(p.Name, "Ofis");
  EXPECT_EQ(p.Description, "Belgeler");
  // " *.xlsx " comes back trimmed and the empty string is dropped; the exclude list, stored as an
  // object, is read from its values and its empty value is dropped too.
  EXPECT_EQ(p.IncludePatterns, (std::vector<std::string>{"*.docx", "*.xlsx"}));
  EXPECT_EQ(p.ExcludePatterns, (std::vector<std::string>{"*.tmp", "~*"}));
  // Exclude masks win over include masks: ~$rapor.docx matches *.docx but is refused by ~*, while
  // a .pdf matches no include mask at all.
  EXPECT_FALSE(PolicyAllowsFile(p, "D:\\Ofis\\gecici.tmp"));
  EXPECT_FALSE(PolicyAllowsFile(p, "D:\\Ofis\\~$rapor.docx"));
  EXPECT_TRUE(PolicyAllowsFile(p, "D:\\Ofis\\rapor.docx"));
  EXPECT_FALSE(PolicyAllowsFile(p, "D:\\Ofis\\rapor.pdf"));

  ASSERT_TRUE(Load("Adsiz", p, error));
  // With no Ad member the name falls back to the policy id.
  EXPECT_EQ(p.Name, "Adsiz");
  EXPECT_TRUE(p.Description.empty());
  EXPECT_TRUE(p.ExcludePatterns.empty());
}

TEST_F(PolicyStore, WrongKindsAreReadAsTextOrSkipped) {
  TBackupPolicy p;
  std::string error;
  ASSERT_TRUE(Load("Garip", p, error)) << error;
  // A number in Ad is read as its text; in the exclude list the number and the boolean become
  // text, while the object entry is skipped.
  EXPECT_EQ(p.Name, "42");
  EXPECT_TRUE(p.IncludePatterns.empty());
  EXPECT_EQ(p.ExcludePatterns, (std::vector<std::string>{"7", "true"}));
  // An include list given as a single text is no list of masks, and lets nothing through.
  EXPECT_TRUE(p.HasRules());
  EXPECT_FALSE(PolicyAllowsFile(p, "rapor.docx"));
  // A node that is not an object fails with the id in the message, and none of these loads writes
  // to the directory.
  EXPECT_FALSE(Load("Metin", p, error));
  EXPECT_EQ(error, "Yedekleme politikasi verisi okunamadi: Metin");
  EXPECT_EQ(CountWrites(), 0);
}

TEST_F(PolicyStore, IncludeEntriesThatAreNoStringsNeverWidenThePolicy) {
  TBackupPolicy p;
  std::string error;
  // Only entries that are no strings: no file passes, not even one named like their text.
  ASSERT_TRUE(Load("Sayilar", p, error)) << error;
  EXPECT_TRUE(p.IncludePatterns.empty());
  // IncludePatterns is empty yet HasRules is true, so the policy remembers that an include list
  // was present apart from the masks that survived.
  EXPECT_TRUE(p.HasRules());
  for (const char* name : {"rapor.docx", "1", "true", "a"}) {
    EXPECT_FALSE(PolicyAllowsFile(p, name)) << name;
  }
  // Next to a mask they add nothing; in the exclude list a number still leaves its name out.
  ASSERT_TRUE(Load("Karisik", p, error)) << error;
  EXPECT_EQ(p.IncludePatterns, std::vector<std::string>{"*.docx"});
  // In the exclude list the number becomes the text 5 and null is dropped, so a file named 5 is
  // refused; on the include side only *.docx counts.
  EXPECT_EQ(p.ExcludePatterns, (std::vector<std::string>{"5", "~*"}));
  EXPECT_TRUE(PolicyAllowsFile(p, "rapor.docx"));
  EXPECT_FALSE(PolicyAllowsFile(p, "5"));
  EXPECT_FALSE(PolicyAllowsFile(p, "~rapor.docx"));
  // A policy without an include list still lets everything through.
  ASSERT_TRUE(Load("Adsiz", p, error)) << error;
  TBackupPolicy none;
  EXPECT_FALSE(none.HasRules());
  EXPECT_TRUE(PolicyAllowsFile(none, "rapor.pdf"));
}

TEST_F(PolicyStore, Failures) {
  TBackupPolicy p;
  std::string error;
  // An id made only of whitespace is refused before any request is made.
  EXPECT_FALSE(Load(" \t", p, error));
  EXPECT_EQ(error, "Politika kimligi bos.");
  EXPECT_FALSE(Load("Yok.Boyle", p, error));
  EXPECT_EQ(error, "Yedekleme politikasi Firebase'de bulunamadi: Yok.Boyle");
  ASSERT_TRUE(Load("Adsiz", p, error));  // signs in and keeps the token
  // With the token still cached, a stopped cloud fails at the read; once ClearCache drops the
  // token, the same call fails earlier, at the connection step.
  FCloud.Stop();
  EXPECT_FALSE(Load("Ofis_Politika_1", p, error));
  EXPECT_TRUE(StartsText("Yedekleme politikasi okunurken hata: ", error)) << error;
  TFirebaseServiceAuth::ClearCache(Ctx());
  EXPECT_FALSE(Load("Ofis_Politika_1", p, error));
  EXPECT_TRUE(StartsText("Firebase baglantisi kurulurken hata: ", error)) << error;
}

TEST_F(PolicyStore, OnePolicyIsCachedFor120Seconds) {
  TBackupPolicy p;
  std::string error;
  FCloud.ClearJournal();
  ASSERT_TRUE(Load("Ofis.Politika 1", p, error));
  FClock.Advance(119s);
  // The lowercase id maps to the same key, and 119 s after the fetch it is still served from
  // memory without a request.
  ASSERT_TRUE(Load("ofis_politika_1", p, error));
  EXPECT_EQ(p.Name, "Ofis");
  EXPECT_EQ(CountDirectoryRequests("GET", "YedeklemePolitikalari/Ofis_Politika_1"), 1);
  ASSERT_TRUE(Load("Adsiz", p, error));  // another key replaces the cached one
  ASSERT_TRUE(Load("Ofis_Politika_1", p, error));
  EXPECT_EQ(CountDirectoryRequests("GET", "YedeklemePolitikalari/Ofis_Politika_1"), 2);
  // This is exactly 120 s after the second fetch, so the entry has expired and a third GET
  // follows; 119 s is served, 120 s is not.
  FClock.Advance(120s);
  ASSERT_TRUE(Load("Ofis_Politika_1", p, error));
  EXPECT_EQ(CountDirectoryRequests("GET", "YedeklemePolitikalari/Ofis_Politika_1"), 3);
  // Failures are not kept.
  EXPECT_FALSE(Load("Yok", p, error));
  EXPECT_FALSE(Load("Yok", p, error));
  EXPECT_EQ(CountDirectoryRequests("GET", "YedeklemePolitikalari/Yok"), 2);
}

TEST_F(PolicyStore, TheSignedInAccountsPolicy) {
  // The policy id stored on the account is trimmed and sanitized the same way; one account has no
  // id and one names a policy that does not exist.
  FCloud.WriteNode("Lisanslar", R"({
    "ofis": {"Email": "ofis@x", "Sifre": "1", "YedeklemePolitikaId": " Ofis.Politika 1 "},
    "serbest": {"Email": "serbest@x", "Sifre": "2"},
    "kayip": {"Email": "kayip@x", "Sifre": "3", "YedeklemePolitikaId": "Silinmis"}})");
  TBackupPolicy p;
  bool assigned = true;
  std::string error;
  // With no saved sign-in the call fails, reports no assignment and returns the shared
  // kNoSavedSignInText.
  EXPECT_FALSE(LoadAccountBackupPolicy(p, assigned, error, Ctx()));
  EXPECT_FALSE(assigned);
  EXPECT_EQ(error, std::string(kNoSavedSignInText));

  SaveSavedSignIn({"serbest@x", "2", ""}, Ctx());
  EXPECT_TRUE(LoadAccountBackupPolicy(p, assigned, error, Ctx())) << error;
  // An account without YedeklemePolitikaId succeeds with assigned false and a policy with no
  // rules, which lets every file through.
  EXPECT_FALSE(assigned);
  EXPECT_FALSE(p.HasRules());

  SaveSavedSignIn({"ofis@x", "1", ""}, Ctx());
  EXPECT_TRUE(LoadAccountBackupPolicy(p, assigned, error, Ctx())) << error;
  EXPECT_TRUE(assigned);
  EXPECT_EQ(p.PolicyId, "Ofis_Politika_1");

  SaveSavedSignIn({"kayip@x", "3", ""}, Ctx());
  // A missing policy still counts as assigned, so a caller can tell a broken assignment apart from
  // no assignment.
  EXPECT_FALSE(LoadAccountBackupPolicy(p, assigned, error, Ctx()));
  EXPECT_TRUE(assigned);
  EXPECT_EQ(error, "Yedekleme politikasi Firebase'de bulunamadi: Silinmis");
}

}  // namespace
}  // namespace brevanto
