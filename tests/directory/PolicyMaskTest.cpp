#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "directory/uBackupPolicyStore.h"

namespace brevanto {
namespace {

struct TMaskCase {
  std::string_view Name;
  std::string_view Mask;
  bool Matches;
};

constexpr std::array<TMaskCase, 45> kMaskCases = {{
    {"rapor.docx", "*.docx", true},
    {"RAPOR.DOCX", "*.docx", true},
    {"rapor.docx.bak", "*.docx", false},  // the mask covers the whole name
    {"rapor.doc", "*.docx", false},
    {"~$rapor.docx", "~*", true},
    {"a~b", "~*", false},
    {"x.tmp", "*.tmp", true},
    {".tmp", "*.tmp", true},
    {"tmp", "*.tmp", false},
    {"", "*", true},
    {"", "?", false},
    {"", "", true},
    {"a", "", false},
    {"abc", "a?c", true},
    {"ac", "a?c", false},
    {"abbc", "a?c", false},
    {"abc", "???", true},
    {"abcd", "???", false},
    {"a1.log", "a[0-9].log", true},
    {"ax.log", "a[0-9].log", false},
    {"ax.log", "a[!0-9].log", true},
    {"a5.log", "a[!0-9].log", false},
    {"B.txt", "[a-c].txt", true},
    {"b.txt", "[A-C].txt", true},
    {"d.txt", "[a-c].txt", false},
    {"x.txt", "[xyz].txt", true},
    {"-.txt", "[a-].txt", true},  // a "-" at the end of a set is itself
    {"abc", "a[bc", false},       // unclosed set: malformed, no match
    {"a[bc", "a[bc", false},
    {"a", "[]", false},  // empty set: malformed
    {"a", "[!]", false},
    {"a]b", "a]b", true},  // "]" outside a set is a plain character
    {"aXXbYYc", "a*b*c", true},
    {"abcbxd", "a*b?d", true},
    {"abcbd", "a*b?d", false},
    {"ab", "a**b", true},
    {"mississippi", "*sip*", true},
    {"mississippi", "m*iss*ppi", true},
    {"mississippi", "m*iss*ppx", false},
    {"\xC3\x87"
     "ALI\xC5\x9E.txt",
     "\xC3\xA7"
     "al\xC4\xB1\xC5\x9F*",
     true},                                                    // ÇALIŞ vs çalış
    {"\xC4\x9E\xC3\x96Z.txt", "\xC4\x9F\xC3\xB6z.TXT", true},  // ĞÖZ vs ğöz
    {"\xC3\xBC.txt", "?.txt", true},                           // one character, not one byte
    {"\xC3\xBC.txt", "??.txt", false},
    {"bad\xFF.txt", "bad?.txt", true},  // an invalid byte is still one character
    {"x.txt", "x\xFF.txt", false},      // an invalid mask matches nothing
}};

TEST(PolicyMask, Table) {
  for (const auto& c : kMaskCases) {
    EXPECT_EQ(PolicyMaskMatches(c.Name, c.Mask), c.Matches)
        << "name [" << c.Name << "] mask [" << c.Mask << "]";
  }
}

TEST(PolicyMask, MalformedMasksAreRecognised) {
  for (const std::string_view mask : {"a[bc", "[", "[!", "[]", "[!]", "x\xC3"}) {
    EXPECT_FALSE(IsValidPolicyMask(mask)) << mask;
  }
  for (const std::string_view mask : {"*", "[a-z]*", "]", "a-b", "[!a]"}) {
    EXPECT_TRUE(IsValidPolicyMask(mask)) << mask;
  }
}

TEST(PolicyMask, LongNamesStayFast) {
  // Backtracking on the last star only: no exponential blow-up on hostile masks.
  const std::string name(20000, 'a');
  EXPECT_FALSE(PolicyMaskMatches(name, "*a*a*a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(PolicyMaskMatches(name + "b", "*a*a*a*a*a*a*a*a*a*a*b"));
}

TEST(PolicyAllows, ExcludeWinsAndIncludeFiltersOnTheNameOnly) {
  TBackupPolicy p;
  p.IncludePatterns = {"*.docx"};
  p.ExcludePatterns = {"~*"};
  EXPECT_TRUE(p.HasRules());
  const std::array<std::pair<std::string_view, bool>, 8> files = {{
      {"C:\\Belgeler\\~$rapor.docx", false},
      {"C:\\Belgeler\\rapor.docx", true},
      {"/home/u/belge.pdf", false},
      {"alt/klasor/teklif.DOCX", true},
      {"~dir/teklif.docx", true},  // folders are not judged
      {"rapor.docx/", false},      // nothing after the last separator
      {"rapor.docx", true},
      {"", false},
  }};
  for (const auto& [path, allowed] : files) {
    EXPECT_EQ(PolicyAllowsFile(p, path), allowed) << path;
  }
  TBackupPolicy none;
  EXPECT_FALSE(none.HasRules());
  EXPECT_TRUE(PolicyAllowsFile(none, "anything.bin"));
  TBackupPolicy excludeOnly;
  excludeOnly.ExcludePatterns = {"*.tmp", "[unclosed"};
  EXPECT_TRUE(PolicyAllowsFile(excludeOnly, "a.txt"));
  EXPECT_FALSE(PolicyAllowsFile(excludeOnly, "a.TMP"));
  TBackupPolicy malformedInclude;
  malformedInclude.IncludePatterns = {"[unclosed"};
  EXPECT_FALSE(PolicyAllowsFile(malformedInclude, "unclosed"));
}

}  // namespace
}  // namespace brevanto
