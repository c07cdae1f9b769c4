// Customer X never reaches customer Y: look-alike logins, e-mails that are another customer's
// login, and logins with characters that change a URL, against the emulated directory.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/Strings.h"
#include "directory/DirectoryTestSupport.h"
#include "directory/uBackupPolicyStore.h"
#include "directory/uFirebaseAccountStore.h"
#include "directory/uFirebaseGoogleTokenStore.h"
#include "directory/uGoogleTokenSync.h"
#include "directory/uMailSettingsStore.h"
#include "drive/uGoogleAuth.h"
#include "foundation/uLogger.h"
#include "support/LogSupport.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;

// The look-alike customers. Each sits at a key that another one's login sanitizes to, or shares a
// text with another one in a different field; each has its own Drive account "g..." linked by the
// text in "AccountLoginName".
constexpr const char* kLookAlikeSeed = R"({"directory": {
  "Lisanslar": {
    "ali_veli": {"KullaniciAdi": "ali_veli", "Email": "alt@firma.com", "Sifre": "alt-sifre",
                 "Musteri": "Alt Cizgi Ltd", "BayiLoginName": "bayi.iki"},
    "-Nali": {"KullaniciAdi": "ali.veli", "Email": "nokta@firma.com", "Sifre": "nokta-sifre",
              "Musteri": "Nokta AS", "BayiLoginName": "bayi.bir"},
    "buyuk": {"KullaniciAdi": "ALI.VELI", "Sifre": "buyuk-sifre", "Musteri": "Buyuk Harf"},
    "eposta": {"KullaniciAdi": "veli@firma.com", "Sifre": "e-sifre", "Musteri": "E Giris"},
    "f": {"KullaniciAdi": "fatma", "Email": "veli@firma.com", "Sifre": "f-sifre",
          "Musteri": "Fatma"},
    "ne?": {"KullaniciAdi": "ne?", "Sifre": "q-sifre", "Musteri": "Soru", "BayiLoginName": "ne?"},
    "ne": {"KullaniciAdi": "ne", "Sifre": "n-sifre", "Musteri": "Ne"},
    "a_b": {"KullaniciAdi": "a_b", "Sifre": "ab-sifre", "Musteri": "A Alt B"},
    "k2": {"KullaniciAdi": "a/b", "Sifre": "slash-sifre", "Musteri": "A Bolu B"},
    "x_y": {"KullaniciAdi": "x_y", "Sifre": "xy-sifre", "Musteri": "X Alt Y"},
    "h": {"KullaniciAdi": "x#y", "Sifre": "h-sifre", "Musteri": "Diyez"},
    "yuzde%41": {"KullaniciAdi": "yuzde%41", "Sifre": "p-sifre", "Musteri": "Yuzde"},
    "yuzdeA": {"KullaniciAdi": "yuzdeA", "Sifre": "pa-sifre", "Musteri": "Yuzde A"},
    "gul": {"KullaniciAdi": "gul", "Email": "gul@firma.com", "Sifre": "g-sifre", "Musteri": "Gul"},
    "kayip": {"KullaniciAdi": "kayip", "Sifre": "k-sifre", "Musteri": "Kayip"}
  },
  "GoogleDriveAccounts": {
    "gD": {"DisplayName": "D", "AccessToken": "at-gD", "RefreshToken": "rt-gD"},
    "gD2": {"DisplayName": "D2", "AccessToken": "at-gD2", "RefreshToken": "rt-gD2"},
    "gU": {"DisplayName": "U", "AccessToken": "at-gU", "RefreshToken": "rt-gU"},
    "gC": {"DisplayName": "C", "AccessToken": "at-gC", "RefreshToken": "rt-gC"},
    "gE": {"DisplayName": "E", "AccessToken": "at-gE", "RefreshToken": "rt-gE"},
    "gF": {"DisplayName": "F", "AccessToken": "at-gF", "RefreshToken": "rt-gF"},
    "gq?": {"DisplayName": "Q", "AccessToken": "at-gq?", "RefreshToken": "rt-gq?"},
    "gq": {"DisplayName": "Q bos", "AccessToken": "at-gq", "RefreshToken": "rt-gq"},
    "gN": {"DisplayName": "N", "AccessToken": "at-gN", "RefreshToken": "rt-gN"},
    "gAB": {"DisplayName": "AB", "AccessToken": "at-gAB", "RefreshToken": "rt-gAB"},
    "gS": {"DisplayName": "S", "AccessToken": "at-gS", "RefreshToken": "rt-gS"},
    "gH": {"DisplayName": "H", "AccessToken": "at-gH", "RefreshToken": "rt-gH"},
    "gP": {"DisplayName": "P", "AccessToken": "at-gP", "RefreshToken": "rt-gP"},
    "gG": {"DisplayName": "G", "AccessToken": "at-gG", "RefreshToken": "rt-gG"},
    "gK": {"DisplayName": "K", "AccessToken": "at-gK", "RefreshToken": "rt-gK"}
  },
  "GoogleDriveAccountLinks": {
    "lD": {"AccountLoginName": "ali.veli", "GoogleAccountID": "gD", "IsDefault": true},
    "lD2": {"AccountLoginName": "nokta@firma.com", "GoogleAccountID": "gD2"},
    "lU": {"AccountLoginName": "ali_veli", "GoogleAccountID": "gU", "IsDefault": true},
    "lC": {"AccountLoginName": "ALI.VELI", "GoogleAccountID": "gC"},
    "lE": {"AccountLoginName": "veli@firma.com", "GoogleAccountID": "gE"},
    "lF": {"AccountLoginName": "fatma", "GoogleAccountID": "gF"},
    "lQ": {"AccountLoginName": "ne?", "GoogleAccountID": "gq?"},
    "lN": {"AccountLoginName": "ne", "GoogleAccountID": "gN"},
    "lAB": {"AccountLoginName": "a_b", "GoogleAccountID": "gAB"},
    "lS": {"AccountLoginName": "a/b", "GoogleAccountID": "gS"},
    "lH": {"AccountLoginName": "x#y", "GoogleAccountID": "gH"},
    "lP": {"AccountLoginName": "yuzde%41", "GoogleAccountID": "gP"},
    "lG": {"AccountLoginName": "gul@firma.com", "GoogleAccountID": "gG"},
    "lK1": {"AccountLoginName": "kayip", "GoogleAccountID": "silindi", "IsDefault": true},
    "lK2": {"AccountLoginName": "kayip", "GoogleAccountID": "gK"}
  },
  "MailSettings": {"Bayiler": {
    "bayi_bir": {"Enabled": true, "Host": "smtp.bayi-bir.test", "FromAddress": "a@bayi-bir.test"},
    "bayi_iki": {"Enabled": true, "Host": "smtp.bayi-iki.test", "FromAddress": "a@bayi-iki.test"},
    "ne": {"Enabled": true, "Host": "smtp.ne.test", "FromAddress": "a@ne.test"},
    "ne?": {"Enabled": true, "Host": "smtp.soru.test", "FromAddress": "a@soru.test"}
  }}
}})";

