/*
 * Tests the directory helpers that turn loosely shaped JSON records into accounts, keys, mail
 * settings and token-pool values. Most tests are table-driven: a constant array of inputs and
 * expected outputs is looped over, and each failure message carries the input. Accounts are built
 * by ParseManagedAccount from fields that ReadAliasedField finds under several spellings, then
 * gathered and sorted by CollectManagedAccounts. ChooseManagedAccount picks one account from that
 * sorted list for a typed login. The Json helper is shared by the tests and lets a test carry on
 * after a parse failure.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "common/DateTime.h"
#include "directory/uBackupPolicyStore.h"
#include "directory/uDirectoryJson.h"
#include "directory/uFirebaseAccountStore.h"
#include "directory/uFirebaseGoogleTokenStore.h"
#include "directory/uFirebaseServiceStatus.h"
#include "directory/uMailSettingsStore.h"

namespace brevanto {
namespace {

// Records a non-fatal failure naming the text when parsing fails, then returns a default TJson so
// the rest of the test still runs.
TJson Json(std::string_view text) {
  auto parsed = ParseDirectoryJson(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(TJson());
}

// Holds one input and the expected result of each of the three key sanitizers for it.
struct TSanitizeCase {
  std::string_view Input;
  std::string_view Account;
  std::string_view Policy;
  std::string_view Mail;
};

// The rows show the rules the sanitizers share: outer blanks are trimmed, and each '.', '/', '#',
// '$', '[', ']', backslash, control character or inner blank becomes one '_', so "\r\n" gives two.
// Non-ASCII letters and '@' are kept. A blank input falls back to "hesap" for the account and mail
// keys but stays empty for the policy key.
constexpr std::array<TSanitizeCase, 10> kSanitizeCases = {{
    {"  a.b/c  ", "a_b_c", "a_b_c", "a_b_c"},
    {"   ", "hesap", "", "hesap"},
    {"", "hesap", "", "hesap"},
    {"ali.veli", "ali_veli", "ali_veli", "ali_veli"},
    {"Ofis.Politika 1", "Ofis_Politika_1", "Ofis_Politika_1", "Ofis_Politika_1"},
    {"x#$[]\\y", "x_____y", "x_____y", "x_____y"},
    {"a\tb\r\nc", "a_b__c", "a_b__c", "a_b__c"},
    {"a\xC2\xA0"
     "b\xE2\x80\x83"
     "c",
     "a_b_c", "a_b_c", "a_b_c"},  // no-break and em space
    {"\xC3\xB6mer@firma.com.tr", "\xC3\xB6mer@firma_com_tr", "\xC3\xB6mer@firma_com_tr",
     "\xC3\xB6mer@firma_com_tr"},
    {".", "_", "_", "_"},
}};

// Brackets around the input in the message make leading and trailing blanks visible when a row
// fails.
TEST(DirectoryKeys, SanitizersReplaceTheDocumentedCharacters) {
  for (const auto& c : kSanitizeCases) {
    EXPECT_EQ(SanitizeAccountKey(c.Input), c.Account) << "[" << c.Input << "]";
    EXPECT_EQ(SanitizePolicyKey(c.Input), c.Policy) << "[" << c.Input << "]";
    EXPECT_EQ(SanitizeMailKey(c.Input), c.Mail) << "[" << c.Input << "]";
  }
}

TEST(DirectoryKeys, ValidKeys) {
  // Spaces, '%', '-' and multi-byte UTF-8 letters are all accepted inside a key.
  for (const std::string_view key : {"ali_veli", "0", "-Nx1", "\xC3\xB6mer", "a b", "a%b"}) {
    EXPECT_TRUE(IsDirectoryKey(key)) << key;
  }
  // A 769-byte key is the only length case tested, and it must be rejected.
  const std::string tooLong(769, 'k');
  // Rejected keys include the empty key, each of the characters the sanitizers replace, a control
  // byte and the lone byte 0xFF, which is not valid UTF-8.
  const std::array<std::string_view, 9> bad = {"",    "a.b",   "a/b",  "a$",   "#",
                                               "[x]", "a\x01", "\xFF", tooLong};
  for (const std::string_view key : bad) {
    // The message is cut to 20 bytes so the long key does not flood the output.
    EXPECT_FALSE(IsDirectoryKey(key)) << key.substr(0, 20);
  }
}

struct TPathCase {
  std::string_view Input;
  std::string_view Expected;
};

// Paths are trimmed, blank input stays empty, and "Lisanslar/" is prefixed unless the first
// segment already is that word. The check ignores letter case ("lisanslar/x" is unchanged) but
// needs the whole segment, so "LisanslarX/y" still gets the prefix.
constexpr std::array<TPathCase, 7> kPathCases = {{
    {"", ""},
    {"   ", ""},
    {"ali_veli", "Lisanslar/ali_veli"},
    {" Bayi/Alt/m1 ", "Lisanslar/Bayi/Alt/m1"},
    {"Lisanslar", "Lisanslar"},
    {"lisanslar/x", "lisanslar/x"},
    {"LisanslarX/y", "Lisanslar/LisanslarX/y"},
}};

TEST(AccountRecords, NormalizeNodePath) {
  for (const auto& c : kPathCases) {
    EXPECT_EQ(NormalizeAccountNodePath(c.Input), c.Expected) << "[" << c.Input << "]";
  }
}

// Member names match an alias despite letter case, surrounding blanks and quotes. Values are
// trimmed and unquoted, and numbers and booleans come back as their text.
TEST(AccountRecords, AliasedFieldMatchingIgnoresCaseQuotesAndBlanks) {
  const TJson o = Json(R"({"SIFRE":"p1"," \"Musteri\" ":"\"Acme\"","KotaMB":250,"Aktif":true,
                           "Obj":{"x":1},"kullaniciadi":"  ali  "})");
  EXPECT_EQ(ReadAliasedField(o, {"Sifre"}), "p1");
  EXPECT_EQ(ReadAliasedField(o, {"Musteri"}), "Acme");
  EXPECT_EQ(ReadAliasedField(o, {"kotamb"}), "250");
  EXPECT_EQ(ReadAliasedField(o, {"Aktif"}), "true");
  // The first alias that matches decides the result, even when its value is an object, so "Sifre"
  // is never tried here.
  EXPECT_EQ(ReadAliasedField(o, {"Obj", "Sifre"}), "") << "a matched object gives empty text";
  EXPECT_EQ(ReadAliasedField(o, {"Yok", "KullaniciAdi"}), "ali");
  EXPECT_EQ(ReadAliasedField(o, {"Yok"}), "");
  // A root that is not an object gives empty text for every alias.
  EXPECT_EQ(ReadAliasedField(Json("[1]"), {"Sifre"}), "");
  // Aliases are tried in their order, not in the members' order.
  const TJson both = Json(R"({"Email":"e@x","LoginName":"login"})");
  EXPECT_EQ(ReadAliasedField(both, {"LoginName", "Email"}), "login");
}

// Each row names an alias and, through a pointer to member, the field it must fill; the lower- and
// upper-case rows check that matching ignores case.
TEST(AccountRecords, EveryAliasFillsItsField) {
  struct TAlias {
    std::string_view Key;
    std::string TFirebaseManagedAccount::*Field;
  };
  using A = TFirebaseManagedAccount;
  const std::array<TAlias, 30> aliases = {{
      {"LoginName", &A::LoginName},
      {"KullaniciAdi", &A::LoginName},
      {"Email", &A::Email},
      {"Eposta", &A::Email},
      {"Sifre", &A::Password},
      {"Password", &A::Password},
      {"Parola", &A::Password},
      {"Musteri", &A::DisplayName},
      {"Unvan", &A::DisplayName},
      {"Name", &A::DisplayName},
      {"CreatedAt", &A::CreatedAtText},
      {"OlusturmaTarihi", &A::CreatedAtText},
      {"UpdatedAt", &A::UpdatedAtText},
      {"GuncellemeTarihi", &A::UpdatedAtText},
      {"ServisDurumu", &A::ServiceStatusText},
      {"ServiceStatus", &A::ServiceStatusText},
      {"ServisAktifCalismaSaati", &A::ServiceActiveHoursText},
      {"ServiceActiveHours", &A::ServiceActiveHoursText},
      {"ServisSonBildirim", &A::ServiceLastHeartbeatText},
      {"ServiceLastHeartbeat", &A::ServiceLastHeartbeatText},
      {"SonPlanGerceklestirmeSaati", &A::LastPlanExecutionText},
      {"LastPlanExecutionAt", &A::LastPlanExecutionText},
      {"OAuthClientID", &A::OAuthClientID},
      {"OAuthClientSecret", &A::OAuthClientSecret},
      {"YedeklemePolitikaId", &A::BackupPolicyId},
      {"BayiLoginName", &A::BayiLoginName},
      {"oauthclientid", &A::OAuthClientID},
      {"BAYILOGINNAME", &A::BayiLoginName},
      {"eposta", &A::Email},
      {"name", &A::DisplayName},
  }};
  for (const auto& alias : aliases) {
    TJson o = TJson::object();
    o["Sifre"] = "x";  // recognised in every row
    // When the alias is "Sifre" this overwrites the "x" set just above.
    o[std::string(alias.Key)] = "value-" + std::string(alias.Key);
    const A a = ParseManagedAccount(o, "Lisanslar/k", "k");
    // Password rows other than "Sifre" are skipped because "Sifre" is also present and is read
    // first.
    if (alias.Field == &A::Password && alias.Key != "Sifre") continue;  // "Sifre" comes first
    EXPECT_EQ(a.*alias.Field, "value-" + std::string(alias.Key)) << alias.Key;
  }
  TJson o = Json(R"({"StorageQuotaMB":"512","Parola":"p"})");
  // A quota given as quoted text is still converted to a number, and "Parola" supplies the
  // password when "Sifre" is absent.
  EXPECT_EQ(ParseManagedAccount(o, "", "k").StorageQuotaMB, 512);
  EXPECT_EQ(ParseManagedAccount(o, "", "k").Password, "p");
}

// A missing login falls back to the e-mail and then to the node key; a missing e-mail falls back
// to the login and then to the key. The display name follows the same chain, and the node path is
// stored exactly as passed.
TEST(AccountRecords, DefaultsFollowTheirChain) {
  const auto onlyEmail = ParseManagedAccount(Json(R"({"Email":"a@b.c"})"), "Lisanslar/k", "k");
  EXPECT_EQ(onlyEmail.LoginName, "a@b.c");
  EXPECT_EQ(onlyEmail.Email, "a@b.c");
  EXPECT_EQ(onlyEmail.DisplayName, "a@b.c");
  const auto onlyPassword = ParseManagedAccount(Json(R"({"Sifre":"p"})"), "x/k", "k");
  EXPECT_EQ(onlyPassword.LoginName, "k");
  EXPECT_EQ(onlyPassword.Email, "k");
  EXPECT_EQ(onlyPassword.DisplayName, "k");
  EXPECT_EQ(onlyPassword.NodePath, "x/k");
  const auto login = ParseManagedAccount(Json(R"({"KullaniciAdi":"ali.veli"})"), "", "ali_veli");
  EXPECT_EQ(login.Email, "ali.veli");
}

TEST(AccountRecords, QuotaIsANonNegativeWholeNumber) {
  // Negative, fractional, non-numeric, object and out-of-range values all give 0. The last value
  // exceeds the largest std::int64_t, about 9.22e18. Blanks and inner quotes are stripped before
  // conversion, so " 42 " gives 42.
  const std::array<std::pair<std::string_view, std::int64_t>, 9> cases = {{
      {R"({"KotaMB":-5})", 0},
      {R"({"KotaMB":"abc"})", 0},
      {R"({"KotaMB":"100"})", 100},
      {R"({"KotaMB":100})", 100},
      {R"({"KotaMB":" 42 "})", 42},
      {R"({"KotaMB":1.5})", 0},
      {R"({"KotaMB":"\"7\""})", 7},
      {R"({"KotaMB":{"a":1}})", 0},
      {R"({"KotaMB":99999999999999999999})", 0},
  }};
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ParseManagedAccount(Json(text), "", "k").StorageQuotaMB, expected) << text;
  }
}

TEST(AccountRecords, RecognitionNeedsANonEmptyLoginOrPassword) {
  for (const std::string_view text :
       {R"({"Parola":"x"})", R"({"eposta":"a"})", R"({"LoginName":"l"})", R"({"Email":7})"}) {
    // A non-string login counts once turned into text, so an e-mail of 7 is enough for
    // recognition.
    EXPECT_TRUE(IsManagedAccountRecord(Json(text))) << text;
  }
  // A password that is blank after trimming, a record with only a display name, and null or object
  // logins are not enough.
  for (const std::string_view text : {R"({"Sifre":"   "})", R"({"Musteri":"x"})", R"({})",
                                      R"({"Email":null})", R"({"Email":{"x":"y"}})", "[1]"}) {
    EXPECT_FALSE(IsManagedAccountRecord(Json(text))) << text;
  }
}

TEST(AccountRecords, WalkFindsNestedRecordsSkipsOddKeysAndSorts) {
  // The root's own fields are not an account. The walk goes into recognised records such as
  // "zeynep" and into unrecognised ones such as "Bayi", uses array indexes as path segments, and
  // skips non-object array items. The key "bad.key" is invalid, so nothing under it is collected.
  const TJson root = Json(R"({
    "Email": "root-is-not-an-account",
    "zeynep": {"KullaniciAdi": "Zeynep", "Sifre": "1",
               "Alt": {"Email": "alt@x", "Sifre": "2"}},
    "Bayi": {"Ad": "bayi", "Musteriler": {"m1": {"Email": "Ali@x", "Sifre": "3"}}},
    "dizi": [null, {"Email": "b@x"}, "metin", 5],
    "bad.key": {"Email": "hidden@x"},
    "str": "x", "num": 5, "flag": true, "nul": null,
    "ali2": {"Email": "ali@x", "Sifre": "4"},
    "bos": {"Musteri": "no login"}
  })");
  const auto accounts = CollectManagedAccounts(root);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& a : accounts) got.emplace_back(a.LoginName, a.NodePath);
  // Here "ali2" comes before "Bayi/Musteriler/m1", an order that plain byte comparison of the
  // paths would reverse.
  const std::vector<std::pair<std::string, std::string>> expected = {
      // Equal logins (ASCII case ignored) are ordered by their path.
      {"ali@x", "ali2"},       {"Ali@x", "Bayi/Musteriler/m1"},
      {"alt@x", "zeynep/Alt"}, {"b@x", "dizi/1"},
      {"Zeynep", "zeynep"},
  };
  EXPECT_EQ(got, expected);
  // NodeName is the last segment of the path, including an array index.
  EXPECT_EQ(accounts[1].NodeName, "m1");
  EXPECT_EQ(accounts[2].NodeName, "Alt");
  EXPECT_EQ(accounts[3].NodeName, "1");
  EXPECT_TRUE(CollectManagedAccounts(Json("\"x\"")).empty());
  EXPECT_TRUE(CollectManagedAccounts(Json("[]")).empty());
  // Accounts stored with small integer keys come back as an array.
  const auto fromArray = CollectManagedAccounts(Json(R"([{"Email":"a"},{"Email":"b"}])"));
  ASSERT_EQ(fromArray.size(), 2u);
  EXPECT_EQ(fromArray[1].NodePath, "1");
}

struct THoursCase {
  long long SecondsBefore;
  std::string_view Expected;
};

// Days appear only when there is at least one; leftover seconds are dropped, so 59 s gives 0 dk.
// For example, 2*86400+3*3600+4*60 = 187440 s reads as 2 days, 3 hours and 4 minutes. Days are
// never folded into larger units.
constexpr std::array<THoursCase, 8> kHoursCases = {{
    {2 * 86400 + 3 * 3600 + 4 * 60, "2 gun 3 saat 4 dk"},
    {59, "0 saat 0 dk"},
    {60, "0 saat 1 dk"},
    {25 * 3600, "1 gun 1 saat 0 dk"},
    {24 * 3600 - 1, "23 saat 59 dk"},
    {24 * 3600, "1 gun 0 saat 0 dk"},
    {0, "0 saat 0 dk"},
    {400LL * 86400 + 61, "400 gun 0 saat 1 dk"},
}};

TEST(AccountRecords, ATypedLoginChoosesByLoginThenEmailThenKey) {
  // All records sit under one root, so the list is sorted as in the walk test and "n1" precedes
  // "n2" among logins that are equal apart from case.
  const auto accounts = CollectManagedAccounts(Json(R"({
    "ali_veli": {"KullaniciAdi": "ali_veli", "Email": "ali.veli", "Sifre": "1"},
    "n1": {"KullaniciAdi": "ali.veli", "Sifre": "2"},
    "n2": {"KullaniciAdi": "ALI.VELI", "Sifre": "3"},
    "n3": {"KullaniciAdi": "veli", "Email": "VELI@X", "Sifre": "4"},
    "n4": {"KullaniciAdi": "veli@x", "Sifre": "5"},
    "a-dup": {"KullaniciAdi": "ayse", "Sifre": "6"},
    "ayse": {"KullaniciAdi": "ayse", "Sifre": "7"},
    "bayi": {"m": {"KullaniciAdi": "mehmet", "Sifre": "8"}}})"));
  struct TCase {
    std::string_view Login;
    std::string_view NodePath;  // empty: none
  };
  // The search order is exact login, then login ignoring case in list order, then e-mail, then
  // node key; blank or unmatched text gives nullptr.
  const TCase cases[] = {
      {"ali.veli", "n1"},  // a login beats another account's e-mail of the same text
      {"ALI.VELI", "n2"},  // the exact letter case first
      {"Ali.Veli", "n1"},  // then without regard to case, in list order
      {"ali_veli", "ali_veli"}, {"veli@x", "n4"},  // a login beats an e-mail that differs in case
                                                   // only
      {"ayse", "ayse"},  // of two equal logins, the one a direct read would take
      {"m", "bayi/m"},   // the node key last
      {"mehmet", "bayi/m"},     {"ali veli", ""}, {"", ""},
  };
  for (const auto& c : cases) {
    const TFirebaseManagedAccount* chosen = ChooseManagedAccount(accounts, c.Login);
    EXPECT_EQ(chosen == nullptr ? std::string() : chosen->NodePath, c.NodePath) << c.Login;
  }
  ASSERT_NE(ChooseManagedAccount(accounts, "mehmet"), nullptr);
  // The node path is split into its segments, one per level.
  EXPECT_EQ(ListedAccountKeys(*ChooseManagedAccount(accounts, "mehmet")),
            (std::vector<std::string>{"bayi", "m"}));
}

TEST(ServiceStatusText, ActiveHours) {
  // The start time is computed as now minus each row's seconds.
  const TDateTime now = EncodeDateTime(2024, 5, 17, 10, 30, 15);
  for (const auto& c : kHoursCases) {
    EXPECT_EQ(FormatServiceActiveHours(now, IncSeconds(now, -c.SecondsBefore)), c.Expected)
        << c.SecondsBefore << " s";
  }
  // A start of zero, a negative start and a start later than now all give empty text.
  EXPECT_EQ(FormatServiceActiveHours(now, 0), "");
  EXPECT_EQ(FormatServiceActiveHours(now, -1), "");
  EXPECT_EQ(FormatServiceActiveHours(now, IncSeconds(now, 1)), "");
}

TEST(MailSettingsRules, ValidityNeedsEnabledHostPortAndSender) {
  TRemoteMailSettings ok;
  ok.Enabled = true;
  ok.Host = "smtp.x";
  ok.Port = 587;
  ok.FromAddress = "a@x";
  EXPECT_TRUE(IsValidMailSettings(ok));
  // Each call copies the valid settings and applies one change, so every expectation below breaks
  // exactly one rule.
  auto broken = [&](auto change) {
    TRemoteMailSettings s = ok;
    change(s);
    return IsValidMailSettings(s);
  };
  EXPECT_FALSE(broken([](auto& s) { s.Enabled = false; }));
  // Host and sender are trimmed before the blank check, and the port must be above zero.
  EXPECT_FALSE(broken([](auto& s) { s.Host = "  "; }));
  EXPECT_FALSE(broken([](auto& s) { s.Port = 0; }));
  EXPECT_FALSE(broken([](auto& s) { s.Port = -1; }));
  EXPECT_FALSE(broken([](auto& s) { s.FromAddress = "\t"; }));
}

TEST(MailSettingsRules, BuiltInSettingsComeFromTheEndpoints) {
  TEndpoints e;
  e.MailHost = " mail.x ";
  e.MailUser = "destek@x";
  e.MailPassword = " p ";
  // The host is trimmed but the password is kept as given. The user name also serves as sender and
  // default recipient. POP-before-SMTP uses the same host on port 110 beside SMTP on 587 without
  // SSL.
  const TRemoteMailSettings s = BuiltInMailSettings(e);
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Host, "mail.x");
  EXPECT_EQ(s.Port, 587);
  EXPECT_FALSE(s.UseSsl);
  EXPECT_EQ(s.UserName, "destek@x");
  EXPECT_EQ(s.Password, " p ");
  EXPECT_EQ(s.FromAddress, "destek@x");
  EXPECT_EQ(s.FromName, "Kora Cloud Backup");
  EXPECT_EQ(s.DefaultToAddresses, "destek@x");
  EXPECT_TRUE(s.PopBeforeSmtp);
  EXPECT_EQ(s.Pop3Host, "mail.x");
  EXPECT_EQ(s.Pop3Port, 110);
}

TEST(TokenPoolRecords, DefaultFlag) {
  // Text is trimmed and case is ignored, and the number 1 counts as true. Only the whole words
  // shown qualify, so "evetx" and "yes" are false.
  for (const std::string_view text : {"true", "\"Evet\"", "\"1\"", "\" TRUE \"", "1", "\"evet\""}) {
    EXPECT_TRUE(ReadJsonFlag(Json(text))) << text;
  }
  for (const std::string_view text :
       {"false", "\"yes\"", "\"0\"", "\"\"", "0", "null", "{}", "\"evetx\""}) {
    EXPECT_FALSE(ReadJsonFlag(Json(text))) << text;
  }
}

TEST(TokenPoolRecords, ExpiryValues) {
  const TDateTime noon = EncodeDateTime(2024, 5, 17, 12, 0, 0);
  // A JSON number is used directly as a TDateTime. Strings may hold a date with a space or 'T'
  // separator, a day.month.year date, or a number with '.' or ',' as decimal mark. Anything else
  // gives 0.
  const std::array<std::pair<std::string_view, TDateTime>, 10> cases = {{
      {"45430.5", 45430.5},
      {"\"2024-05-17 12:00:00\"", noon},
      {"\"2024-05-17T12:00:00\"", noon},
      {"\"17.05.2024 12:00:00\"", noon},
      {"\"45430.5\"", 45430.5},
      {"\"45430,5\"", 45430.5},
      {"\"yarin\"", 0},
      {"null", 0},
      {"true", 0},
      {"{\"a\":1}", 0},
  }};
  for (const auto& [text, expected] : cases) {
    EXPECT_DOUBLE_EQ(ReadJsonDateTime(Json(text)), expected) << text;
  }
}

TEST(TokenPoolRecords, SanitizeTokenKey) {
  // Trimming happens first, then '.', '/' and inner blanks become '_'. A blank key falls back to
  // "kayit".
  EXPECT_EQ(SanitizeTokenKey(" 1234.56/7 "), "1234_56_7");
  EXPECT_EQ(SanitizeTokenKey("  "), "kayit");
  EXPECT_EQ(SanitizeTokenKey("a b"), "a_b");
}

}  // namespace
}  // namespace brevanto
