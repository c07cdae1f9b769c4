// The self-update's pure rules: descriptor aliases, version order, version markers, addresses.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/Json.h"
#include "directory/uAppUpdater.h"

namespace brevanto {
namespace {

// Each row parses a JSON descriptor and checks every field that ReadUpdateInfo fills. FWhy is
// streamed with each failure, so a broken row names itself. The rows pin several rules. Version
// beats Surum, and Surum beats Versiyon, whatever the key order. PanelUrl beats AppUrl. Keys match
// regardless of case, surrounding blanks and quotes. Values are trimmed. Numbers and Booleans are
// read as their text.
TEST(UpdateDescriptor, AliasTable) {
  struct TCase {
    const char* FWhy;
    const char* FJson;
    const char* FVersion;
    const char* FControlUrl;
    const char* FServiceUrl;
    const char* FNotes;
    bool FEnabled;
  };
  // The element count in the type must equal the rows listed, or the missing rows are
  // value-initialized with null pointers.
  constexpr std::array<TCase, 12> cases{{
      {"canonical keys",
       R"({"Version":"1.2.3.4","ControlUrl":"https://x/c","ServiceUrl":"https://x/s","Notes":"n","Enabled":true})",
       "1.2.3.4", "https://x/c", "https://x/s", "n", true},
      {"Surum alone", R"({"Surum":" 2.0 "})", "2.0", "", "", "", true},
      {"Version wins over Surum whatever the order", R"({"Surum":"1","Version":"2"})", "2", "", "",
       "", true},
      {"Surum wins over Versiyon", R"({"Versiyon":"3","Surum":"2"})", "2", "", "", "", true},
      {"keys without case, blanks and quotes",
       R"({" \"version\" ":"5","kontrolurl":"https://k","SERVISURL":"https://s","notlar":"x"})",
       "5", "https://k", "https://s", "x", true},
      {"control URL aliases in order", R"({"AppUrl":"a","PanelUrl":"p"})", "", "p", "", "", true},
      {"a number and a Boolean as text", R"({"Version":7,"Aciklama":true})", "7", "", "", "true",
       true},
      {"Aktif evet", R"({"Aktif":"Evet"})", "", "", "", "", true},
      {"Aktif aktif", R"({"Aktif":"AKTIF"})", "", "", "", "", true},
      {"Enabled 1", R"({"Enabled":"1"})", "", "", "", "", true},
      {"Enabled false", R"({"Enabled":false})", "", "", "", "", false},
      {"Aktif any other word", R"({"Aktif":"hayir"})", "", "", "", "", false},
  }};
  for (const auto& c : cases) {
    const auto node = TryParseJson(c.FJson);
    ASSERT_TRUE(node.has_value()) << c.FWhy;
    const TUpdateInfo info = ReadUpdateInfo(*node);
    EXPECT_EQ(info.Version, c.FVersion) << c.FWhy;
    EXPECT_EQ(info.ControlUrl, c.FControlUrl) << c.FWhy;
    EXPECT_EQ(info.ServiceUrl, c.FServiceUrl) << c.FWhy;
    EXPECT_EQ(info.Notes, c.FNotes) << c.FWhy;
    EXPECT_EQ(info.Enabled, c.FEnabled) << c.FWhy;
  }
  // "1" enables but " 2 " does not, so a numeric string enables only when it is exactly one.
  const auto enabledTwo = TryParseJson(R"({"Enabled":" 2 "})");
  EXPECT_FALSE(ReadUpdateInfo(*enabledTwo).Enabled) << "only exactly 1 counts";
  // Checksums are trimmed and lowercased, and ServisSha256 fills ServiceSha256 just as the
  // canonical key would.
  const auto sha = TryParseJson(R"({"ControlSha256":" ABCDEF ","ServisSha256":"0a"})");
  EXPECT_EQ(ReadUpdateInfo(*sha).ControlSha256, "abcdef");
  EXPECT_EQ(ReadUpdateInfo(*sha).ServiceSha256, "0a");
}

