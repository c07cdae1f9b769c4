// TGoogleAuth against the emulated token endpoint: expiry, refresh, the cache file, and the
// interactive authorization.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "common/Files.h"
#include "drive/DriveTestSupport.h"
#include "foundation/uSecureString.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using testing::ReadTextFile;
using testing::TDriveTest;
using testing::WriteTextFile;

// Runs against the fixture's emulated cloud FCloud and its clock FClock. FAuth and FDrive share
// their tokens, and FTokens holds the tokens the emulator issued.
class GoogleAuthTest : public TDriveTest {
 protected:
  // Counts POSTs to the token endpoint since the last ClearJournal. This covers refreshes and code
  // exchanges alike.
  [[nodiscard]] size_t TokenRequests() const { return JournalOf("POST", "/oauth/token").size(); }

  // Answer of the token endpoint for the next refresh, as the test writes it.
  void NextTokenAnswer(int status, const std::string& body) {
    // Queues a Respond fault, so the next token POST gets exactly this status and body instead of
    // newly issued tokens.
    devcloud::TFault fault;
    fault.FKind = devcloud::TFaultKind::Respond;
    fault.FMethod = "POST";
    fault.FPath = "/oauth/token";
    fault.FStatus = status;
    fault.FBody = body;
    FCloud->AddFault(fault);
  }

  // The cache lives in the per-test folder FDir, so it is absent until a test saves it.
  [[nodiscard]] std::filesystem::path CachePath() const { return FDir.Path() / "syc.dat"; }
};

TEST_F(GoogleAuthTest, ExpiryMarginIsFiveMinutesToTheMillisecond) {
  struct TCase {
    std::chrono::milliseconds Ahead;
    bool Refreshes;
  };
  // Exactly five minutes left still counts as valid, while one millisecond less triggers a
  // refresh. A token expired an hour ago also refreshes.
  const std::array cases{
      TCase{5min, false},
      TCase{5min - 1ms, true},
      TCase{1h, false},
      TCase{-1h, true},
  };
  for (const TCase& c : cases) {
    FCloud->ClearJournal();
    // TDateTime counts days, so milliseconds are divided by 86,400,000. Five minutes, or 300,000
    // ms, comes to about 0.00347 days past now.
    const TDateTime expiresAt = FClock.Now() + static_cast<double>(c.Ahead.count()) / 86400000.0;
    FAuth->SetTokenData({FTokens.FAccessToken, FTokens.FRefreshToken, expiresAt});
    const std::string token = FAuth->GetValidToken();
    EXPECT_EQ(TokenRequests(), c.Refreshes ? 1u : 0u) << c.Ahead.count() << " ms ahead";
    EXPECT_FALSE(token.empty()) << c.Ahead.count() << " ms ahead";
    // A refresh must hand out a different access token, and a valid record must return the old one
    // unchanged.
    EXPECT_EQ(token == FTokens.FAccessToken, !c.Refreshes) << c.Ahead.count() << " ms ahead";
  }
  // A record without an expiry is always expiring.
  FCloud->ClearJournal();
  // An expiry of 0 means no expiry is recorded.
  FAuth->SetTokenData({FTokens.FAccessToken, FTokens.FRefreshToken, 0});
  EXPECT_FALSE(FAuth->GetValidToken().empty());
  EXPECT_EQ(TokenRequests(), 1u);
}

