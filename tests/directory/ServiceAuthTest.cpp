/*
 * Tests how TFirebaseServiceAuth obtains an authenticated directory manager. It signs the
 * configured service account in once and keeps the token in memory and in service_token.dat until
 * five minutes before expiry. It replaces stale or damaged cache files, reports sign-in and
 * configuration failures with fixed prefixes, and forgets the token on ClearCache or when the
 * directory refuses it. Get checks both the result and a live read of Lisanslar through the
 * returned manager.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "common/Files.h"
#include "common/Strings.h"
#include "directory/DirectoryTestSupport.h"
#include "directory/uFirebaseAccountStore.h"
#include "directory/uFirebaseServiceAuth.h"
#include "foundation/uLogger.h"
#include "support/LogSupport.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using testing::ReadTextFile;
using testing::WriteTextFile;

class ServiceAuth : public testing::TDirectoryTest {
 protected:
  // The manager must be set exactly when the call succeeds, and a manager that is returned must
  // read Lisanslar with status 200.
  bool Get(std::string& error) {
    std::unique_ptr<TFirebaseManager> manager;
    const bool ok = TFirebaseServiceAuth::GetAuthenticatedManager(manager, error, Ctx());
    EXPECT_EQ(ok, manager != nullptr);
    if (ok) {
      const std::string body = manager->Client().Get("Lisanslar");
      EXPECT_EQ(manager->Client().LastStatus(), 200) << body;
    }
    return ok;
  }
  std::filesystem::path TokenFile() const { return FDir / "service_token.dat"; }
};

TEST_F(ServiceAuth, SignsInOnceThenServesFromMemoryAndFromTheFile) {
  std::string error;
  ASSERT_TRUE(Get(error)) << error;
  ASSERT_TRUE(Get(error)) << error;
  // The second Get is served from memory, so only one sign-in takes place, and the token has also
  // been written to the file.
  EXPECT_EQ(CountSignIns(), 1);
  EXPECT_TRUE(std::filesystem::exists(TokenFile()));
  // Every directory request carried the token.
  for (const auto& e : FCloud.Journal()) {
    // Only journal entries whose path starts with /rtdb/ are directory requests, and each of them
    // must carry auth= in its query.
    if (e.FPath.rfind("/rtdb/", 0) == 0) {
      EXPECT_NE(e.FQuery.find("auth="), std::string::npos);
    }
  }
  // A new process starts from the file.
  FCloud.ClearJournal();
  NewContext();
  ASSERT_TRUE(Get(error)) << error;
  EXPECT_EQ(CountSignIns(), 0);
}

TEST_F(ServiceAuth, TokenIsKeptFiveMinutesLessThanItsLifetime) {
  std::string error;
  ASSERT_TRUE(Get(error)) << error;
  std::string token;
  TDateTime expiry = 0;
  ASSERT_TRUE(ReadServiceTokenFile(ReadFileBytes(TokenFile()), token, expiry));
  // The stored expiry is 3300 s ahead, the token's lifetime less five minutes, which puts that
  // lifetime at 3600 s.
  EXPECT_NEAR(SecondsBetween(expiry, FClock.Now()), 3300, 1);
  // At 3299 s the token still serves; at 3301 s it is past its stored expiry and a second sign-in
  // follows.
  FClock.Advance(3299s);
  ASSERT_TRUE(Get(error));
  EXPECT_EQ(CountSignIns(), 1);
  FClock.Advance(2s);
  ASSERT_TRUE(Get(error));
  EXPECT_EQ(CountSignIns(), 2);
}

TEST_F(ServiceAuth, StaleIncompleteOrDamagedCacheFilesLeadToANewSignIn) {
  const std::string valid = FCloud.IssueIdToken(testing::kDirectoryEmail);
  const TDateTime past = IncSeconds(FClock.Now(), -1);
  const TDateTime future = IncSeconds(FClock.Now(), 3000);
  // The four bad files hold an expiry in the past, no token, truncated JSON and an expiry of zero;
  // after the new sign-in each is replaced by a readable file.
  const std::array<std::string, 4> files = {
      BuildServiceTokenFile(valid, past),
      R"({"expiry":)" + std::to_string(future) + "}",
      "{\"token\":\"bozuk\"",
      BuildServiceTokenFile(valid, 0),
  };
  for (const auto& content : files) {
    WriteFileAtomic(TokenFile(), content);
    // NewContext drops the memory copy, so the file on disk is what gets consulted.
    NewContext();
    FCloud.ClearJournal();
    std::string error;
    ASSERT_TRUE(Get(error)) << content << ": " << error;
    EXPECT_EQ(CountSignIns(), 1) << content;
    std::string token;
    TDateTime expiry = 0;
    EXPECT_TRUE(ReadServiceTokenFile(ReadFileBytes(TokenFile()), token, expiry))
        << "overwritten after the sign-in: " << content;
  }
  // A good file is used as it is.
  WriteFileAtomic(TokenFile(), BuildServiceTokenFile(valid, future));
  NewContext();
  FCloud.ClearJournal();
  std::string error;
  ASSERT_TRUE(Get(error)) << error;
  // A valid token whose expiry lies 3000 s ahead is used without signing in.
  EXPECT_EQ(CountSignIns(), 0);
}

TEST_F(ServiceAuth, WrongPasswordCarriesTheServiceText) {
  WriteConfig("yanlis-sifre");
  NewContext();
  std::string error;
  EXPECT_FALSE(Get(error));
  // The service's error code follows the fixed prefix, and a failed sign-in writes no cache file.
  EXPECT_EQ(error, "Firebase baglantisi basarisiz: INVALID_PASSWORD");
  EXPECT_FALSE(std::filesystem::exists(TokenFile()));
}

TEST_F(ServiceAuth, DisabledAccountAndWrongKey) {
  FCloud.AddIdentityUser(testing::kDirectoryEmail, testing::kDirectoryPassword, true);
  NewContext();
  std::string error;
  EXPECT_FALSE(Get(error));
  EXPECT_EQ(error, "Firebase baglantisi basarisiz: USER_DISABLED");

  WriteTextFile(FDir / "config.ini",
                "[Endpoints]\nIdentityToolkitURL=" + FCloud.IdentityToolkitUrl() +
                    "\nDirectoryURL=" + FCloud.DirectoryUrl() +
                    "\nDirectoryApiKey=AIzaYanlis\nDirectoryEmail=x@y\nDirectoryPassword=z\n");
  // The config is reloaded, so the wrong API key takes effect in the new context.
  FConfig = std::make_unique<TAppConfig>(FDir.Path(), FDir.Path() / "no-legacy");
  NewContext();
  EXPECT_FALSE(Get(error));
  EXPECT_TRUE(StartsText("Firebase baglantisi basarisiz: API key not valid", error)) << error;
}

TEST_F(ServiceAuth, UnreachableDirectoryAndMissingDeploymentValues) {
  FCloud.Stop();
  std::string error;
  EXPECT_FALSE(Get(error));
  EXPECT_TRUE(StartsText("Firebase baglantisi kurulurken hata: ", error)) << error;
  // The message goes beyond the prefix, so the underlying cause is included.
  EXPECT_GT(error.size(), std::string("Firebase baglantisi kurulurken hata: ").size());

  // A config without the endpoint values fails with the same connection prefix.
  WriteTextFile(FDir / "config.ini", "[Google]\nAuthPort=8080\n");
  FConfig = std::make_unique<TAppConfig>(FDir.Path(), FDir.Path() / "no-legacy");
  NewContext();
  EXPECT_FALSE(Get(error));
  EXPECT_TRUE(StartsText("Firebase baglantisi kurulurken hata: ", error)) << error;
}

TEST_F(ServiceAuth, ClearCacheForgetsMemoryAndFile) {
  std::string error;
  ASSERT_TRUE(Get(error));
  // ClearCache deletes the file as well as the memory copy, so the next Get signs in again.
  TFirebaseServiceAuth::ClearCache(Ctx());
  EXPECT_FALSE(std::filesystem::exists(TokenFile()));
  ASSERT_TRUE(Get(error));
  EXPECT_EQ(CountSignIns(), 2);
}

TEST_F(ServiceAuth, ARefusedTokenIsForgottenSoTheNextCallSignsInAgain) {
  FCloud.WriteNode("Lisanslar/ali", R"({"Email":"ali@x","Sifre":"1"})");
  std::string error;
  ASSERT_TRUE(Get(error));
  devcloud::TFault fault;
  // The fake refuses the token on the read of Lisanslar; the retry below succeeds, so the refusal
  // applies only to that read.
  fault.FKind = devcloud::TFaultKind::RejectToken;
  fault.FPath = "/rtdb/Lisanslar.json";
  FCloud.AddFault(fault);
  std::vector<TFirebaseManagedAccount> accounts;
  EXPECT_FALSE(ListManagedAccounts(accounts, error, Ctx()));
  EXPECT_EQ(error, "Hesap listesi okunurken hata: HTTP 401: Permission denied");
  // The refusal deletes the token file, and the next call signs in again, which makes two sign-ins
  // in all.
  EXPECT_FALSE(std::filesystem::exists(TokenFile()));
  EXPECT_TRUE(ListManagedAccounts(accounts, error, Ctx())) << error;
  EXPECT_EQ(accounts.size(), 1u);
  EXPECT_EQ(CountSignIns(), 2);
}

TEST_F(ServiceAuth, AnUnwritableCacheFileDoesNotFailTheSignIn) {
  testing::InitTestLogger(FDir.Path());
  // A directory at the token file's path makes writing the cache fail; the failure is logged and
  // the sign-in still succeeds.
  std::filesystem::create_directories(TokenFile() / "blocker");
  std::string error;
  EXPECT_TRUE(Get(error)) << error;
  ShutdownLogger();
  EXPECT_NE(ReadTextFile(FDir / "log.txt").find("Firebase token onbellegi yazilamadi: "),
            std::string::npos);
  // Within the process the token still serves.
  EXPECT_TRUE(Get(error));
  // The memory copy answered the second Get without a new sign-in.
  EXPECT_EQ(CountSignIns(), 1);
}

}  // namespace
}  // namespace brevanto