struct TCustomer {
  std::string Login;
  std::string Password;
  std::string Node;  // its key below "Lisanslar"
  std::string Display;
  std::vector<std::string> Links;  // its own links, in ListAccountLinks order
  std::string Token;               // the access token its sync copies
  std::string LookAlikePassword;   // another customer's, refused for this login
};

const std::vector<TCustomer>& Customers() {
  static const std::vector<TCustomer> customers = {
      {"ali.veli", "nokta-sifre", "-Nali", "Nokta AS", {"lD", "lD2"}, "at-gD", "alt-sifre"},
      {"ali_veli", "alt-sifre", "ali_veli", "Alt Cizgi Ltd", {"lU"}, "at-gU", "nokta-sifre"},
      {"ALI.VELI", "buyuk-sifre", "buyuk", "Buyuk Harf", {"lC"}, "at-gC", "nokta-sifre"},
      {"veli@firma.com", "e-sifre", "eposta", "E Giris", {"lE"}, "at-gE", "f-sifre"},
      {"fatma", "f-sifre", "f", "Fatma", {"lF"}, "at-gF", "e-sifre"},
      {"ne?", "q-sifre", "ne?", "Soru", {"lQ"}, "at-gq?", "n-sifre"},
      {"ne", "n-sifre", "ne", "Ne", {"lN"}, "at-gN", "q-sifre"},
      {"a/b", "slash-sifre", "k2", "A Bolu B", {"lS"}, "at-gS", "ab-sifre"},
      {"a_b", "ab-sifre", "a_b", "A Alt B", {"lAB"}, "at-gAB", "slash-sifre"},
      {"x#y", "h-sifre", "h", "Diyez", {"lH"}, "at-gH", "xy-sifre"},
      {"yuzde%41", "p-sifre", "yuzde%41", "Yuzde", {"lP"}, "at-gP", "pa-sifre"},
  };
  return customers;
}

