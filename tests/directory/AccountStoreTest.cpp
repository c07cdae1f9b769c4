/*
 * Exercises account lookup under "Lisanslar". A login is first read directly at its sanitized key;
 * failing that, the whole list is read and matched by login or e-mail, with records nested under
 * "Musteriler" included. The same lookup drives sign-in messages, PATCH writes, the list cache and
 * run-scope caching. Each test seeds kAccounts afresh, and Ctx() holds the caches that NewContext
 * discards. The journal counts requests, so each check clears it first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/Strings.h"
#include "directory/DirectoryTestSupport.h"
#include "directory/uFirebaseAccountStore.h"
#include "directory/uFirebaseServiceAuth.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;

// The records name the same data with different members ("KullaniciAdi", "eposta", "SIFRE",
// "Parola", "LoginName"), and the tests expect each to be read. One record sits under "Bayi
// A/Musteriler", and one key is non-ASCII.
constexpr const char* kAccounts = R"({
  "ali_veli": {"KullaniciAdi": "ali.veli", "Email": "ali@firma.com", "SIFRE": "Gizli-1",
               "Musteri": "Ali Veli Ltd", "KotaMB": "100"},
  "zeynep": {"eposta": "zeynep@firma.com", "Parola": "z-2", "Unvan": "Zeynep AS"},
  "Bayi A": {"Ad": "bayi", "Musteriler": {"m1": {"LoginName": "mehmet", "Password": "m-3",
                                                 "BayiLoginName": "bayi.a"}}},
  "\u00f6mer": {"Email": "omer@firma.com", "Sifre": "o-4"}
})";

class AccountStore : public testing::TDirectoryTest {
 protected:
  AccountStore() { FCloud.WriteNode("Lisanslar", kAccounts); }
};

TEST_F(AccountStore, FoundDirectlyByTheSanitizedKeyOrThroughTheList) {
  TFirebaseManagedAccount a;
  std::string error;
  FCloud.ClearJournal();
  // "ali.veli" is read directly at "ali_veli", and the list is not read.
  ASSERT_TRUE(FindManagedAccount("ali.veli", a, error, Ctx())) << error;
  EXPECT_EQ(CountDirectoryRequests("GET", "Lisanslar/ali_veli"), 1);
  EXPECT_EQ(CountDirectoryRequests("GET", "Lisanslar"), 0);
  EXPECT_EQ(a.NodePath, "Lisanslar/ali_veli");
  EXPECT_EQ(a.NodeName, "ali_veli");
  EXPECT_EQ(a.LoginName, "ali.veli");
  EXPECT_EQ(a.Password, "Gizli-1");  // the member is named SIFRE
  EXPECT_EQ(a.DisplayName, "Ali Veli Ltd");
  EXPECT_EQ(a.StorageQuotaMB, 100);

  FCloud.ClearJournal();
  // Surrounding spaces and upper case still match the e-mail, but only through the list. The path
  // found that way lacks the "Lisanslar/" prefix, which NormalizeAccountNodePath adds back.
  ASSERT_TRUE(FindManagedAccount("  ALI@firma.com ", a, error, Ctx())) << error;
  EXPECT_EQ(CountDirectoryRequests("GET", "Lisanslar"), 1);
  EXPECT_EQ(a.NodePath, "ali_veli");
  EXPECT_EQ(a.LoginName, "ali.veli");

  ASSERT_TRUE(FindManagedAccount("mehmet", a, error, Ctx())) << error;
  EXPECT_EQ(a.NodePath, "Bayi A/Musteriler/m1");
  EXPECT_EQ(a.BayiLoginName, "bayi.a");
  EXPECT_EQ(NormalizeAccountNodePath(a.NodePath), "Lisanslar/Bayi A/Musteriler/m1");

  // A key with a non-ASCII letter is read directly through the encoded URL.
  FCloud.ClearJournal();
  ASSERT_TRUE(FindManagedAccount("\xC3\xB6mer", a, error, Ctx())) << error;
  EXPECT_EQ(CountDirectoryRequests("GET", "Lisanslar/\xC3\xB6mer"), 1);
  EXPECT_EQ(a.Email, "omer@firma.com");
}

TEST_F(AccountStore, NotFoundAndEmptyInput) {
  TFirebaseManagedAccount a;
  std::string error;
  EXPECT_FALSE(FindManagedAccount("yok", a, error, Ctx()));
  EXPECT_EQ(error, "Hesap bulunamadi: yok");
  FCloud.ClearJournal();
  // A blank login fails with its own text before any request is made.
  EXPECT_FALSE(FindManagedAccount("  ", a, error, Ctx()));
  EXPECT_EQ(error, "Kullanici adi bos.");
  EXPECT_TRUE(FCloud.Journal().empty());
}

TEST_F(AccountStore, EveryLookupFailsWhenTheNodeIsEmpty) {
  // The lookups fail as not found, yet listing an empty directory succeeds with no entries.
  FCloud.WriteNode("Lisanslar", "null");
  for (const char* input : {"ali.veli", "ali@firma.com", "mehmet"}) {
    TFirebaseManagedAccount a;
    std::string error;
    EXPECT_FALSE(FindManagedAccount(input, a, error, Ctx()));
    EXPECT_EQ(error, std::string("Hesap bulunamadi: ") + input);
  }
  std::vector<TFirebaseManagedAccount> list;
  std::string error;
  EXPECT_TRUE(ListManagedAccounts(list, error, Ctx()));
  EXPECT_TRUE(list.empty());
}

struct TSignInCase {
  const char* User;
  const char* Password;
  bool Success;
  const char* Message;
  const char* DisplayName;
};

// The e-mail match ignores case, but the password match is exact, even for a trailing space.
// "mehmet" has no name member, so the login is used as the display name. The trimmed login is
// returned even on failure.
constexpr std::array<TSignInCase, 10> kSignInCases = {{
    {"ali.veli", "Gizli-1", true, "Giris basarili.", "Ali Veli Ltd"},
    {" ali@firma.com ", "Gizli-1", true, "Giris basarili.", "Ali Veli Ltd"},
    {"ZEYNEP@firma.com", "z-2", true, "Giris basarili.", "Zeynep AS"},
    {"mehmet", "m-3", true, "Giris basarili.", "mehmet"},
    {"ali.veli", "gizli-1", false, "Hatali sifre.", ""},
    {"ali.veli", "Gizli-1 ", false, "Hatali sifre.", ""},
    {"ali.veli", "", false, "Sifre zorunlu.", ""},
    {"   ", "x", false, "Kullanici adi/e-posta zorunlu.", ""},
    {"", "", false, "Kullanici adi/e-posta zorunlu.", ""},
    {"kimse", "x", false, "Hesap bulunamadi: kimse", ""},
}};

TEST_F(AccountStore, AuthenticateMessages) {
  for (const auto& c : kSignInCases) {
    const TAccountAuthResult r = AuthenticateAccount(c.User, c.Password, Ctx());
    EXPECT_EQ(r.Success, c.Success) << c.User << " / " << c.Password;
    EXPECT_EQ(r.MessageText, c.Message) << c.User << " / " << c.Password;
    EXPECT_EQ(r.DisplayName, c.DisplayName) << c.User;
    EXPECT_EQ(r.LoginName, Trim(c.User));
  }
}

TEST_F(AccountStore, BlankInputSendsNothing) {
  FCloud.ClearJournal();
  (void)AuthenticateAccount(" \t ", "x", Ctx());
  (void)AuthenticateAccount("ali", "", Ctx());
  EXPECT_TRUE(FCloud.Journal().empty());
}

TEST_F(AccountStore, ListIsCachedFor120SecondsOnlyWhenNotEmpty) {
  std::vector<TFirebaseManagedAccount> list;
  std::string error;
  FCloud.ClearJournal();
  ASSERT_TRUE(ListManagedAccounts(list, error, Ctx()));
  ASSERT_EQ(list.size(), 4u);
  // 119 s later the list is still cached, but at 120 s it is read again.
  FClock.Advance(119s);
  ASSERT_TRUE(ListManagedAccounts(list, error, Ctx()));
  EXPECT_EQ(CountDirectoryRequests("GET", "Lisanslar"), 1);
  FClock.Advance(1s);
  ASSERT_TRUE(ListManagedAccounts(list, error, Ctx()));
  EXPECT_EQ(CountDirectoryRequests("GET", "Lisanslar"), 2);

  FCloud.WriteNode("Lisanslar", "null");
  NewContext();
  FCloud.ClearJournal();
  // An empty list is not cached, so each of these two calls reads the directory.
  ASSERT_TRUE(ListManagedAccounts(list, error, Ctx()));
  ASSERT_TRUE(ListManagedAccounts(list, error, Ctx()));
  EXPECT_EQ(CountDirectoryRequests("GET", "Lisanslar"), 2);
}

TEST_F(AccountStore, PatchMergesIntoTheNestedNodeAndEmptiesTheListCache) {
  std::vector<TFirebaseManagedAccount> list;
  std::string error;
  ASSERT_TRUE(ListManagedAccounts(list, error, Ctx()));
  TJson fields = TJson::object();
  fields["ServisDurumu"] = "Calisiyor";
  FCloud.ClearJournal();
  // "MEHMET" resolves to the nested record with one PATCH, which leaves the record's other members
  // in place.
  ASSERT_TRUE(PatchManagedAccountFields("MEHMET", fields, error, Ctx())) << error;
  EXPECT_EQ(CountWrites(), 1);
  EXPECT_EQ(CountDirectoryRequests("PATCH", "Lisanslar/Bayi A/Musteriler/m1"), 1);
  const auto node = TJson::parse(FCloud.ReadNode("Lisanslar/Bayi A/Musteriler/m1"));
  EXPECT_EQ(node["ServisDurumu"], "Calisiyor");
  EXPECT_EQ(node["LoginName"], "mehmet");
  EXPECT_EQ(node["Password"], "m-3");
  EXPECT_EQ(node["BayiLoginName"], "bayi.a");
  FCloud.ClearJournal();
  ASSERT_TRUE(ListManagedAccounts(list, error, Ctx()));
  // The write emptied the list cache, so the list is read again.
  EXPECT_EQ(CountDirectoryRequests("GET", "Lisanslar"), 1) << "the cache was emptied";
}

// Inside a run scope the record is read once for the whole chain of steps; a write to it, a
// change of customer and the end of the scope make the next step read the directory again, and
// other threads never see what the scope holds.
TEST_F(AccountStore, ARunScopeReadsTheRecordOnceUntilItChanges) {
  TFirebaseManagedAccount a;
  std::string error;
  const auto reads = [this] { return CountDirectoryRequests("GET", "Lisanslar/ali_veli"); };
  FCloud.ClearJournal();
  ASSERT_TRUE(FindManagedAccount("ali.veli", a, error, Ctx())) << error;
  ASSERT_TRUE(FindManagedAccount("ali.veli", a, error, Ctx())) << error;
  // Without a scope, both lookups read the record.
  EXPECT_EQ(reads(), 2) << "without a scope every lookup reads the directory";

  {
    const TDirectoryRunScope scope(Ctx());
    FCloud.ClearJournal();
    ASSERT_TRUE(FindManagedAccount("ali.veli", a, error, Ctx())) << error;
    ASSERT_TRUE(FindManagedAccount("ali.veli", a, error, Ctx())) << error;
    // Inside the scope, two lookups cost one read.
    EXPECT_EQ(reads(), 1);

    // Another thread of the same context is not part of the run.
    std::thread other([&] {
      TFirebaseManagedAccount b;
      std::string otherError;
      EXPECT_TRUE(FindManagedAccount("ali.veli", b, otherError, Ctx())) << otherError;
    });
    other.join();
    // The other thread read the record itself and did not use the scope's copy.
    EXPECT_EQ(reads(), 2);

    // A write of direct members changes what the run holds as it changes the record; a deeper
    // one makes the run read the record again.
    TJson fields = TJson::object();
    fields["Musteri"] = "Ali Veli AS";
    // A null member removes "KotaMB" from the record and sets the held quota to 0 without another
    // read.
    fields["KotaMB"] = nullptr;
    ASSERT_TRUE(PatchManagedAccountFields("ali.veli", fields, error, Ctx())) << error;
    FCloud.ClearJournal();
    ASSERT_TRUE(FindManagedAccount("ali.veli", a, error, Ctx())) << error;
    EXPECT_EQ(reads(), 0);
    EXPECT_EQ(a.DisplayName, "Ali Veli AS");
    EXPECT_EQ(a.StorageQuotaMB, 0);
    EXPECT_EQ(TJson::parse(FCloud.ReadNode("Lisanslar/ali_veli")).contains("KotaMB"), false);
    TJson deep = TJson::object();
    // The key "Bilgi/Unvan" writes below a direct member, so the held record is dropped.
    deep["Bilgi/Unvan"] = "Ali Veli Holding AS";
    ASSERT_TRUE(PatchManagedAccountFields("ali.veli", deep, error, Ctx())) << error;
    FCloud.ClearJournal();
    ASSERT_TRUE(FindManagedAccount("ali.veli", a, error, Ctx())) << error;
    EXPECT_EQ(reads(), 1) << "a deeper write forgets the record";

    // Noting a different signed-in customer makes the next lookup read again.
    Ctx().NoteSignedInCustomer("zeynep");
    FCloud.ClearJournal();
    ASSERT_TRUE(FindManagedAccount("ali.veli", a, error, Ctx())) << error;
    EXPECT_EQ(reads(), 1) << "another customer signed in: nothing held serves them";
  }
  // After the scope, a change made directly in the database is seen on the next lookup.
  FCloud.WriteNode("Lisanslar/ali_veli/Musteri", R"("Ali Veli Holding")");
  FCloud.ClearJournal();
  ASSERT_TRUE(FindManagedAccount("ali.veli", a, error, Ctx())) << error;
  EXPECT_EQ(reads(), 1) << "the scope ended";
  EXPECT_EQ(a.DisplayName, "Ali Veli Holding");
}

TEST_F(AccountStore, PatchRefusals) {
  std::string error;
  const TJson fields = {{"x", "y"}};
  EXPECT_FALSE(PatchManagedAccountFields("  ", fields, error, Ctx()));
  // Refusals use their own texts, distinct from the lookup's, and no write is sent.
  EXPECT_EQ(error, "Servis hesabinin kullanici adi bulunamadi.");
  EXPECT_FALSE(PatchManagedAccountFields("kimse", fields, error, Ctx()));
  EXPECT_EQ(error, "Servis hesabi Firebase'de bulunamadi: kimse");
  EXPECT_EQ(CountWrites(), 0);
}

TEST_F(AccountStore, UnreachableDirectory) {
  std::string error;
  std::vector<TFirebaseManagedAccount> list;
  ASSERT_TRUE(ListManagedAccounts(list, error, Ctx()));  // signs in, token cached
  // The service token is reloaded from its file while the list cache is gone, so the stopped
  // server is the only source of failure.
  NewContext();  // the token comes back from the file, the list is gone
  FCloud.Stop();
  EXPECT_FALSE(ListManagedAccounts(list, error, Ctx()));
  EXPECT_TRUE(StartsText("Hesap listesi okunurken hata: HTTP istegi basarisiz", error)) << error;
  const TAccountAuthResult r = AuthenticateAccount("ali.veli", "Gizli-1", Ctx());
  EXPECT_FALSE(r.Success);
  EXPECT_TRUE(StartsText("Hesap listesi okunurken hata: ", r.MessageText)) << r.MessageText;

  // With the token cache cleared, the failure comes earlier, while connecting, and carries a
  // different prefix.
  TFirebaseServiceAuth::ClearCache(Ctx());
  const TAccountAuthResult r2 = AuthenticateAccount("ali.veli", "Gizli-1", Ctx());
  EXPECT_TRUE(StartsText("Firebase baglantisi kurulurken hata: ", r2.MessageText))
      << r2.MessageText;
}

}  // namespace
}  // namespace brevanto
