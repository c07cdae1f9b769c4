/*
 * Tests how the mail sender settings are chosen: first the dealer node of the signed-in customer
 * (found through BayiLoginName), then the admin node, then the built-in values the fixture writes
 * into config.ini. Loaded texts are trimmed except the password, and missing fields get defaults.
 * A node with a field of the wrong type is logged as an error and ignored. Reads are cached for
 * 120 seconds on the test clock, and each test checks log.txt to see what was logged.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "common/Strings.h"
#include "directory/DirectoryTestSupport.h"
#include "directory/uFirebaseAccountStore.h"
#include "directory/uFirebaseServiceAuth.h"
#include "directory/uMailSettingsStore.h"
#include "foundation/uLogger.h"
#include "support/LogSupport.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using testing::ReadTextFile;

// Each text field has spaces around it, so the assertions can show which fields are trimmed.
constexpr const char* kDealerNode = R"({"Enabled": true, "Host": " smtp.bayi.test ",
  "Port": 465, "UseSsl": true, "UserName": " bayi@bayi.test ", "Password": " p w ",
  "FromAddress": " rapor@bayi.test ", "FromName": " Bayi Yedek ", "DefaultToAddresses": " a@b ",
  "PopBeforeSmtp": false, "Pop3Host": " pop.bayi.test ", "Pop3Port": 995})";

// This node has no Port, FromName or DefaultToAddresses, so the defaults show when it is chosen.
constexpr const char* kAdminNode = R"({"Enabled": true, "Host": "smtp.admin.test",
  "FromAddress": "admin@admin.test", "UserName": "admin@admin.test", "Password": "x"})";

class MailSettings : public testing::TDirectoryTest {
 protected:
  MailSettings() {
    // The customer "musteri" has a dealer login with spaces and a dot; "yalniz" has no dealer.
    FCloud.WriteNode("Lisanslar", R"({
      "musteri": {"Email": "musteri@x", "Sifre": "1", "BayiLoginName": " bayi.iki "},
      "yalniz": {"Email": "yalniz@x", "Sifre": "2"}})");
    testing::InitTestLogger(FDir.Path());
  }
  ~MailSettings() override { ShutdownLogger(); }
  [[nodiscard]] std::string Log() const { return ReadTextFile(FDir / "log.txt"); }
};

TEST_F(MailSettings, TheDealersSettingsComeFirst) {
  FCloud.WriteNode("MailSettings/Bayiler/bayi_iki", kDealerNode);
  FCloud.WriteNode("MailSettings/Admin", kAdminNode);
  // Saving the sign-in links the context to a customer, and through that customer to a dealer.
  SaveSavedSignIn({"musteri@x", "1", ""}, Ctx());
  TRemoteMailSettings s;
  std::string source;
  ASSERT_TRUE(LoadRemoteMailSettings(s, source, Ctx()));
  // The source names the dealer login trimmed, while the node read is
  // MailSettings/Bayiler/bayi_iki, with the dot replaced by an underscore.
  EXPECT_EQ(source, "bayi:bayi.iki");
  EXPECT_EQ(s.Host, "smtp.bayi.test");
  EXPECT_EQ(s.Port, 465);
  EXPECT_TRUE(s.UseSsl);
  // The password keeps its spaces, while Host and the other texts are trimmed.
  EXPECT_EQ(s.Password, " p w ");
  EXPECT_EQ(s.Pop3Port, 995);
  // A new context makes GetEffectiveMailSettings read again instead of reusing the cache, and it
  // logs its choice at INFO level.
  NewContext();
  const TRemoteMailSettings e = GetEffectiveMailSettings(Ctx());
  EXPECT_TRUE(e.Enabled);
  EXPECT_EQ(e.Host, "smtp.bayi.test");
  EXPECT_EQ(e.UserName, "bayi@bayi.test");
  EXPECT_EQ(e.FromAddress, "rapor@bayi.test");
  EXPECT_EQ(e.FromName, "Bayi Yedek");
  EXPECT_EQ(e.DefaultToAddresses, "a@b");
  EXPECT_FALSE(e.PopBeforeSmtp);
  EXPECT_EQ(e.Pop3Host, "pop.bayi.test");
  EXPECT_NE(Log().find("[INFO ] Mail gonderimi ozel SMTP tanimiyla yapilacak (bayi:bayi.iki: "
                       "smtp.bayi.test)."),
            std::string::npos);
}

TEST_F(MailSettings, ADisabledDealerFallsThroughToAdminWithItsDefaults) {
  FCloud.WriteNode("MailSettings/Bayiler/bayi_iki",
                   R"({"Enabled": false, "Host": "h", "FromAddress": "f@x"})");
  FCloud.WriteNode("MailSettings/Admin", kAdminNode);
  SaveSavedSignIn({"musteri@x", "1", ""}, Ctx());
  const TRemoteMailSettings e = GetEffectiveMailSettings(Ctx());
  EXPECT_EQ(e.Host, "smtp.admin.test");
  // With the dealer disabled the admin node is used. Its missing fields take the defaults 587 and
  // 110 with SSL off, and the default recipient becomes the From address.
  EXPECT_EQ(e.Port, 587);
  EXPECT_EQ(e.Pop3Port, 110);
  EXPECT_FALSE(e.UseSsl);
  EXPECT_EQ(e.FromName, "Kora Cloud Backup");
  EXPECT_EQ(e.DefaultToAddresses, "admin@admin.test");
  EXPECT_NE(Log().find("(admin: smtp.admin.test)."), std::string::npos);
}

TEST_F(MailSettings, WithoutASignInOrDealerTheAdminNodeIsUsed) {
  FCloud.WriteNode("MailSettings/Admin", kAdminNode);
  TRemoteMailSettings s;
  std::string source;
  ASSERT_TRUE(LoadRemoteMailSettings(s, source, Ctx()));
  EXPECT_EQ(source, "admin");
  SaveSavedSignIn({"yalniz@x", "2", ""}, Ctx());
  NewContext();
  // After a sign-in whose customer has no dealer, exactly one GET of the admin node is made.
  FCloud.ClearJournal();
  ASSERT_TRUE(LoadRemoteMailSettings(s, source, Ctx()));
  EXPECT_EQ(source, "admin");
  EXPECT_EQ(CountDirectoryRequests("GET", "MailSettings/Admin"), 1);
}

TEST_F(MailSettings, NothingUsableGivesTheBuiltInSettings) {
  // An enabled node with a host but no FromAddress cannot be used.
  FCloud.WriteNode("MailSettings/Admin", R"({"Enabled": true, "Host": "h"})");  // no sender
  const TRemoteMailSettings e = GetEffectiveMailSettings(Ctx());
  EXPECT_EQ(e.Host, "mail.brevanto.test");
  EXPECT_EQ(e.UserName, "destek@brevanto.test");
  EXPECT_EQ(e.Password, "gizli1234");
  EXPECT_EQ(e.FromAddress, "destek@brevanto.test");
  EXPECT_TRUE(e.PopBeforeSmtp);
  EXPECT_EQ(Log().find("ozel SMTP"), std::string::npos);
}

// Even an empty result is cached. At 119 seconds the second call makes no request, and only at 120
// seconds is the newly written admin node read.
TEST_F(MailSettings, OneDirectoryReadPer120SecondsFoundOrNot) {
  FCloud.ClearJournal();
  (void)GetEffectiveMailSettings(Ctx());
  FClock.Advance(119s);
  (void)GetEffectiveMailSettings(Ctx());
  EXPECT_EQ(CountDirectoryRequests("GET", "MailSettings/Admin"), 1);
  FCloud.WriteNode("MailSettings/Admin", kAdminNode);
  FClock.Advance(1s);
  EXPECT_EQ(GetEffectiveMailSettings(Ctx()).Host, "smtp.admin.test");
  EXPECT_EQ(CountDirectoryRequests("GET", "MailSettings/Admin"), 2);
}

TEST_F(MailSettings, WrongKindsAreLoggedAndTheBuiltInSettingsServe) {
  // Each node has one field of the wrong type: a quoted number, a quoted boolean, an array host,
  // or a port out of range. Each must give the built-in host and one ERROR line.
  const std::array<const char*, 4> nodes = {
      R"({"Enabled": true, "Host": "h", "FromAddress": "f@x", "Port": "587"})",
      R"({"Enabled": "true", "Host": "h", "FromAddress": "f@x"})",
      R"({"Enabled": true, "Host": ["h"], "FromAddress": "f@x"})",
      R"({"Enabled": true, "Host": "h", "FromAddress": "f@x", "Pop3Port": 99999999999})",
  };
  for (const char* node : nodes) {
    FCloud.WriteNode("MailSettings/Admin", node);
    NewContext();
    EXPECT_EQ(GetEffectiveMailSettings(Ctx()).Host, "mail.brevanto.test") << node;
  }
  const std::string log = Log();
  EXPECT_EQ(testing::CountOccurrences(
                log, "[ERROR] Mail gonderim ayari okunamadi; varsayilan kullanilacak | "),
            nodes.size())
      << log;
  EXPECT_EQ(CountWrites(), 0);
}

TEST_F(MailSettings, UnreachableDirectoryGivesTheBuiltInSettingsAfterOneLoggedError) {
  FCloud.WriteNode("MailSettings/Admin", kAdminNode);
  TRemoteMailSettings s;
  std::string source;
  ASSERT_TRUE(LoadRemoteMailSettings(s, source, Ctx()));  // token kept in the file
  NewContext();
  // With the emulator stopped, both calls fail, but the second is served from the cache, so only
  // one ERROR line is logged.
  FCloud.Stop();
  EXPECT_EQ(GetEffectiveMailSettings(Ctx()).Host, "mail.brevanto.test");
  EXPECT_EQ(GetEffectiveMailSettings(Ctx()).Host, "mail.brevanto.test");
  EXPECT_EQ(testing::CountOccurrences(
                Log(), "[ERROR] Mail gonderim ayari okunamadi; varsayilan kullanilacak | "),
            1u)
      << Log();

  // Without a token the refused sign-in is logged as a warning.
  TFirebaseServiceAuth::ClearCache(Ctx());
  // Without a cached token the context must sign in first, and that failure is what gets logged.
  NewContext();
  EXPECT_EQ(GetEffectiveMailSettings(Ctx()).Host, "mail.brevanto.test");
  EXPECT_NE(Log().find("[WARN ] Mail ayari okunamadi (yetkilendirme): Firebase baglantisi "
                       "kurulurken hata: "),
            std::string::npos);
}

}  // namespace
}  // namespace brevanto