class CustomerIsolation : public testing::TDirectoryTest {
 protected:
  CustomerIsolation() {
    FCloud.LoadSeed(kLookAlikeSeed);
    // A log of its own for each case, also when all cases run in one process.
    testing::InitTestLogger(FDir.Path());
  }
  ~CustomerIsolation() override { ShutdownLogger(); }

  std::filesystem::path TokenCache() const { return FConfig->GetGoogleTokenCachePath(); }
  std::string CachedAccessToken() const {
    if (!std::filesystem::exists(TokenCache())) return "(yok)";
    TGoogleAuth auth("id", "secret", 8080, false);
    auth.LoadTokens(TokenCache());
    return auth.TokenData().AccessToken;
  }
  std::vector<std::string> LinkIds(const std::string& login) {
    std::vector<TGoogleDriveAccountLink> links;
    std::string error;
    EXPECT_TRUE(ListAccountLinks(login, links, error, Ctx())) << login << ": " << error;
    std::vector<std::string> ids;
    for (const auto& l : links) ids.push_back(l.LinkID);
    return ids;
  }
  void FailDirectory(const std::string& pathGlob) {
    devcloud::TFault fault;
    fault.FMethod = "GET";
    fault.FPath = pathGlob;
    fault.FStatus = 503;
    fault.FCount = 1000;
    FCloud.AddFault(fault);
  }
  // Raw request paths of the database since the journal was cleared.
  std::vector<std::string> RawDirectoryPaths(const std::string& method = {}) const {
    std::vector<std::string> paths;
    for (const auto& e : FCloud.Journal()) {
      if (e.FRawPath.rfind("/rtdb/", 0) != 0) continue;
      if (!method.empty() && e.FMethod != method) continue;
      paths.push_back(e.FRawPath);
    }
    return paths;
  }
};

TEST_F(CustomerIsolation, EachLoginReachesExactlyItsOwnAccount) {
  for (const auto& c : Customers()) {
    SCOPED_TRACE(c.Login);
    TAccountLocation location;
    std::string error;
    ASSERT_EQ(LocateManagedAccount(c.Login, location, error, Ctx()), TAccountLookup::Found)
        << error;
    EXPECT_EQ(location.Keys, std::vector<std::string>{c.Node});
    const TAccountAuthResult own = AuthenticateAccount(c.Login, c.Password, Ctx());
    EXPECT_TRUE(own.Success) << own.MessageText;
    EXPECT_EQ(own.DisplayName, c.Display);
    // The look-alike's password never opens this login, nor its account.
    const TAccountAuthResult other = AuthenticateAccount(c.Login, c.LookAlikePassword, Ctx());
    EXPECT_FALSE(other.Success);
    EXPECT_EQ(other.MessageText, "Hatali sifre.");
  }
  // In a new process too (nothing cached).
  NewContext();
  EXPECT_EQ(AuthenticateAccount("ali.veli", "alt-sifre", Ctx()).MessageText, "Hatali sifre.");
  EXPECT_TRUE(AuthenticateAccount("ali.veli", "nokta-sifre", Ctx()).Success);
}