TEST_F(GoogleAuthTest, ExpiredTokenIsRefreshedBetweenDriveRequestsAndWrittenBack) {
  // The cache is saved first so that the test can later check the refresh wrote the new token back
  // into it.
  FAuth->SaveTokens(CachePath());
  std::vector<TDriveFileInfo> files;
  ASSERT_TRUE(FDrive->TryListFiles(FRoot, files));
  EXPECT_EQ(TokenRequests(), 0u) << "a token valid for an hour is used as it is";

  // An hour later the emulator no longer takes the old token, and ours knows it has expired.
  AdvanceTime(1h);
  // A raw client sending the old token proves the emulator now answers 401. The listing below
  // therefore succeeds only if the token was renewed first.
  THttpClient raw;
  THttpRequest probe;
  probe.Url = FCloud->GoogleApiUrl() + "/drive/v3/files?fields=files(id)";
  probe.Headers = {{"Authorization", "Bearer " + FTokens.FAccessToken}};
  ASSERT_EQ(raw.Send(probe).Status, 401);

  FCloud->ClearJournal();
  ASSERT_TRUE(FDrive->TryListFiles(FRoot, files));

  const auto journal = FCloud->Journal();
  // Only two requests: the refresh precedes the listing. The expiry is noticed from the clock, not
  // from a 401.
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].FMethod, "POST");
  EXPECT_EQ(journal[0].FPath, "/oauth/token");
  EXPECT_EQ(journal[0].FStatus, 200);
  EXPECT_EQ(journal[1].FPath, "/google/drive/v3/files");
  EXPECT_EQ(journal[1].FStatus, 200);
  const std::string newToken = FAuth->TokenData().AccessToken;
  EXPECT_NE(newToken, FTokens.FAccessToken);
  EXPECT_EQ(journal[1].Header("Authorization"), "Bearer " + newToken);
  // Google leaves the refresh token out of a refresh answer: the old one stays.
  EXPECT_EQ(FAuth->TokenData().RefreshToken, FTokens.FRefreshToken);
  EXPECT_EQ(LogLinesWith("INFO ", "Access token suresi doldu veya dolmak uzere").size(), 1u);
  EXPECT_EQ(LogLinesWith("INFO ", "Access token yenilendi, yeni expires=").size(), 1u);

  // The other program sees the new token in the cache file.
  auto other = MakeAuth();
  other->LoadTokens(CachePath());
  EXPECT_EQ(other->TokenData().AccessToken, newToken);
  EXPECT_EQ(other->TokenData().RefreshToken, FTokens.FRefreshToken);
}

TEST_F(GoogleAuthTest, BaseAddressesComeFromTheEndpointsSectionByDefault) {
  // The only test here that lets the objects find their addresses themselves: the process-wide
  // configuration is resolved once, from this test's folder.
  const auto configDir = FDir.Path() / "config";
  std::filesystem::create_directories(configDir);
  WriteTextFile(configDir / "config.ini", FCloud->ConfigIniText());
  // The variable stays set for the scope of the test, and the config.ini written here holds the
  // emulator's addresses.
  const testing::TScopedEnv config("BREVANTO_CONFIG_DIR", configDir.string());

  // Built without options, unlike MakeAuth, so the token endpoint and the API base have to come
  // from the configuration.
  TGoogleAuth auth(FCloud->DefaultClientId(), FCloud->DefaultClientSecret(), kAuthPort, false);
  auth.SetTokenData({FTokens.FAccessToken, FTokens.FRefreshToken, 0});  // refreshes first
  {
    TGoogleDrive drive(auth);
    EXPECT_EQ(drive.ApiUrl(), FCloud->GoogleApiUrl());
    std::vector<TDriveFileInfo> files;
    EXPECT_TRUE(drive.TryListFiles(FRoot, files));
  }
  const auto journal = FCloud->Journal();
  // One refresh and one listing, both answered 200, show that both addresses were resolved to the
  // emulator.
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].FPath, "/oauth/token");
  EXPECT_EQ(journal[0].FStatus, 200);
  EXPECT_EQ(journal[1].FPath, "/google/drive/v3/files");
  EXPECT_EQ(journal[1].FStatus, 200);
}