TEST(UpdateVersions, CompareTable) {
  struct TCase {
    const char* FA;
    const char* FB;
    int FSign;
  };
  constexpr std::array<TCase, 12> cases{{
      {"1.2", "1.2.0.0", 0},
      {"1.10.0.0", "1.9.9.9", 1},
      {"1.9.9.9", "1.10.0.0", -1},
      {"2", "1.99.99.99", 1},
      {" 1 . 2 ", "1.2", 0},
      {"1.x.3", "1.0.3", 0},
      {"", "0.0.0.0", 0},
      {"0.0.0.1", "", 1},
      {"1.2.3.4.5", "1.2.3.4", 1},
      {"1.2.3.4", "1.2.3.4.0", 0},
      {"-1", "0", -1},
      {"2147483647", "-2147483648", 1},
  }};
  for (const auto& c : cases) {
    const int result = CompareVersions(c.FA, c.FB);
    // Only the sign is compared, because any positive or negative result is accepted. For example,
    // 7 maps to 1 - 0 = 1.
    EXPECT_EQ((result > 0) - (result < 0), c.FSign) << c.FA << " vs " << c.FB;
  }
}

// FindVersionMarker searches raw bytes for the prefix followed by a NUL-terminated version. The
// rows reject an unterminated text, a trailing dot, an empty part, five parts, a six-digit part
// and letters.
TEST(UpdateVersions, MarkerTable) {
  const std::string p(kVersionMarkerPrefix);
  using namespace std::string_literals;
  struct TCase {
    std::string FBytes;
    const char* FExpected;
  };
  // Not constexpr because the rows hold std::string. The "\0"s suffix is needed because a plain
  // "\0" would append nothing when treated as a C string.
  const std::array<TCase, 10> cases{{
      {"\x7F"
       "ELF..." +
           p + "1.2.3.4" + "\0"s + "tail",
       "1.2.3.4"},
      {p + "7\0"s, "7"},
      // The prefix alone (a reader's own constant) is no marker; the next well-formed one is.
      {p + "\0"s + p + "0.1.0.0\0"s, "0.1.0.0"},
      {p + "1.2.3.4", ""},  // not terminated
      {p + "1.2.\0"s, ""},
      {p + "1..2\0"s, ""},
      {p + "1.2.3.4.5\0"s, ""},
      {p + "123456.1\0"s, ""},
      {p + "1.2a\0"s, ""},
      {"nothing here", ""},
  }};
  for (const auto& c : cases) EXPECT_EQ(FindVersionMarker(c.FBytes), c.FExpected) << c.FBytes;
  // The build version must be positive and have exactly four parts, which means three dots.
  EXPECT_EQ(CompareVersions(GetBuildVersion(), "0.0.0.1") > 0, true);
  EXPECT_EQ(std::count(GetBuildVersion().begin(), GetBuildVersion().end(), '.'), 3);
}

TEST(UpdateVersions, ThisProgramCarriesTheBuildVersion) {
  // This test program links the updater, so its own file holds the marker.
  EXPECT_EQ(GetAppVersion(), GetBuildVersion());
  EXPECT_NE(GetAppVersion(), "0.0.0.0");
}

TEST(UpdateAddresses, OnlyHttpsOrThisMachine) {
  struct TCase {
    const char* FUrl;
    bool FAllowed;
  };
  constexpr std::array<TCase, 14> cases{{
      {"https://releases.brevanto.io/BrevantoService", true},
      {"HTTPS://releases.brevanto.io/x", true},
      {"http://127.0.0.1:8080/releases/x", true},
      {"http://localhost/x", true},
      {"http://[::1]:9/x", true},
      {"http://releases.brevanto.io/x", false},
      {"http://127.0.0.2/x", false},
      {"http://127.0.0.1.evil.test/x", false},
      {"http://127.0.0.1@evil.test/x", false},
      {"https://user@releases.brevanto.io/x", false},
      {"http://localhost\\@evil.test/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///usr/bin/x", false},
      {"https:///x", false},
  }};
  for (const auto& c : cases) EXPECT_EQ(IsAllowedUpdateUrl(c.FUrl), c.FAllowed) << c.FUrl;
}

}  // namespace
}  // namespace brevanto
