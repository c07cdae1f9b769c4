/*
 * Checks the string helpers and the printf-style Format wrapper, one rule per test. The rules are
 * trimming, comparison that ignores only ASCII case, splitting that keeps empty fields, integer
 * parsing of the whole text, UTF-8 validation, and formatting that copes with too few arguments.
 * Each expectation gives the exact result, so a change in behaviour breaks the test.
 */
#include <gtest/gtest.h>

#include <array>

#include "common/Format.h"
#include "common/Strings.h"

namespace brevanto {
namespace {

TEST(Strings, TrimRemovesBlanksAndControlCharacters) {
  // Tab, CR and LF are trimmed like spaces at both ends; TrimLeft and TrimRight each leave the
  // other end alone.
  EXPECT_EQ(Trim(" \t\r\n abc \r\n"), "abc");
  EXPECT_EQ(Trim(""), "");
  EXPECT_EQ(TrimLeft("  a "), "a ");
  EXPECT_EQ(TrimRight("  a "), "  a");
}

TEST(Strings, SameTextIgnoresOnlyAsciiCase) {
  EXPECT_TRUE(SameText("Folder", "fOLDER"));
  EXPECT_FALSE(SameText("Folder", "Folders"));
  // Turkish letters are compared exactly.
  EXPECT_FALSE(SameText("\xC4\xB0", "i"));
  // StartsText and EndsText take the prefix or suffix first and the text second.
  EXPECT_TRUE(StartsText("DPAPI:", "dpapi:xyz"));
  EXPECT_TRUE(EndsText(".FDB", "data.fdb"));
}

TEST(Strings, SplitKeepsEmptyParts) {
  // Two adjacent separators leave an empty part between them: "a;;b" gives three parts.
  EXPECT_EQ(Split("a;;b", ';'), (std::vector<std::string>{"a", "", "b"}));
  // SplitAny splits on each character in the set.
  EXPECT_EQ(SplitAny("a;b,c", ";,"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ReplaceAll("a;b;c", ";", ", "), "a, b, c");
}

TEST(Strings, TryParseIntAcceptsOnlyWholeDecimalText) {
  struct Case {
    const char* text;
    bool ok;
    int value;
  };
  // Each case gives the text, whether it parses, and the value on success. A leading blank,
  // trailing letters, a fraction and a value beyond int range are all refused.
  constexpr std::array kCases{
      Case{"60", true, 60},  Case{"-5", true, -5},          Case{"+7", true, 7},
      Case{"", false, 0},    Case{" 60", false, 0},         Case{"60a", false, 0},
      Case{"1.5", false, 0}, Case{"99999999999", false, 0}, Case{"abc", false, 0}};
  for (const Case& c : kCases) {
    int value = 0;
    EXPECT_EQ(TryParseInt(c.text, value), c.ok) << c.text;
    // The value is checked only on success, since what a failed parse leaves in it is not fixed
    // here.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST(Strings, Utf8Validation) {
  EXPECT_TRUE(
      IsValidUtf8("Ba\xC5\x9F"
                  "ar\xC4\xB1l\xC4\xB1"));
  EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));      // overlong slash
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(IsValidUtf8("abc\xE2\x82"));   // cut short
}

TEST(Format, PrintfPatternsAndMismatch) {
  EXPECT_EQ(Format("%d veritabani yedeklendi, %d hata.", 3, 1), "3 veritabani yedeklendi, 1 hata.");
  // %s accepts both a std::string and a C string.
  EXPECT_EQ(Format("%s: %s", std::string("a"), "b"), "a: b");
  // Too few arguments never reads past them.
  EXPECT_EQ(Format("%d %d", 1), "%d %d");
}

}  // namespace
}  // namespace brevanto