TEST_F(GoogleAuthTest, RefreshAnswersWithMissingOrOddFieldsKeepWhatTheyDoNotReplace) {
  // 1.0 / 1440 of a day is one minute.
  const TDateTime oldExpiry = FClock.Now() - 1.0 / 1440;  // expired a minute ago
  struct TCase {
    std::string_view Why;
    std::string Body;
    std::string RefreshToken;
    double ExpirySeconds;  // from now; negative: the old expiry stays
  };
  // A missing refresh_token keeps "R-old". A missing expires_in keeps the old expiry. A
  // non-numeric expires_in falls back to 3600 seconds. A numeric text such as "1800" is read as a
  // number.
  const std::array cases{
      TCase{"no refresh_token", R"({"access_token":"A1","expires_in":3599})", "R-old", 3599},
      TCase{"new refresh_token", R"({"access_token":"A2","expires_in":120,"refresh_token":"R2"})",
            "R2", 120},
      TCase{"no expires_in", R"({"access_token":"A3"})", "R-old", -1},
      TCase{"expires_in not a number", R"({"access_token":"A4","expires_in":"soon"})", "R-old",
            3600},
      TCase{"expires_in as text", R"({"access_token":"A5","expires_in":"1800"})", "R-old", 1800},
  };
  for (const TCase& c : cases) {
    // Each case starts from the same expired record, so it is independent of the case before it.
    FAuth->SetTokenData({"A-old", "R-old", oldExpiry});
    NextTokenAnswer(200, c.Body);
    const std::string token = FAuth->GetValidToken();
    const TTokenData& held = FAuth->TokenData();
    EXPECT_EQ(token, held.AccessToken) << c.Why;
    EXPECT_EQ(held.RefreshToken, c.RefreshToken) << c.Why;
    const TDateTime expected =
        c.ExpirySeconds < 0 ? oldExpiry
                            : IncSeconds(FClock.Now(), static_cast<long long>(c.ExpirySeconds));
    // A tolerance of 1e-8 days is under a millisecond.
    EXPECT_NEAR(held.ExpiresAt, expected, 1e-8) << c.Why;
  }
}

TEST_F(GoogleAuthTest, RefusedRefreshGivesNoTokenAndTellsTheUser) {
  auto auth = MakeAuth(/*interactive=*/true);
  // An expiry equal to now is already inside the five-minute margin, so the first use refreshes.
  auth->SetTokenData({FTokens.FAccessToken, FTokens.FRefreshToken, FClock.Now()});
  // After revocation, the emulator refuses this refresh token.
  FCloud->RevokeRefreshToken(FTokens.FRefreshToken);

  EXPECT_EQ(auth->GetValidToken(), "");
  EXPECT_EQ(TokenRequests(), 1u) << "no retry loop on invalid_grant";
  EXPECT_EQ(LogLinesWith("ERROR", "Refresh hata: ").size(), 1u);
  EXPECT_EQ(LogLinesWith("WARN ", "Refresh basarisiz, yeniden yetkilendirme gerekli").size(), 1u);
  EXPECT_EQ(Notices(), std::vector<std::string>{
                           "Token süresi doldu ve yenilenemedi. Yeniden yetkilendirme gerekli."});

  // Without a refresh token nothing is asked at all; without any token neither.
  FCloud->ClearJournal();
  // Neither a missing refresh token nor a blank one sends a request. The two calls log the warning
  // once between them, and the last notice differs from the refusal notice.
  auth->SetTokenData({"A", "", FClock.Now()});
  EXPECT_EQ(auth->GetValidToken(), "");
  auth->SetTokenData({"", "  ", 0});
  EXPECT_EQ(auth->GetValidToken(), "");
  EXPECT_EQ(TokenRequests(), 0u);
  EXPECT_EQ(LogLinesWith("WARN ", "Refresh token yok, yenileme yapilamaz").size(), 1u);
  EXPECT_EQ(Notices().back(), "Token yüklü değil. Önce Yetkilendir butonuna tıklayın.");
}

