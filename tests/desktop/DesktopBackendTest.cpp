// The real backend against the emulated directory and Drive: the storage figures and the
// saved sign-in check the main window relies on.
#include <gtest/gtest.h>

#include "desktop/DesktopBackend.h"
#include "directory/DirectoryTestSupport.h"
#include "directory/uFirebaseAccountStore.h"
#include "drive/uGoogleAuth.h"

namespace brevanto {
namespace {

// The Drive account the fixture creates. CacheTokens issues tokens for it, and its storage limit
// is the figure ReadDriveStorage must return.
constexpr const char* kDriveEmail = "yedek@example.com";

class DesktopBackend : public testing::TDirectoryTest {
 protected:
  DesktopBackend() {
    // Points the OAuth and Google API URLs at the emulated cloud and stores the emulator's default
    // client ID and secret under [Google]. The backend therefore talks only to the emulator.
    WriteConfig(testing::kDirectoryPassword,
                "GoogleOAuthURL=" + FCloud.OAuthUrl() + "\nGoogleApiURL=" + FCloud.GoogleApiUrl() +
                    "\n[Google]\nClientID=" + FCloud.DefaultClientId() +
                    "\nClientSecret=" + FCloud.DefaultClientSecret() + "\n");
    // Runs after WriteConfig, so the context it builds comes after the settings above are on disk.
    NewContext();
    // The single license record the sign-in tests use. Its user name and password are what
    // SaveSavedSignIn stores, and its customer field is the display name a valid check returns.
    FCloud.WriteNode("Lisanslar", R"({
      "ali_veli": {"KullaniciAdi": "ali.veli", "Sifre": "Gizli-1", "Musteri": "Ali Veli Ltd"}})");
    FCloud.CreateDriveUser(kDriveEmail);
    // 4 GiB is 4 × 1024³ = 4294967296 bytes. The LL suffix keeps the product in 64 bits, because
    // it overflows a 32-bit int.
    FCloud.SetStorageLimit(kDriveEmail, 4LL * 1024 * 1024 * 1024);
  }

  // The local token cache as a sign-in leaves it.
  void CacheTokens(bool withAccessToken) {
    const auto tokens = FCloud.IssueDriveTokens(kDriveEmail, FCloud.DefaultClientId());
    TGoogleAuthOptions options;
    options.FOAuthUrl = FCloud.OAuthUrl();
    TGoogleAuth auth(FCloud.DefaultClientId(), "", 0, false, options);
    // Without an access token, the cache holds only the refresh token with expiry 0. Otherwise the
    // access token expires 3500 seconds after the emulated clock's now.
    auth.SetTokenData({withAccessToken ? tokens.FAccessToken : std::string(), tokens.FRefreshToken,
                       withAccessToken ? IncSeconds(FClock.Now(), 3500) : TDateTime(0)});
    auth.SaveTokens(FConfig->GetGoogleTokenCachePath());
  }
};

// No token cache was ever written, so the result is NotConnected rather than an error.
TEST_F(DesktopBackend, StorageWithoutTokensIsNotConnected) {
  TDesktopBackend backend(Ctx());
  TAccountStorageInfo info;
  std::string error;
  EXPECT_EQ(backend.ReadDriveStorage(info, error), TStorageRead::NotConnected);
}

TEST_F(DesktopBackend, StorageIsReadWithAFullOrARefreshOnlyTokenCache) {
  SaveSavedSignIn({"ali.veli", "Gizli-1", ""}, Ctx());
  // Each pass overwrites the cache and builds a fresh backend, so the refresh-only pass cannot
  // reuse the first pass's access token.
  for (const bool withAccessToken : {true, false}) {
    CacheTokens(withAccessToken);
    TDesktopBackend backend(Ctx());
    TAccountStorageInfo info;
    std::string error;
    EXPECT_EQ(backend.ReadDriveStorage(info, error), TStorageRead::Ok)
        << "access token: " << withAccessToken << " " << error;
    EXPECT_EQ(info.LimitBytes, 4LL * 1024 * 1024 * 1024);
  }
}

TEST_F(DesktopBackend, SavedSignInCheckTellsRejectionFromAnUnreachableDirectory) {
  TDesktopBackend backend(Ctx());
  EXPECT_EQ(backend.VerifySavedSignIn().Check, TSignInCheck::NoSignIn);

  SaveSavedSignIn({"ali.veli", "Gizli-1", ""}, Ctx());
  TSignInStatus status = backend.VerifySavedSignIn();
  EXPECT_EQ(status.Check, TSignInCheck::Valid) << status.Message;
  EXPECT_EQ(status.DisplayName, "Ali Veli Ltd");

  // Stopping the cloud and starting a context without a cached account list leaves nothing to
  // check against. The result must be Unreachable, and the saved sign-in must survive.
  FCloud.Stop();
  NewContext();  // no cached account list
  TDesktopBackend offline(Ctx());
  status = offline.VerifySavedSignIn();
  EXPECT_EQ(status.Check, TSignInCheck::Unreachable);
  EXPECT_TRUE(HasSavedSignIn(Ctx()));
}

TEST_F(DesktopBackend, AChangedPasswordIsARejection) {
  SaveSavedSignIn({"ali.veli", "Gizli-1", ""}, Ctx());
  // Only the server-side password changes. The saved one no longer matches, which must read as a
  // rejection with the mismatch text, not as an unreachable directory.
  FCloud.WriteNode("Lisanslar/ali_veli/Sifre", R"("Yeni-2")");
  TDesktopBackend backend(Ctx());
  const TSignInStatus status = backend.VerifySavedSignIn();
  EXPECT_EQ(status.Check, TSignInCheck::Rejected);
  EXPECT_EQ(status.Message, kSavedSignInMismatchText);
}

}  // namespace
}  // namespace brevanto
