/*
 * Checks that the signed-in account's Drive folder is named after its record, is created only
 * once, and that upload capacity is judged against either the account's own quota or the Drive's.
 * The fixture seeds three account records, creates a Drive user, and hands a shared TGoogleAuth
 * its tokens. NewDrive then builds a fresh client with no folder cache, standing in for a later
 * backup run. Failures are injected as faults on the emulator, matched by method and path. FSkip
 * lets the first matching requests through, and FCount bounds how many are hit.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "common/Strings.h"
#include "directory/DirectoryTestSupport.h"
#include "directory/uFirebaseAccountStore.h"
#include "directory/uAccountDriveContext.h"
#include "directory/uDriveQuotaManager.h"
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDriveEmail = "yedek@example.com";
// Bytes per MB in the error texts, so whole multiples print as "99.00" and the like.
constexpr std::int64_t kMiB = 1048576;

class AccountDrive : public testing::TDirectoryTest {
 protected:
  AccountDrive() {
    // "kotali" has quota 100 and a name needing cleanup. "serbest" has its quota as the string
    // "0". "adsiz" has no e-mail, a login with "<" and ">", and a blank "Musteri".
    FCloud.WriteNode("Lisanslar", R"({
      "kotali": {"Email": "kotali@x", "Sifre": "1", "Musteri": " A/B: C ", "KotaMB": 100},
      "serbest": {"Email": "serbest@x", "Sifre": "2", "KotaMB": "0"},
      "adsiz": {"LoginName": "adsiz<1>", "Sifre": "3", "Musteri": "  "}})");
    FRoot = FCloud.CreateDriveUser(kDriveEmail);
    const auto tokens = FCloud.IssueDriveTokens(kDriveEmail, FCloud.DefaultClientId());
    TGoogleAuthOptions authOptions;
    authOptions.FOAuthUrl = FCloud.OAuthUrl();
    FAuth = std::make_unique<TGoogleAuth>(FCloud.DefaultClientId(), FCloud.DefaultClientSecret(),
                                          8080, false, authOptions);
    // The expiry is set 3500 seconds after the fixture clock's current time.
    FAuth->SetTokenData(
        {tokens.FAccessToken, tokens.FRefreshToken, IncSeconds(FClock.Now(), 3500)});
    NewDrive();
  }

  // A new Drive client: no folder cache, as in the next backup run.
  TGoogleDrive& NewDrive() {
    // Every client shares FAuth and the fixture's sleeper, so retries wait on the test's sleeper.
    TGoogleDriveOptions options;
    options.FApiUrl = FCloud.GoogleApiUrl();
    options.FSleeper = &FSleeper;
    FDrive = std::make_unique<TGoogleDrive>(*FAuth, options);
    return *FDrive;
  }
  void SignIn(const std::string& login, const std::string& password) {
    SaveSavedSignIn({login, password, ""}, Ctx());
  }
  // Only untrashed folders with exactly this name count, which is what exposes a duplicate.
  [[nodiscard]] std::vector<devcloud::TDriveFileView> FoldersNamed(const std::string& parent,
                                                                   const std::string& name) const {
    std::vector<devcloud::TDriveFileView> found;
    for (const auto& f : FCloud.DriveChildren(parent)) {
      if (f.FName == name && f.FMimeType == kDriveFolderMimeType && !f.FTrashed) {
        found.push_back(f);
      }
    }
    return found;
  }
  void FailDrive(const std::string& method, const std::string& path, int status) {
    devcloud::TFault fault;
    fault.FMethod = method;
    fault.FPath = path;
    fault.FStatus = status;
    // A count of 100 covers every retry within one test.
    fault.FCount = 100;
    FCloud.AddFault(fault);
  }

  std::string FRoot;
  std::unique_ptr<TGoogleAuth> FAuth;
  std::unique_ptr<TGoogleDrive> FDrive;
};

TEST_F(AccountDrive, TheAccountFolderIsNamedAfterTheAccountAndMadeOnce) {
  SignIn("kotali@x", "1");
  std::string name;
  std::string error;
  ASSERT_TRUE(GetAccountFolderName(name, error, Ctx())) << error;
  // " A/B: C " is trimmed, and "/" and ":" each become "-", giving "A-B- C".
  EXPECT_EQ(name, "A-B- C");
  std::string first;
  ASSERT_TRUE(EnsureAccountRootFolder(*FDrive, "", first, error, Ctx())) << error;
  std::string second;
  // A fresh client with a blank root finds the folder made above instead of making a second one.
  ASSERT_TRUE(EnsureAccountRootFolder(NewDrive(), " ", second, error, Ctx())) << error;
  EXPECT_EQ(first, second);
  const auto folders = FoldersNamed(FRoot, "A-B- C");
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].FId, first);
}

TEST_F(AccountDrive, BelowTheConfiguredRootAndWithTheLoginWhenThereIsNoName) {
  const std::string configured = FCloud.CreateDriveFolder(kDriveEmail, FRoot, "Yedekler");
  SignIn("adsiz<1>", "3");
  std::string id;
  std::string error;
  ASSERT_TRUE(EnsureAccountRootFolder(*FDrive, configured, id, error, Ctx())) << error;
  // With a blank "Musteri" the login names the folder; "<" and ">" become "-".
  const auto folders = FoldersNamed(configured, "adsiz-1-");
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].FId, id);
  EXPECT_TRUE(FoldersNamed(FRoot, "adsiz-1-").empty());
}

TEST_F(AccountDrive, WithoutASignInThereIsNoFolder) {
  std::string id;
  std::string error;
  EXPECT_FALSE(EnsureAccountRootFolder(*FDrive, "", id, error, Ctx()));
  // Both calls fail with the same text, and id stays empty.
  EXPECT_EQ(error, std::string(kNoSavedSignInText));
  EXPECT_TRUE(id.empty());
  EXPECT_FALSE(CheckUploadCapacity(*FDrive, "", error, 1, Ctx()));
  EXPECT_EQ(error, std::string(kNoSavedSignInText));
}

TEST_F(AccountDrive, FolderFailures) {
  SignIn("kotali@x", "1");
  FailDrive("POST", "/google/drive/v3/files", 403);
  std::string id;
  std::string error;
  EXPECT_FALSE(EnsureAccountRootFolder(*FDrive, "", id, error, Ctx()));
  EXPECT_EQ(error, "Hesap ana klasoru olusturulamadi: A-B- C");
  FCloud.ClearFaults();

  // The creation's answer is lost and the search that should tell whether it happened is
  // refused: no second attempt, the failure is reported.
  devcloud::TFault drop;
  drop.FKind = devcloud::TFaultKind::DropConnection;
  drop.FMethod = "POST";
  drop.FPath = "/google/drive/v3/files";
  drop.FCount = 100;
  FCloud.AddFault(drop);
  devcloud::TFault refused;
  refused.FMethod = "GET";
  refused.FPath = "/google/drive/v3/files";
  refused.FStatus = 403;
  refused.FReason = "insufficientFilePermissions";
  // FSkip 1 lets the first folder search through; only the search after the lost creation is
  // refused.
  refused.FSkip = 1;
  refused.FCount = 100;
  FCloud.AddFault(refused);
  EXPECT_FALSE(EnsureAccountRootFolder(NewDrive(), "", id, error, Ctx()));
  EXPECT_TRUE(StartsText("Hesap ana klasoru hazirlanamadi: ", error)) << error;
  // The folder was made though its answer was lost; the next run finds it.
  FCloud.ClearFaults();
  // The single folder afterwards shows the failed run made no duplicate.
  EXPECT_TRUE(EnsureAccountRootFolder(NewDrive(), "", id, error, Ctx())) << error;
  EXPECT_EQ(FoldersNamed(FRoot, "A-B- C").size(), 1u);
}

TEST_F(AccountDrive, TheAccountQuotaIsMeasuredOnTheAccountFolder) {
  SignIn("kotali@x", "1");
  std::string folder;
  std::string error;
  ASSERT_TRUE(EnsureAccountRootFolder(*FDrive, "", folder, error, Ctx())) << error;
  const std::string plan = FCloud.CreateDriveFolder(kDriveEmail, folder, "Plan");
  // The 50 MB at the top and the 49 MB in "Plan" count toward the 99 MB used. The 10 MB outside
  // the account folder does not.
  FCloud.PutDriveFile(kDriveEmail, folder, "a.bak", std::string(50 * kMiB, 'a'));
  FCloud.PutDriveFile(kDriveEmail, plan, "b.bak", std::string(49 * kMiB, 'b'));
  FCloud.PutDriveFile(kDriveEmail, FRoot, "outside.bak", std::string(10 * kMiB, 'c'));

  TAccountStorageInfo info;
  ASSERT_TRUE(ReadAccountStorage(NewDrive(), "", info, error, Ctx())) << error;
  EXPECT_TRUE(info.UsesAccountQuota);
  EXPECT_EQ(info.LimitBytes, 100 * kMiB);
  EXPECT_EQ(info.UsedBytes, 99 * kMiB);

  // 99 + 2 exceeds the 100 MB limit, but 99 + 1 equals it and passes.
  EXPECT_FALSE(CheckUploadCapacity(NewDrive(), "", error, 2 * kMiB, Ctx()));
  // The test runs in the C locale, whose decimal separator is ".".
  EXPECT_EQ(error,
            "Disk alani yetersiz. Hesap kotasi asiliyor. Kullanilan: 99.00 MB, Limit: 100.00 MB, "
            "Gerekli ek alan: 2.00 MB.");
  EXPECT_TRUE(CheckUploadCapacity(NewDrive(), "", error, 1 * kMiB, Ctx())) << error;
  EXPECT_TRUE(error.empty());

  // A listing that fails must not read as a smaller folder (the folder search goes through).
  devcloud::TFault listing;
  listing.FMethod = "GET";
  listing.FPath = "/google/drive/v3/files";
  listing.FStatus = 400;
  // FSkip 1 lets the folder search pass so that the size listing is what fails; the failure is
  // reported rather than undercounting.
  listing.FSkip = 1;
  listing.FCount = 100;
  FCloud.AddFault(listing);
  EXPECT_FALSE(CheckUploadCapacity(NewDrive(), "", error, 1, Ctx()));
  EXPECT_EQ(error, "Drive kota bilgisi okunamadi.");
}

TEST_F(AccountDrive, WithoutAnAccountQuotaTheDriveCapacityDecides) {
  SignIn("serbest@x", "2");
  std::string error;
  TAccountStorageInfo info;
  ASSERT_TRUE(ReadAccountStorage(*FDrive, "", info, error, Ctx())) << error;
  EXPECT_FALSE(info.UsesAccountQuota);
  EXPECT_EQ(info.LimitBytes, 0);
  // A quota of "0" means no account quota, and with no Drive limit set even 2^50 bytes passes.
  EXPECT_TRUE(CheckUploadCapacity(*FDrive, "", error, 1LL << 50, Ctx())) << "no limit";

  FCloud.SetStorageLimit(kDriveEmail, 10 * kMiB);
  FCloud.PutDriveFile(kDriveEmail, FRoot, "x.bak", std::string(9 * kMiB, 'x'));
  ASSERT_TRUE(ReadAccountStorage(*FDrive, "", info, error, Ctx())) << error;
  EXPECT_EQ(info.LimitBytes, 10 * kMiB);
  EXPECT_EQ(info.UsedBytes, 9 * kMiB);
  EXPECT_TRUE(CheckUploadCapacity(*FDrive, "", error, kMiB, Ctx())) << error;
  // Used 9 MB and limit 10 MB: exactly 1 MB fits, one byte more does not, and the message rounds
  // the need to "1.00 MB".
  EXPECT_FALSE(CheckUploadCapacity(*FDrive, "", error, kMiB + 1, Ctx()));
  EXPECT_EQ(error,
            "Disk alani yetersiz. Google Drive kapasitesi yetersiz. Kullanilan: 9.00 MB, Limit: "
            "10.00 MB, Gerekli ek alan: 1.00 MB.");
  EXPECT_TRUE(FoldersNamed(FRoot, "serbest@x").empty()) << "no account folder without a quota";

  // A failure on the about endpoint gives the same text as the failed listing.
  FailDrive("GET", "/google/drive/v3/about", 400);
  EXPECT_FALSE(CheckUploadCapacity(*FDrive, "", error, 1, Ctx()));
  EXPECT_EQ(error, "Drive kota bilgisi okunamadi.");
}

TEST_F(AccountDrive, NothingRequiredPassesWithoutARequest) {
  FCloud.ClearJournal();
  std::string error = "eski";
  // Zero or negative sizes return true, clear the stale error text, and send nothing.
  EXPECT_TRUE(CheckUploadCapacity(*FDrive, "", error, 0, Ctx()));
  EXPECT_TRUE(CheckUploadCapacity(*FDrive, "", error, -5, Ctx()));
  EXPECT_TRUE(error.empty());
  EXPECT_TRUE(FCloud.Journal().empty());
}

}  // namespace
}  // namespace brevanto