TEST_F(GoogleAuthTest, RecordWithOnlyARefreshTokenIsRefreshedNotSentEmpty) {
  // A cache whose access token is empty (but whose expiry still looks fine) is renewed before
  // any Drive request goes out with an empty bearer.
  const auto cache = FDir.Path() / "tokens.dat";
  auto writer = MakeAuth();
  // The expiry is 3000 seconds ahead, well past the margin. So only the blank access token can
  // cause the renewal.
  writer->SetTokenData({"", FTokens.FRefreshToken, IncSeconds(FClock.Now(), 3000)});
  writer->SaveTokens(cache);
  FAuth->LoadTokens(cache);
  FCloud->ClearJournal();

  std::vector<TDriveFileInfo> files;
  ASSERT_TRUE(FDrive->TryListFiles(FRoot, files));
  EXPECT_EQ(TokenRequests(), 1u);
  const auto listings = FCloud->Journal();
  ASSERT_EQ(listings.size(), 2u);
  EXPECT_EQ(listings[1].FStatus, 200);
  // The listing must not carry an empty bearer value.
  EXPECT_NE(listings[1].Header("Authorization"), "Bearer ");
  // The other program reads the renewed token from the cache.
  auto reader = MakeAuth();
  reader->LoadTokens(cache);
  EXPECT_EQ(reader->TokenData().AccessToken, FAuth->TokenData().AccessToken);
  EXPECT_FALSE(reader->TokenData().AccessToken.empty());
}

TEST_F(GoogleAuthTest, DriveRefusingTheTokenRenewsItOnceAndWritesTheCache) {
  const auto cache = FDir.Path() / "tokens.dat";
  FAuth->SaveTokens(cache);
  const std::string old = FAuth->TokenData().AccessToken;
  // The RejectToken fault makes the listing path answer 401, as listings[0] shows. The client must
  // renew and retry.
  devcloud::TFault reject;
  reject.FKind = devcloud::TFaultKind::RejectToken;
  reject.FPath = "/google/drive/v3/files";
  FCloud->AddFault(reject);
  FCloud->ClearJournal();

  std::vector<TDriveFileInfo> files;
  ASSERT_TRUE(FDrive->TryListFiles(FRoot, files));
  EXPECT_EQ(TokenRequests(), 1u);
  const auto listings = JournalOf("GET", "/google/drive/v3/files");
  ASSERT_EQ(listings.size(), 2u);
  EXPECT_EQ(listings[0].FStatus, 401);
  EXPECT_EQ(listings[1].FStatus, 200);
  const std::string renewed = FAuth->TokenData().AccessToken;
  EXPECT_NE(renewed, old);
  EXPECT_EQ(listings[1].Header("Authorization"), "Bearer " + renewed);
  auto reader = MakeAuth();
  reader->LoadTokens(cache);
  EXPECT_EQ(reader->TokenData().AccessToken, renewed);

  // Drive keeps refusing: exactly one renewal, then the failure stands (no loop, no waits).
  reject.FCount = 100;
  FCloud->AddFault(reject);
  FCloud->ClearJournal();
  ResetWaits();
  EXPECT_FALSE(FDrive->TryListFiles(FRoot, files));
  EXPECT_EQ(TokenRequests(), 1u);
  EXPECT_EQ(JournalOf("GET", "/google/drive/v3/files").size(), 2u);
  EXPECT_TRUE(Waits().empty());

  // A refresh token Drive's token endpoint refuses: one attempt, the 401 stands.
  FCloud->ClearFaults();
  FCloud->RevokeRefreshToken(FTokens.FRefreshToken);
  FCloud->ClearJournal();
  TDriveStorageQuota quota;
  reject.FPath = "/google/drive/v3/about";
  FCloud->AddFault(reject);
  EXPECT_FALSE(FDrive->GetStorageQuota(quota));
  EXPECT_EQ(TokenRequests(), 1u);
  EXPECT_EQ(JournalOf("GET", "/google/drive/v3/about").size(), 1u);
}

TEST_F(GoogleAuthTest, TransportFailureOfTheRefreshIsLoggedNotThrown) {
  auto auth = MakeAuth();
  // An expiry of 0 forces the refresh, and the dropped connection makes it fail.
  auth->SetTokenData({"A", "R", 0});
  devcloud::TFault fault;
  fault.FKind = devcloud::TFaultKind::DropConnection;
  fault.FPath = "/oauth/token";
  FCloud->AddFault(fault);
  EXPECT_EQ(auth->GetValidToken(), "");
  EXPECT_EQ(LogLinesWith("ERROR", "Refresh istisna | EHttpError").size(), 1u);
}

