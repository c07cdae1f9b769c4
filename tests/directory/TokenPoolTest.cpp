/*
 * Tests the central Google Drive token pool. GoogleDriveAccounts lists drive accounts with their
 * tokens, GoogleDriveAccountLinks ties customer logins to them, and the signed-in customer's
 * default link decides which tokens SyncCentralGoogleToken copies into the local token cache file.
 * The fixture seeds accounts, drive accounts and links that cover missing names, a non-object
 * entry, case differences, default flags and a dangling link. It also starts a test logger whose
 * file the tests search for expected lines.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "common/DateTime.h"
#include "common/Strings.h"
#include "directory/DirectoryTestSupport.h"
#include "directory/uFirebaseAccountStore.h"
#include "directory/uFirebaseGoogleTokenStore.h"
#include "directory/uFirebaseServiceAuth.h"
#include "directory/uGoogleTokenSync.h"
#include "drive/uGoogleAuth.h"
#include "foundation/uLogger.h"
#include "support/LogSupport.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using testing::ReadTextFile;

constexpr double kExpiry = 45430.5;  // 2024-05-17 12:00

class TokenPool : public testing::TDirectoryTest {
 protected:
  TokenPool() {
    FCloud.WriteNode("Lisanslar", R"({
      "ali_veli": {"KullaniciAdi": "ali.veli", "Email": "ali@firma.com", "Sifre": "1"},
      "ozel": {"Email": "ozel@firma.com", "Sifre": "2", "OAuthClientID": "ozel-id"},
      "linksiz": {"Email": "linksiz@firma.com", "Sifre": "3"},
      "kayip": {"Email": "kayip@firma.com", "Sifre": "4"}})");
    FCloud.WriteNode("GoogleDriveAccounts", R"({
      "g1": {"DisplayName": "Zeta Drive", "GoogleDriveEmail": "zeta@gmail.com",
             "AccessToken": "at-1", "RefreshToken": "rt-1", "ExpiresAt": 45430.5,
             "UpdatedAt": "2024-05-01 10:00:00"},
      "g2": {"GoogleDriveEmail": "alfa@gmail.com", "AccessToken": "at-2", "RefreshToken": "rt-2",
             "ExpiresAt": "2024-05-17 12:00:00", "UpdatedAt": "2024-05-02 10:00:00"},
      "g3": {"DisplayName": "Bos", "AccessToken": " ", "RefreshToken": ""},
      "not-an-object": "x"})");
    FCloud.WriteNode("GoogleDriveAccountLinks", R"({
      "l1": {"AccountLoginName": "ali.veli", "GoogleAccountID": "g1", "UpdatedAt": "eski"},
      "l2": {"AccountLoginName": "ali@firma.com", "GoogleAccountID": "G2"},
      "l3": {"AccountLoginName": "ozel@firma.com", "GoogleAccountID": "g1", "IsDefault": "Evet"},
      "l4": {"AccountLoginName": "ozel", "GoogleAccountID": "g2", "IsDefault": "yes"},
      "l5": {"AccountLoginName": "kayip@firma.com", "GoogleAccountID": "silindi"}})");
    testing::InitTestLogger(FDir.Path());
  }
  // Shuts down the logger that each test starts, so the next test's logger begins fresh.
  ~TokenPool() override { ShutdownLogger(); }

  std::filesystem::path Cache() const { return FConfig->GetGoogleTokenCachePath(); }
  // Reads the cache back through TGoogleAuth, so the file must be in the format that class loads;
  // the client values given to it are not what is under test.
  TTokenData CachedTokens() const {
    TGoogleAuth auth("id", "secret", 8080, false);
    auth.LoadTokens(Cache());
    return auth.TokenData();
  }
  void SignIn(const std::string& login, const std::string& password) {
    // Stores the login and password as the saved sign-in, with an empty display name.
    SaveSavedSignIn({login, password, ""}, Ctx());
  }
};

TEST_F(TokenPool, DriveAccountsAreSortedByDisplayNameAndSkipNonObjects) {
  std::vector<TGoogleDriveAuthorizedAccount> pool;
  std::string error;
  ASSERT_TRUE(ListGoogleDriveAccounts(pool, error, Ctx())) << error;
  ASSERT_EQ(pool.size(), 3u);
  // Sorting is by display name, and a missing DisplayName falls back to the drive e-mail; the
  // non-object entry is skipped, which leaves three accounts.
  EXPECT_EQ(pool[0].GoogleAccountID, "g2");
  EXPECT_EQ(pool[0].DisplayName, "alfa@gmail.com");  // "DisplayName" missing
  EXPECT_EQ(pool[1].DisplayName, "Bos");
  // HasToken is false here, where the access token is blank and the refresh token is empty.
  EXPECT_FALSE(pool[1].HasToken);
  EXPECT_EQ(pool[2].DisplayName, "Zeta Drive");
  EXPECT_TRUE(pool[2].HasToken);
  EXPECT_EQ(pool[2].UpdatedAtText, "2024-05-01 10:00:00");
}

TEST_F(TokenPool, TwoLinksWithoutDefaultTakeTheFirstDisplayNameAndMatchByEmail) {
  std::vector<TGoogleDriveAccountLink> links;
  std::string error;
  // One link names the login name and one names the e-mail, and both belong to the account; they
  // are ordered by the linked drive account's display name, alfa before Zeta.
  ASSERT_TRUE(ListAccountLinks("ali.veli", links, error, Ctx())) << error;
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].LinkID, "l2");  // its AccountLoginName is the e-mail
  EXPECT_EQ(links[0].GoogleDisplayName, "alfa@gmail.com");
  // UpdatedAtText comes from the drive account, not from the link, so l1's own value is not used.
  EXPECT_EQ(links[0].UpdatedAtText, "2024-05-02 10:00:00");
  EXPECT_EQ(links[1].LinkID, "l1");
  EXPECT_EQ(links[1].GoogleDriveEmail, "zeta@gmail.com");
  EXPECT_EQ(links[1].UpdatedAtText, "2024-05-01 10:00:00");

  TTokenData tokens;
  TGoogleDriveAccountLink link;
  // The e-mail is matched regardless of case, and with no default flag the first link, l2, is
  // chosen; its ExpiresAt, stored as date text, reads as the same TDateTime a number would give.
  ASSERT_TRUE(GetDefaultAccountToken("ALI@firma.com", tokens, link, error, Ctx())) << error;
  EXPECT_EQ(link.GoogleAccountID, "G2");
  EXPECT_EQ(tokens.AccessToken, "at-2");
  EXPECT_EQ(tokens.RefreshToken, "rt-2");
  EXPECT_DOUBLE_EQ(tokens.ExpiresAt, EncodeDateTime(2024, 5, 17, 12, 0, 0));
}

TEST_F(TokenPool, TheDefaultFlagWinsOverTheName) {
  std::vector<TGoogleDriveAccountLink> links;
  std::string error;
  // One link names the e-mail and one names the account key ozel, and both belong to the account;
  // the link flagged Evet comes first even though Zeta sorts after alfa.
  ASSERT_TRUE(ListAccountLinks("ozel@firma.com", links, error, Ctx())) << error;
  ASSERT_EQ(links.size(), 2u);
  EXPECT_TRUE(links[0].IsDefault);  // "Evet"
  EXPECT_EQ(links[0].GoogleAccountID, "g1");
  EXPECT_FALSE(links[1].IsDefault);  // "yes" is not a yes here
  TTokenData tokens;
  TGoogleDriveAccountLink link;
  ASSERT_TRUE(GetDefaultAccountToken("ozel", tokens, link, error, Ctx())) << error;
  EXPECT_EQ(link.LinkID, "l3");
  EXPECT_EQ(link.GoogleDisplayName, "Zeta Drive");
  // The numeric ExpiresAt is returned as stored.
  EXPECT_DOUBLE_EQ(tokens.ExpiresAt, kExpiry);
}

TEST_F(TokenPool, SyncWritesTheLocalCache) {
  SignIn("ali.veli", "1");
  std::string error;
  // The sync resolves the saved login to its default link, writes that link's tokens to the cache
  // and logs an INFO line.
  ASSERT_TRUE(SyncCentralGoogleToken(error, Ctx())) << error;
  const TTokenData cached = CachedTokens();
  EXPECT_EQ(cached.AccessToken, "at-2");
  EXPECT_EQ(cached.RefreshToken, "rt-2");
  // The expiry is compared to within one second after its round trip through the cache file.
  EXPECT_NEAR(cached.ExpiresAt, EncodeDateTime(2024, 5, 17, 12, 0, 0), 1.0 / 86400);
  EXPECT_NE(ReadTextFile(FDir / "log.txt")
                .find("[INFO ] Merkezi Google token yerel onbellege yazildi: ali.veli -> "),
            std::string::npos);
}

TEST_F(TokenPool, ACustomerWithoutLinksLosesTheLocalCache) {
  testing::WriteTextFile(Cache(), "eski");
  SignIn("linksiz@firma.com", "3");
  std::string error;
  // A customer with no link still syncs successfully, but the existing cache is deleted and a
  // warning is logged.
  ASSERT_TRUE(SyncCentralGoogleToken(error, Ctx())) << error;
  EXPECT_FALSE(std::filesystem::exists(Cache()));
  EXPECT_NE(ReadTextFile(FDir / "log.txt")
                .find("[WARN ] Aktif hesap icin varsayilan merkezi Google token bulunamadi: "
                      "linksiz@firma.com"),
            std::string::npos);
}

TEST_F(TokenPool, ALinkToAMissingDriveAccountFailsTheSync) {
  testing::WriteTextFile(Cache(), "eski");
  SignIn("kayip@firma.com", "4");
  std::string error;
  // A link to a missing drive account fails with the not-found text and leaves the existing cache
  // file in place.
  EXPECT_FALSE(SyncCentralGoogleToken(error, Ctx()));
  EXPECT_EQ(error, "Google Drive hesabi bulunamadi.");
  EXPECT_TRUE(std::filesystem::exists(Cache())) << "a failed sync leaves the cache alone";
}

TEST_F(TokenPool, SyncNeedsASavedSignIn) {
  std::string error;
  // Without a saved sign-in the sync fails with the shared no-sign-in text.
  EXPECT_FALSE(SyncCentralGoogleToken(error, Ctx()));
  EXPECT_EQ(error, std::string(kNoSavedSignInText));
}

TEST_F(TokenPool, SignInCopiesTheTokens) {
  // Signing in copies the default link's tokens into the cache; here that is g1, through the link
  // flagged Evet.
  const TAccountAuthResult r = SignInAndRemember("ozel@firma.com", "2", Ctx());
  ASSERT_TRUE(r.Success) << r.MessageText;
  EXPECT_EQ(CachedTokens().AccessToken, "at-1");
}

TEST_F(TokenPool, PoolAndLinksAreCachedFor120Seconds) {
  std::vector<TGoogleDriveAccountLink> links;
  std::string error;
  FCloud.ClearJournal();
  ASSERT_TRUE(ListAccountLinks("ali.veli", links, error, Ctx()));
  FClock.Advance(119s);
  // The pool and the link list are each fetched once and then shared by lookups for different
  // logins for 120 s.
  ASSERT_TRUE(ListAccountLinks("ozel", links, error, Ctx()));
  EXPECT_EQ(CountDirectoryRequests("GET", "GoogleDriveAccounts"), 1);
  EXPECT_EQ(CountDirectoryRequests("GET", "GoogleDriveAccountLinks"), 1);
  // At 120 s after the first fetch both lists have expired and are read again.
  FClock.Advance(1s);
  ASSERT_TRUE(ListAccountLinks("ozel", links, error, Ctx()));
  EXPECT_EQ(CountDirectoryRequests("GET", "GoogleDriveAccounts"), 2);
  EXPECT_EQ(CountDirectoryRequests("GET", "GoogleDriveAccountLinks"), 2);

  // An empty link node is kept too.
  FCloud.WriteNode("GoogleDriveAccountLinks", "null");
  // NewContext drops the cached lists so that the null node is read; the second call gets its
  // empty result from the cache.
  NewContext();
  FCloud.ClearJournal();
  ASSERT_TRUE(ListAccountLinks("ali.veli", links, error, Ctx()));
  EXPECT_TRUE(links.empty());
  ASSERT_TRUE(ListAccountLinks("ali.veli", links, error, Ctx()));
  EXPECT_EQ(CountDirectoryRequests("GET", "GoogleDriveAccountLinks"), 1);
}

TEST_F(TokenPool, FailureTexts) {
  std::vector<TGoogleDriveAccountLink> links;
  std::vector<TGoogleDriveAuthorizedAccount> pool;
  TGoogleDriveAuthorizedAccount account;
  TTokenData tokens;
  std::string error;
  // Blank ids are refused before any request is made.
  EXPECT_FALSE(ListAccountLinks(" ", links, error, Ctx()));
  EXPECT_EQ(error, "Musteri hesap baglanti listesi icin kullanici adi bos.");
  EXPECT_FALSE(ReadGoogleDriveAccountToken("  ", account, tokens, error, Ctx()));
  EXPECT_EQ(error, "Google Drive hesap kimligi bos.");
  // A node that exists but is not an object gives a different text from one that is missing.
  EXPECT_FALSE(ReadGoogleDriveAccountToken("not-an-object", account, tokens, error, Ctx()));
  EXPECT_EQ(error, "Google Drive hesabi okunamadi.");
  EXPECT_FALSE(ReadGoogleDriveAccountToken("yok", account, tokens, error, Ctx()));
  EXPECT_EQ(error, "Google Drive hesabi bulunamadi.");

  FCloud.WriteNode("GoogleDriveAccountLinks", "\"metin\"");
  // A link node that holds a string cannot be read as a list.
  EXPECT_FALSE(ListAccountLinks("ali.veli", links, error, Ctx()));
  EXPECT_EQ(error, "Musteri Google baglanti listesi okunamadi.");
  FCloud.WriteNode("GoogleDriveAccounts", "17");
  NewContext();
  EXPECT_FALSE(ListGoogleDriveAccounts(pool, error, Ctx()));
  EXPECT_EQ(error, "Google Drive hesap havuzu okunamadi.");
  // The link node is still a string here, yet the pool's text is reported, so the pool is read
  // before the links.
  EXPECT_FALSE(ListAccountLinks("ali.veli", links, error, Ctx()));
  EXPECT_EQ(error, "Google Drive hesap havuzu okunamadi.");

  FCloud.Stop();
  NewContext();
  // With the cloud stopped, reads fail with their own prefixes, and none of these calls wrote to
  // the directory.
  EXPECT_FALSE(ListGoogleDriveAccounts(pool, error, Ctx()));
  EXPECT_TRUE(StartsText("Google Drive hesap havuzu okunurken hata: ", error)) << error;
  EXPECT_FALSE(ReadGoogleDriveAccountToken("g1", account, tokens, error, Ctx()));
  EXPECT_TRUE(StartsText("Google Drive hesabi okunurken hata: ", error)) << error;
  EXPECT_EQ(CountWrites(), 0);
}

TEST_F(TokenPool, ADriveAccountWithoutExpiryGivesZero) {
  FCloud.WriteNode("GoogleDriveAccounts/g4", R"({"AccessToken": "a", "RefreshToken": "r"})");
  TGoogleDriveAuthorizedAccount account;
  TTokenData tokens;
  std::string error;
  // A drive account without ExpiresAt reads with an expiry of zero, and its ID is filled in from
  // the node key.
  ASSERT_TRUE(ReadGoogleDriveAccountToken("g4", account, tokens, error, Ctx())) << error;
  EXPECT_EQ(tokens.ExpiresAt, 0);
  EXPECT_EQ(account.GoogleAccountID, "g4");
}

}  // namespace
}  // namespace brevanto
