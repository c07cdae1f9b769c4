/*
 * Checks the string protection helpers. ProtectString turns text into a one-line value with a
 * "dpapi:" prefix that differs on every call, and UnprotectString or TryUnprotectString turn it
 * back. A prefixed value that cannot be read fails with one fixed error message. Text without the
 * exact prefix passes through as itself.
 */
#include <gtest/gtest.h>

#include "FoundationTestSupport.h"
#include "common/Errors.h"
#include "foundation/uSecureString.h"

namespace brevanto {
namespace {

using SecureString = testing::TFoundationTest;

// Empty text protects to empty. Unprotecting empty succeeds and overwrites the previous content of
// the output.
TEST_F(SecureString, EmptyStaysEmpty) {
  EXPECT_EQ(ProtectString(""), "");
  std::string plain = "x";
  EXPECT_TRUE(TryUnprotectString("", plain));
  EXPECT_EQ(plain, "");
}

TEST_F(SecureString, RoundTripOfTurkishTextAndFreshFormEachTime) {
  const std::string text = "\xC5\x9Eifre: \xC4\xB0\xC3\xA7\xC3\xB6\xC4\x9F\xC3\xBC";
  const std::string first = ProtectString(text);
  const std::string second = ProtectString(text);
  EXPECT_TRUE(IsProtectedString(first));
  // Two protections of the same text differ, yet both read back to it.
  EXPECT_NE(first, second);
  EXPECT_EQ(first.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(UnprotectString(first), text);
  EXPECT_EQ(UnprotectString(second), text);
}

TEST_F(SecureString, WrappedOrIndentedValueUnprotects) {
  const std::string stored = ProtectString("secret");
  // substr(6) removes the six-character "dpapi:" prefix. The body is then split with CR LF and
  // spaces, a tab and a trailing newline, and unprotecting ignores all of them.
  const std::string body = stored.substr(6);
  const std::string wrapped = "dpapi:" + body.substr(0, 10) + "\r\n  " + body.substr(10, 10) +
                              "\t" + body.substr(20) + "\n";
  std::string plain;
  ASSERT_TRUE(TryUnprotectString(wrapped, plain));
  EXPECT_EQ(plain, "secret");
}

TEST_F(SecureString, UnreadableValues) {
  const std::string foreign = ProtectString("secret");
  // After the switch, the value protected before it no longer reads.
  BREVANTO_SWITCH_MACHINE();
  struct Case {
    std::string text;
    const char* why;
  };
  const Case kCases[] = {{"dpapi:", "prefix alone"},
                         {"dpapi:not base64!", "not Base64"},
                         {"dpapi:AAAA", "too short to be a blob"},
                         {foreign, "protected on another machine"}};
  for (const Case& c : kCases) {
    std::string plain;
    EXPECT_FALSE(TryUnprotectString(c.text, plain)) << c.why;
    try {
      (void)UnprotectString(c.text);
      ADD_FAILURE() << "no error for " << c.why;
    } catch (const EBrevantoError& e) {
      // Every kind of failure raises EBrevantoError with the same message.
      EXPECT_STREQ(e.what(), "Gizli bilgi okunamadi: Veri gecersiz") << c.why;
    }
  }
}

TEST_F(SecureString, PrefixIsCaseSensitive) {
  std::string plain;
  EXPECT_FALSE(IsProtectedString("DPAPI:abc"));
  // Without the exact lowercase prefix the text counts as unprotected, and TryUnprotectString
  // returns it unchanged and reports success.
  ASSERT_TRUE(TryUnprotectString("DPAPI:abc", plain));
  EXPECT_EQ(plain, "DPAPI:abc");
  ASSERT_TRUE(TryUnprotectString("plain value", plain));
  EXPECT_EQ(plain, "plain value");
}

}  // namespace
}  // namespace brevanto