// The token cache and the held tokens need no server.
class GoogleAuthCacheTest : public TDriveTest {
 protected:
  // These tests run with FWithCloud off, and none of them sends a request.
  GoogleAuthCacheTest() { FWithCloud = false; }
  [[nodiscard]] std::filesystem::path CachePath() const { return FDir.Path() / "syc.dat"; }
};

TEST_F(GoogleAuthCacheTest, TryGetTokenDataNeedsANonBlankToken) {
  struct TCase {
    TTokenData Tokens;
    bool Has;
  };
  // A record counts as present if either token is non-blank. Tokens made only of whitespace do not
  // count, yet the copy is filled in every case.
  const std::array cases{TCase{{"A", "", 0}, true}, TCase{{"", "R", 0}, true},
                         TCase{{"  ", " \t", 1}, false}, TCase{{"", "", 0}, false}};
  for (const TCase& c : cases) {
    FAuth->SetTokenData(c.Tokens);
    TTokenData copy;
    EXPECT_EQ(FAuth->TryGetTokenData(copy), c.Has) << "'" << c.Tokens.AccessToken << "'";
    EXPECT_EQ(copy.AccessToken, c.Tokens.AccessToken);
    EXPECT_EQ(copy.RefreshToken, c.Tokens.RefreshToken);
  }
}

TEST_F(GoogleAuthCacheTest, CacheFileIsProtectedAndRoundTrips) {
  const TTokenData tokens{"ya29.access", "1//refresh", EncodeDateTime(2031, 3, 4, 5, 6, 7)};
  FAuth->SetTokenData(tokens);
  FAuth->SaveTokens(CachePath());

  const std::string stored = ReadTextFile(CachePath());
  // The stored text is the UTF-8 BOM plus a "dpapi:" prefix, and the plain access token must not
  // appear in it.
  ASSERT_TRUE(stored.starts_with(std::string(kUtf8Bom) + "dpapi:")) << stored;
  EXPECT_EQ(stored.find("ya29"), std::string::npos);
  // Unprotecting the text after the BOM gives CRLF-separated key=value lines, with the expiry
  // written year first.
  EXPECT_EQ(
      UnprotectString(stored.substr(kUtf8Bom.size())),
      "AccessToken=ya29.access\r\nRefreshToken=1//refresh\r\nExpiresAt=2031-03-04 05:06:07\r\n");

  auto other = MakeAuth();
  other->LoadTokens(CachePath());
  EXPECT_EQ(other->TokenData().AccessToken, tokens.AccessToken);
  EXPECT_EQ(other->TokenData().RefreshToken, tokens.RefreshToken);
  // A tolerance of 1e-9 days is about 86 microseconds.
  EXPECT_NEAR(other->TokenData().ExpiresAt, tokens.ExpiresAt, 1e-9);
}

TEST_F(GoogleAuthCacheTest, ClearCacheOfAnEarlierReleaseIsReadAndRewrittenProtected) {
  // A plain, unprotected cache whose dotted expiry is read day first. Loading it must also rewrite
  // the file protected.
  WriteTextFile(CachePath(),
                "AccessToken=old-a\r\nRefreshToken=old-r\r\nExpiresAt=01.02.2030 10:20:30\r\n");
  FAuth->LoadTokens(CachePath());
  EXPECT_EQ(FAuth->TokenData().AccessToken, "old-a");
  EXPECT_EQ(FAuth->TokenData().RefreshToken, "old-r");
  EXPECT_NEAR(FAuth->TokenData().ExpiresAt, EncodeDateTime(2030, 2, 1, 10, 20, 30), 1e-9);
  const std::string stored = ReadTextFile(CachePath());
  EXPECT_TRUE(stored.starts_with(std::string(kUtf8Bom) + "dpapi:")) << stored;
}

