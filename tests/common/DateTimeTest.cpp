/*
 * Checks the date-time helpers. The cases cover the day-count encoding, whose day zero is
 * 1899-12-30 with the time of day as a fraction, Sunday-first weekday numbers, and whole-minute
 * differences. They also cover local conversion across a daylight-saving change, UTC round trips,
 * the forms the plan parser accepts and rejects, and the empty stored form of zero.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <ctime>

#include "common/DateTime.h"
#include "support/TestSupport.h"

namespace brevanto {
namespace {

TEST(DateTime, EncodeMatchesTheStoredEpoch) {
  EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 30), 0.0);
  EXPECT_DOUBLE_EQ(EncodeDateTime(1900, 1, 1), 2.0);
  // Noon is half a day, so 2024-02-29 12:00 lands on day 45351 plus .5.
  EXPECT_DOUBLE_EQ(EncodeDateTime(2024, 2, 29, 12), 45351.5);
  const TDateTimeParts p = DecodeDateTime(EncodeDateTime(2024, 2, 29, 23, 59, 58, 999));
  EXPECT_EQ(p.Year, 2024);
  EXPECT_EQ(p.Month, 2);
  EXPECT_EQ(p.Day, 29);
  EXPECT_EQ(p.Hour, 23);
  EXPECT_EQ(p.Minute, 59);
  EXPECT_EQ(p.Second, 58);
  EXPECT_EQ(p.Millisecond, 999);
}

TEST(DateTime, DayOfWeekStartsOnSunday) {
  EXPECT_EQ(DayOfWeek(EncodeDateTime(2024, 6, 2)), 1);          // Sunday
  EXPECT_EQ(DayOfWeek(EncodeDateTime(2024, 6, 8, 23, 59)), 7);  // Saturday
  // Day zero itself falls on a Saturday, the last day of the Sunday-first numbering.
  EXPECT_EQ(DayOfWeek(EncodeDateTime(1899, 12, 30)), 7);
}

TEST(DateTime, MinutesBetweenTruncatesWholeMinutes) {
  const TDateTime start = EncodeDateTime(2024, 3, 10, 1, 0, 0);
  struct Case {
    int seconds;
    long long minutes;
  };
  // The rows check truncation: 59 s gives 0, and 3599 s gives 59. Swapping the arguments must give
  // the same non-negative count.
  constexpr std::array kCases{Case{0, 0},     Case{59, 0},    Case{3599, 59},
                              Case{3600, 60}, Case{3601, 60}, Case{86400, 1440}};
  for (const Case& c : kCases) {
    const TDateTime later = IncSeconds(start, c.seconds);
    EXPECT_EQ(MinutesBetween(later, start), c.minutes) << c.seconds << " s";
    EXPECT_EQ(MinutesBetween(start, later), c.minutes) << c.seconds << " s, reversed";
  }
}

TEST(DateTime, LocalConversionFollowsDaylightSavingRules) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows takes its zone rules from the system settings, not from TZ names; "
                  "check the DST change once on a Windows machine set to a zone with DST";
#else
  // Berlin moves from 02:00 to 03:00 on 2024-03-31: one real hour later the wall clock says 04:30.
  testing::TScopedEnv tz("TZ", "Europe/Berlin");
  // tzset makes the C library read TZ again after it changes; without it, the process could keep
  // its previous zone.
  tzset();
  const TDateTime before = EncodeDateTime(2024, 3, 31, 1, 30);
  const auto instant = FromLocalDateTime(before);
  const TDateTime after = ToLocalDateTime(instant + std::chrono::hours(1));
  EXPECT_EQ(FormatPlanDateTime(after), "2024-03-31 03:30:00");
  // Minutes are counted on the wall clock the files store.
  EXPECT_EQ(MinutesBetween(after, before), 120);
  // TZ is removed and tzset is called again, so the following tests do not run in the Berlin zone.
  UnsetEnvironmentValue("TZ");
  tzset();
#endif
}

TEST(DateTime, UtcRoundTrip) {
  // The instant 1,700,000,000 seconds after the Unix epoch must format as the UTC wall time shown,
  // and converting back must give the same instant.
  const auto instant = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(FormatPlanDateTime(ToUtcDateTime(instant)), "2023-11-14 22:13:20");
  EXPECT_EQ(FromUtcDateTime(ToUtcDateTime(instant)), instant);
}

TEST(DateTime, ParsePlanDateTimeForms) {
  struct Case {
    const char* text;
    bool ok;
    const char* formatted;
  };
  // The accepted forms are ISO with a blank or T, dotted day-month-year, one-digit fields,
  // repeated blanks, and a missing seconds part or time part. The rejected inputs include
  // impossible dates and hours as well as trailing text.
  constexpr std::array kCases{
      Case{"2024-05-06 07:08:09", true, "2024-05-06 07:08:09"},
      Case{"  2024-05-06 07:08:09 ", true, "2024-05-06 07:08:09"},
      Case{"2024-05-06T07:08:09", true, "2024-05-06 07:08:09"},
      Case{"06.05.2024 07:08:09", true, "2024-05-06 07:08:09"},
      Case{"6.5.2024 7:08:09", true, "2024-05-06 07:08:09"},
      Case{"2024-5-6 7:8:9", true, "2024-05-06 07:08:09"},
      Case{"2024-05-06   07:08:09", true, "2024-05-06 07:08:09"},
      Case{"2024-05-06 07:08", true, "2024-05-06 07:08:00"},
      Case{"2024-05-06", true, "2024-05-06 00:00:00"},
      Case{"06.05.2024", true, "2024-05-06 00:00:00"},
      Case{"", false, ""},
      Case{"2024-02-30 00:00:00", false, ""},
      Case{"2024-05-06 24:00:00", false, ""},
      Case{"2024-05-06 07:08:09x", false, ""},
      Case{"yesterday", false, ""},
      // Run together: no blank between date and time.
      Case{"2024-05-0607:08:09", false, ""},
      Case{"06.05.202407:08:09", false, ""},
      Case{"2024-05-06T", false, ""},
      Case{"2024-05-06TT07:08:09", false, ""},
      // Signs, inner blanks and over-long fields are no date-time.
      Case{"2024-+5-06 07:08:09", false, ""},
      Case{"2024- 5-06 07:08:09", false, ""},
      Case{"2024-05-06 07: 8:09", false, ""},
      Case{"2024-05-06 07:08:090", false, ""},
      Case{"20245-05-06 07:08:09", false, ""},
      Case{"2024-005-06 07:08:09", false, ""},
      Case{"24-05-06 07:08:09", false, ""},
      Case{"2024-05-06 07:08:", false, ""},
      Case{"2024-05-06 07", false, ""},
  };
  for (const Case& c : kCases) {
    // value starts at 123, so a failed parse must visibly reset it to 0 and a successful one must
    // overwrite it.
    TDateTime value = 123;
    EXPECT_EQ(TryParsePlanDateTime(c.text, value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(FormatPlanDateTime(value), c.formatted) << c.text;
    } else {
      EXPECT_EQ(value, 0) << c.text;
    }
  }
}

TEST(DateTime, StoredFormOfNeverIsEmpty) {
  // Zero, which is midnight of day zero, is stored as an empty string.
  EXPECT_EQ(FormatStoredDateTime(0), "");
  EXPECT_EQ(FormatStoredDateTime(EncodeDateTime(2024, 1, 2, 3, 4, 5)), "2024-01-02 03:04:05");
}

}  // namespace
}  // namespace brevanto