TEST_F(CustomerIsolation, EachCustomerGetsOnlyItsOwnLinksAndTokens) {
  for (const auto& c : Customers()) {
    SCOPED_TRACE(c.Login);
    EXPECT_EQ(LinkIds(c.Login), c.Links);
    SaveSavedSignIn({c.Login, c.Password, ""}, Ctx());
    std::string error;
    ASSERT_TRUE(SyncCentralGoogleToken(error, Ctx())) << error;
    EXPECT_EQ(CachedAccessToken(), c.Token);
  }
  // A link naming the customer by e-mail or by node key is the customer's; letter case of a
  // link decides only between customers whose logins differ in case alone.
  EXPECT_EQ(LinkIds("nokta@firma.com"), (std::vector<std::string>{"lD", "lD2"}));
  EXPECT_EQ(LinkIds("-Nali"), (std::vector<std::string>{"lD", "lD2"}));
  EXPECT_EQ(LinkIds("gul"), std::vector<std::string>{"lG"});
}

TEST_F(CustomerIsolation, KeysNeverReachARequestPathUnencoded) {
  FCloud.ClearJournal();
  TFirebaseManagedAccount account;
  std::string error;
  // "?" alone: no node of that key, and never the node of all accounts through a direct read.
  EXPECT_FALSE(FindManagedAccount("?", account, error, Ctx()));
  EXPECT_EQ(error, "Hesap bulunamadi: ?");
  EXPECT_EQ(RawDirectoryPaths("GET"),
            (std::vector<std::string>{"/rtdb/Lisanslar/%3F.json", "/rtdb/Lisanslar.json"}));

  // A key the database cannot hold is not asked for; the list decides.
  FCloud.ClearJournal();
  EXPECT_FALSE(FindManagedAccount("ali\x01veli", account, error, Ctx()));
  EXPECT_TRUE(RawDirectoryPaths().empty()) << "the list is cached; nothing else is asked";

  // Every request of every look-alike's sign-in, sync, link list and write carries its keys
  // escaped: no "?", "#", "." (but ".json"), "$", "[", "]" or control character in the path.
  NewContext();
  FCloud.ClearJournal();
  for (const auto& c : Customers()) {
    ASSERT_TRUE(SignInAndRemember(c.Login, c.Password, Ctx()).Success) << c.Login;
    ASSERT_TRUE(
        PatchManagedAccountFields(c.Login, TJson{{"ServisDurumu", "Calisiyor"}}, error, Ctx()))
        << c.Login << ": " << error;
  }
  const auto paths = RawDirectoryPaths();
  ASSERT_FALSE(paths.empty());
  for (const auto& path : paths) {
    const std::string node = path.substr(0, path.size() - std::string(".json").size());
    EXPECT_TRUE(EndsText(".json", path)) << path;
    EXPECT_EQ(node.find_first_of("?#.$[]"), std::string::npos) << path;
    EXPECT_TRUE(std::none_of(path.begin(), path.end(), [](char ch) {
      return static_cast<unsigned char>(ch) < 0x20;
    })) << path;
  }
  const auto patches = RawDirectoryPaths("PATCH");
  EXPECT_NE(std::find(patches.begin(), patches.end(), "/rtdb/Lisanslar/ne%3F.json"), patches.end());
  EXPECT_NE(std::find(patches.begin(), patches.end(), "/rtdb/Lisanslar/yuzde%2541.json"),
            patches.end());
  const auto gets = RawDirectoryPaths("GET");
  EXPECT_NE(std::find(gets.begin(), gets.end(), "/rtdb/GoogleDriveAccounts/gq%3F.json"),
            gets.end());
  EXPECT_EQ(std::count(patches.begin(), patches.end(), "/rtdb/Lisanslar.json"), 0);
}

TEST_F(CustomerIsolation, WritesGoToExactlyTheResolvedNode) {
  std::string error;
  for (const auto& c : Customers()) {
    SCOPED_TRACE(c.Login);
    const std::string before = FCloud.ReadNode("Lisanslar");
    ASSERT_TRUE(PatchManagedAccountFields(c.Login, TJson{{"SonPlanGerceklestirmeSaati", c.Login}},
                                          error, Ctx()))
        << error;
    // Exactly one node changed, the customer's own, and only in the written member.
    nlohmann::json expected = nlohmann::json::parse(before);
    expected[c.Node]["SonPlanGerceklestirmeSaati"] = c.Login;
    EXPECT_EQ(nlohmann::json::parse(FCloud.ReadNode("Lisanslar")), expected);
  }
}