TEST_F(GoogleAuthCacheTest, DamagedOrForeignOrIncompleteCacheFiles) {
  // Protected on another machine: unreadable here.
  FAuth->SetTokenData({"foreign-a", "foreign-r", EncodeDateTime(2031, 1, 1)});
  FAuth->SaveTokens(FDir.Path() / "foreign.dat");
  // Reading as a different machine makes foreign.dat, saved just above, unreadable.
  BREVANTO_SWITCH_MACHINE();

  struct TCase {
    std::string_view Why;
    std::filesystem::path File;
    std::string Content;  // written unless empty
    std::string Access;
    bool Warns;
  };
  const std::array cases{
      TCase{"damaged protected text", FDir.Path() / "damaged.dat", "dpapi:AAAA", "", true},
      TCase{"other machine", FDir.Path() / "foreign.dat", "", "", true},
      TCase{"no expiry line", FDir.Path() / "noexpiry.dat", "AccessToken=a\r\nRefreshToken=r\r\n",
            "a", false},
      TCase{"empty file", FDir.Path() / "empty.dat", std::string(kUtf8Bom), "", false},
  };
  for (const TCase& c : cases) {
    // An empty Content leaves an existing file in place, which is how the foreign.dat case reads
    // the file saved above.
    if (!c.Content.empty()) WriteTextFile(c.File, c.Content);
    const size_t warnsBefore = LogLinesWith("WARN ", "Token dosyasi okunamadi veya bozuk").size();
    auto auth = MakeAuth();
    // A stale record is set first, so each case shows that LoadTokens replaces every field rather
    // than merging.
    auth->SetTokenData({"stale", "stale", 1});
    EXPECT_NO_THROW(auth->LoadTokens(c.File)) << c.Why;
    EXPECT_EQ(auth->TokenData().AccessToken, c.Access) << c.Why;
    // Without a readable expiry the token counts as expiring now: the first use refreshes.
    EXPECT_NEAR(auth->TokenData().ExpiresAt, FClock.Now(), 1e-9) << c.Why;
    // The log accumulates across cases, so only the warnings added by this load are counted.
    EXPECT_EQ(LogLinesWith("WARN ", "Token dosyasi okunamadi veya bozuk").size() - warnsBefore,
              c.Warns ? 1u : 0u)
        << c.Why;
  }

  // A missing file leaves everything empty and 0.
  auto auth = MakeAuth();
  auth->SetTokenData({"stale", "stale", 1});
  // Unlike an unreadable file, a missing one leaves the expiry at 0 rather than now.
  auth->LoadTokens(FDir.Path() / "missing.dat");
  EXPECT_EQ(auth->TokenData().AccessToken, "");
  EXPECT_EQ(auth->TokenData().ExpiresAt, 0);
}

// MakeInteractiveAuth records opened URLs and shown notices, sends token requests through
// FTransport, and reads the clipboard from the last opened URL. A test can therefore derive a
// valid code from that URL's challenge.
class AuthenticateTest : public GoogleAuthTest {
 protected:
  // The authorization flow with the browser and the user played by the test: the opened URL is
  // kept, and the clipboard then holds what `clipboard` makes of it.
  std::unique_ptr<TGoogleAuth> MakeInteractiveAuth(
      std::function<std::string(const std::string& url)> clipboard) {
    TGoogleAuthOptions options;
    options.FOAuthUrl = OAuthUrl();
    options.FAuthorizationUrl = "https://accounts.example.test/o/oauth2/v2/auth";
    options.FClock = &FClock;
    options.FTransport = &FTransport;
    options.FNotifier = [this](const std::string& text) { FShown.push_back(text); };
    options.FUrlOpener = [this](const std::string& url) {
      FOpenedUrls.push_back(url);
      return true;
    };
    options.FClipboardReader = [this, clipboard] {
      return clipboard(FOpenedUrls.empty() ? std::string() : FOpenedUrls.back());
    };
    return std::make_unique<TGoogleAuth>(ClientId(), ClientSecret(), kAuthPort, true,
                                         std::move(options));
  }

