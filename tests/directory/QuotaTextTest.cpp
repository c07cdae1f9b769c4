/*
 * Checks two text rules: FormatQuotaSize picks B, KB, MB, GB or TB by powers of 1024 and prints
 * two decimals with a given or locale separator, and SanitizeAccountFolderName makes an account
 * name usable as a folder name.
 */
#include <gtest/gtest.h>

#include <array>
#include <clocale>
#include <cstdint>
#include <limits>
#include <string_view>

#include "directory/uAccountDriveContext.h"
#include "directory/uDriveQuotaManager.h"

namespace brevanto {
namespace {

struct TSizeCase {
  std::int64_t Bytes;
  std::string_view Text;  // with "," as the decimal separator
};

// Below 1024 the byte count is printed whole with no decimals; 1048575 stays in KB as 1024,00
// because the unit changes only at exactly 1048576; negative values stay in bytes.
constexpr std::array<TSizeCase, 12> kSizeCases = {{
    {0, "0 B"},
    {1023, "1023 B"},
    {1024, "1,00 KB"},
    {1536, "1,50 KB"},
    {1048575, "1024,00 KB"},
    {1048576, "1,00 MB"},
    {99 * 1048576LL, "99,00 MB"},
    {1073741824LL, "1,00 GB"},
    {1610612736LL, "1,50 GB"},
    {1099511627776LL, "1,00 TB"},
    {5 * 1099511627776LL + 549755813888LL, "5,50 TB"},
    {-5, "-5 B"},
}};

TEST(QuotaSize, UnitsAndTheGivenSeparator) {
  for (const auto& c : kSizeCases) {
    EXPECT_EQ(FormatQuotaSize(c.Bytes, ','), c.Text) << c.Bytes;
  }
  // TB is the largest unit, so the int64 maximum, 2^63 bytes, prints as 2^23 = 8388608.00 TB.
  EXPECT_EQ(FormatQuotaSize(std::numeric_limits<std::int64_t>::max(), '.'), "8388608.00 TB");
}

TEST(QuotaSize, TheLocaleDecidesTheSeparator) {
  // Only the C locale is installed on the build machines; its separator is ".".
  ASSERT_NE(std::setlocale(LC_NUMERIC, "C"), nullptr);
  // Without a separator argument the separator of the current LC_NUMERIC locale is used, which is
  // '.' in the C locale.
  EXPECT_EQ(FormatQuotaSize(1024), "1.00 KB");
  EXPECT_EQ(FormatQuotaSize(1023), "1023 B");
}

TEST(AccountFolderName, Sanitized) {
  const std::array<std::pair<std::string_view, std::string_view>, 6> cases = {{
      {"A/B: C", "A-B- C"},
      {"  x\\y*z?\"<>|  ", "x-y-z-----"},
      {"   ", "Hesap"},
      {"", "Hesap"},
      {"\xC3\x87i\xC3\xA7"
       "ek Ltd.",
       "\xC3\x87i\xC3\xA7"
       "ek Ltd."},
      {"a..b", "a..b"},
  }};
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(SanitizeAccountFolderName(input), expected) << "[" << input << "]";
  }
}

}  // namespace
}  // namespace brevanto