TEST_F(CustomerIsolation, AForgedSavedSignInObtainsNoTokens) {
  // A saved sign-in naming "ali_veli" with the password of "ali.veli": not a proof of either.
  SaveSavedSignIn({"ali_veli", "nokta-sifre", ""}, Ctx());
  TFirebaseManagedAccount account;
  std::string error;
  EXPECT_FALSE(GetSignedInAccount(account, error, Ctx()));
  EXPECT_EQ(error, kSavedSignInMismatchText);
  EXPECT_FALSE(SyncCentralGoogleToken(error, Ctx()));
  EXPECT_EQ(error, kSavedSignInMismatchText);
  EXPECT_FALSE(std::filesystem::exists(TokenCache()));
  // Nor does one whose login is the other customer's e-mail.
  SaveSavedSignIn({"veli@firma.com", "f-sifre", ""}, Ctx());
  EXPECT_FALSE(SyncCentralGoogleToken(error, Ctx()));
  EXPECT_FALSE(std::filesystem::exists(TokenCache()));
  SaveSavedSignIn({"veli@firma.com", "e-sifre", ""}, Ctx());
  EXPECT_TRUE(SyncCentralGoogleToken(error, Ctx())) << error;
  EXPECT_EQ(CachedAccessToken(), "at-gE");
}

TEST_F(CustomerIsolation, AnotherCustomersFailedSyncRemovesTheTokenCache) {
  ASSERT_TRUE(SignInAndRemember("ali.veli", "nokta-sifre", Ctx()).Success);
  ASSERT_EQ(CachedAccessToken(), "at-gD");
  FailDirectory("/rtdb/GoogleDriveAccountLinks.json");
  // The same customer again (in a new process): a failed sync keeps its own tokens.
  NewContext();
  ASSERT_TRUE(SignInAndRemember("ali.veli", "nokta-sifre", Ctx()).Success);
  EXPECT_EQ(CachedAccessToken(), "at-gD");
  // The same customer by e-mail: still its own tokens.
  ASSERT_TRUE(SignInAndRemember("nokta@firma.com", "nokta-sifre", Ctx()).Success);
  EXPECT_EQ(CachedAccessToken(), "at-gD");
  // Another customer: the sign-in stands, the other customer's tokens go.
  const TAccountAuthResult other = SignInAndRemember("ali_veli", "alt-sifre", Ctx());
  EXPECT_TRUE(other.Success) << other.MessageText;
  EXPECT_FALSE(std::filesystem::exists(TokenCache()));
  const std::string log = testing::ReadTextFile(FDir / "log.txt");
  EXPECT_NE(log.find("Onceki musterinin yerel Google token"), std::string::npos) << log;
}

TEST_F(CustomerIsolation, ADanglingLinkGivesWayToOneThatWorks) {
  // "kayip" has a default link to a Drive account that is gone and another one that is there.
  SaveSavedSignIn({"kayip", "k-sifre", ""}, Ctx());
  std::string error;
  ASSERT_TRUE(SyncCentralGoogleToken(error, Ctx())) << error;
  EXPECT_EQ(CachedAccessToken(), "at-gK");
  TTokenData tokens;
  TGoogleDriveAccountLink link;
  ASSERT_TRUE(GetDefaultAccountToken("kayip", tokens, link, error, Ctx())) << error;
  EXPECT_EQ(link.LinkID, "lK2");
  // With no working link left, the sync fails and keeps what the machine has.
  FCloud.WriteNode("GoogleDriveAccountLinks/lK2", "null");
  NewContext();
  EXPECT_FALSE(SyncCentralGoogleToken(error, Ctx()));
  EXPECT_EQ(error, "Google Drive hesabi bulunamadi.");
  EXPECT_EQ(CachedAccessToken(), "at-gK");
}