  // The code the consent page would hand out for the challenge in the opened URL.
  std::string CodeFor(const std::string& url) {
    // 15 is the length of "code_challenge=". If no '&' follows, find returns npos and substr takes
    // the rest of the URL.
    const size_t start = url.find("code_challenge=") + 15;
    const std::string challenge = url.substr(start, url.find('&', start) - start);
    // The emulator binds the code to this challenge, so the exchange succeeds only with the
    // matching verifier.
    return FCloud->IssueAuthorizationCode(kEmail, FCloud->DefaultClientId(),
                                          "http://localhost:53682/callback", challenge);
  }

  std::vector<std::string> FOpenedUrls;
  std::vector<std::string> FShown;
};

TEST_F(AuthenticateTest, CodeFromTheCopiedAddressIsExchangedWithTheVerifier) {
  auto auth = MakeInteractiveAuth([this](const std::string& url) {
    // A full callback URL with an encoded code, an extra parameter and a trailing CRLF.
    // Authenticate must pick out code= and ignore the rest.
    return "http://localhost:53682/callback?code=" + UrlEncode(CodeFor(url)) + "&scope=x\r\n";
  });
  ASSERT_TRUE(auth->Authenticate());

  ASSERT_EQ(FOpenedUrls.size(), 1u);
  // The parameter order is fixed, and the challenge is the only varying part before the method.
  EXPECT_TRUE(FOpenedUrls[0].starts_with(
      "https://accounts.example.test/o/oauth2/v2/auth?client_id=" +
      UrlEncode(FCloud->DefaultClientId()) +
      "&redirect_uri=http%3A%2F%2Flocalhost%3A53682%2Fcallback&response_type=code"
      "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file&access_type=offline"
      "&prompt=consent&code_challenge="))
      << FOpenedUrls[0];
  EXPECT_TRUE(FOpenedUrls[0].ends_with("&code_challenge_method=S256"));

  // The emulator checked the verifier against the challenge; the tokens work on Drive.
  const TTokenData& tokens = auth->TokenData();
  EXPECT_FALSE(tokens.AccessToken.empty());
  EXPECT_FALSE(tokens.RefreshToken.empty());
  // The emulator's token answer expires in 3599 seconds.
  EXPECT_NEAR(tokens.ExpiresAt, IncSeconds(FClock.Now(), 3599), 1e-8);
  auto drive = MakeDrive(*auth);
  std::vector<TDriveFileInfo> files;
  EXPECT_TRUE(drive->TryListFiles(FRoot, files));

  const auto sent = FTransport.Requests();
  ASSERT_FALSE(sent.empty());
  // The first transport request is the code exchange. It is a form body starting with code,
  // carrying the verifier after redirect_uri and ending with grant_type.
  const std::string& body = sent.front().Body;
  EXPECT_TRUE(body.starts_with("code=")) << body;
  EXPECT_NE(body.find("&redirect_uri=http%3A%2F%2Flocalhost%3A53682%2Fcallback&code_verifier="),
            std::string::npos)
      << body;
  EXPECT_TRUE(body.ends_with("&grant_type=authorization_code")) << body;
  EXPECT_EQ(sent.front().Header("Content-Type"), "application/x-www-form-urlencoded");

  // One notice gives the instructions before the clipboard is read, and one reports success after
  // the exchange.
  ASSERT_EQ(FShown.size(), 2u);
  EXPECT_EQ(
      FShown[0],
      "Tarayıcı sizi localhost callback adresine yönlendirdikten sonra adres çubuğundaki tam "
      "URL'yi kopyalayın.\r\nSadece \"code=\" değerini de yapıştırabilirsiniz.\r\nSonra OK'ye "
      "basın.");
  EXPECT_EQ(FShown[1], "Yetkilendirme başarılı! Token alındı.");
  EXPECT_EQ(LogLinesWith("INFO ", "Token alindi, access_token uzunlugu=").size(), 1u);
  EXPECT_EQ(LogLinesWith("INFO ", "refresh_token var=True").size(), 1u);
}

TEST_F(AuthenticateTest, BareCodeOnTheClipboardIsEnough) {
  // A bare code without the callback URL is also accepted.
  auto auth = MakeInteractiveAuth([this](const std::string& url) { return CodeFor(url); });
  EXPECT_TRUE(auth->Authenticate());
}

class AuthenticateOfflineTest : public AuthenticateTest {
 protected:
  AuthenticateOfflineTest() { FWithCloud = false; }
};

TEST_F(AuthenticateOfflineTest, EmptyClipboardEndsWithoutATokenRequest) {
  // A clipboard holding only whitespace counts as empty. The browser URL was still opened once,
  // but no token request is sent.
  auto auth = MakeInteractiveAuth([](const std::string&) { return std::string("  "); });
  EXPECT_FALSE(auth->Authenticate());
  EXPECT_TRUE(FTransport.Requests().empty());
  EXPECT_EQ(FShown.back(), "Code bulunamadı!");
  EXPECT_EQ(FOpenedUrls.size(), 1u);
}

TEST_F(AuthenticateTest, RefusedExchangeShowsGoogleError) {
  // A code issued for another challenge: the verifier does not match it.
  auto auth = MakeInteractiveAuth([this](const std::string&) {
    return FCloud->IssueAuthorizationCode(kEmail, FCloud->DefaultClientId(),
                                          "http://localhost:53682/callback",
                                          PkceChallengeOf(GeneratePkcePair().Verifier));
  });
  EXPECT_FALSE(auth->Authenticate());
  EXPECT_TRUE(auth->TokenData().AccessToken.empty());
  ASSERT_FALSE(FShown.empty());
  // The notice shows the error name, its description and then the full answer.
  EXPECT_TRUE(FShown.back().starts_with(
      "Google Hata: invalid_grant\r\nInvalid code verifier.\r\n\r\nTam Yanıt: {"))
      << FShown.back();
  EXPECT_EQ(LogLinesWith("ERROR", "Token hata yaniti: ").size(), 1u);
  EXPECT_EQ(LogLinesWith("ERROR", "OAuth hata: invalid_grant").size(), 1u);
}

TEST_F(AuthenticateTest, UnreachableTokenEndpointIsAGeneralFailure) {
  // "abc" is taken as a bare code. The dropped connection then fails the exchange itself, which is
  // logged at two levels.
  auto auth = MakeInteractiveAuth([](const std::string&) { return std::string("abc"); });
  devcloud::TFault fault;
  fault.FKind = devcloud::TFaultKind::DropConnection;
  fault.FPath = "/oauth/token";
  FCloud->AddFault(fault);
  EXPECT_FALSE(auth->Authenticate());
  EXPECT_EQ(LogLinesWith("ERROR", "Token HTTP istegi basarisiz | EHttpError").size(), 1u);
  EXPECT_EQ(LogLinesWith("ERROR", "Authenticate genel hata | EHttpError").size(), 1u);
  EXPECT_TRUE(FShown.back().starts_with("Hata: HTTP istegi basarisiz")) << FShown.back();
}

TEST_F(AuthenticateOfflineTest, InstalledClipboardAndNotifierServeObjectsWithoutOverrides) {
  std::vector<std::string> shown;
  // With no notifier or clipboard in the options, the process-wide ones installed here are used.
  SetUserNotifier([&shown](const std::string& text) { shown.push_back(text); });
  SetClipboardTextReader([] { return std::string(); });
  TGoogleAuthOptions options;
  options.FOAuthUrl = OAuthUrl();
  options.FUrlOpener = [](const std::string&) { return true; };
  TGoogleAuth auth("client", "secret", kAuthPort, true, options);
  EXPECT_FALSE(auth.Authenticate());
  // Both are reset before the assertions, so a failing assertion cannot leave them installed for
  // later tests.
  SetUserNotifier({});
  SetClipboardTextReader({});
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown.back(), "Code bulunamadı!");
}

}  // namespace
}  // namespace brevanto