TEST_F(CustomerIsolation, AFailedLookupIsAFailureAllTheWayUp) {
  // "gul" is linked by e-mail only: without the accounts node nothing could tell that link is
  // hers, and "no links" would delete her tokens.
  SaveSavedSignIn({"gul", "g-sifre", ""}, Ctx());
  std::string error;
  ASSERT_TRUE(SyncCentralGoogleToken(error, Ctx())) << error;
  ASSERT_EQ(CachedAccessToken(), "at-gG");

  NewContext();
  FailDirectory("/rtdb/Lisanslar*");
  std::vector<TGoogleDriveAccountLink> links;
  EXPECT_FALSE(ListAccountLinks("gul", links, error, Ctx()));
  EXPECT_TRUE(StartsText("Hesap listesi okunurken hata: HTTP 503", error)) << error;
  EXPECT_TRUE(links.empty());
  TTokenData tokens;
  TGoogleDriveAccountLink link;
  EXPECT_FALSE(GetDefaultAccountToken("gul", tokens, link, error, Ctx()));
  EXPECT_FALSE(SyncCentralGoogleToken(error, Ctx()));
  EXPECT_TRUE(StartsText("Hesap listesi okunurken hata: HTTP 503", error)) << error;
  EXPECT_EQ(CachedAccessToken(), "at-gG");

  // Her own node readable, the list of all accounts not: whose the links are is unknown.
  FCloud.ClearFaults();
  NewContext();
  FailDirectory("/rtdb/Lisanslar.json");
  EXPECT_FALSE(ListAccountLinks("gul", links, error, Ctx()));
  EXPECT_TRUE(StartsText("Hesap listesi okunurken hata: HTTP 503", error)) << error;
  EXPECT_FALSE(SyncCentralGoogleToken(error, Ctx()));
  EXPECT_EQ(CachedAccessToken(), "at-gG");

  // The accounts readable but the links not: the same.
  FCloud.ClearFaults();
  NewContext();
  FailDirectory("/rtdb/GoogleDriveAccountLinks.json");
  EXPECT_FALSE(SyncCentralGoogleToken(error, Ctx()));
  EXPECT_EQ(CachedAccessToken(), "at-gG");
}

TEST_F(CustomerIsolation, CachesAreEmptiedWhenTheCustomerChanges) {
  SaveSavedSignIn({"ali.veli", "nokta-sifre", ""}, Ctx());
  EXPECT_EQ(GetEffectiveMailSettings(Ctx()).Host, "smtp.bayi-bir.test");
  // The next customer within the 120 seconds of the mail cache gets its own dealer's settings.
  SaveSavedSignIn({"ali_veli", "alt-sifre", ""}, Ctx());
  EXPECT_EQ(GetEffectiveMailSettings(Ctx()).Host, "smtp.bayi-iki.test");
  // A dealer key with "?" is its own node, not the one before the "?".
  SaveSavedSignIn({"ne?", "q-sifre", ""}, Ctx());
  EXPECT_EQ(GetEffectiveMailSettings(Ctx()).Host, "smtp.soru.test");

  // The other program signs in as another customer: this one sees it when its saved sign-in
  // cache runs out (60 s), long before the 120 s of its other caches.
  FCloud.ClearJournal();
  TDirectoryContext other(*FConfig);
  SaveSavedSignIn({"ali.veli", "nokta-sifre", ""}, other);
  FClock.Advance(61s);
  EXPECT_EQ(GetEffectiveMailSettings(Ctx()).Host, "smtp.bayi-bir.test");
  EXPECT_EQ(CountDirectoryRequests("GET", "Lisanslar"), 1) << "the account list is read again";
  // The same customer read again keeps the caches.
  FClock.Advance(61s);
  FCloud.ClearJournal();
  EXPECT_EQ(GetEffectiveMailSettings(Ctx()).Host, "smtp.bayi-bir.test");
  EXPECT_EQ(CountDirectoryRequests("GET", "MailSettings/Bayiler/bayi_bir"), 0);
}

}  // namespace
}  // namespace brevanto
