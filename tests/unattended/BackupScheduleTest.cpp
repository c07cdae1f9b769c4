/*
 * Tests the backup schedule rules: ParseScheduleTime's reading of a time of day with its 02:00:00
 * fallback, IsWeeklyDaySelected's reading of a comma-separated day list, and IsPlanDue over a
 * table of periodic, daily and weekly cases. The due cases run under Berlin's time zone rules so
 * that summer time changes can be checked, some with the present given as a UTC instant. A last
 * test checks how TryResolvePastLocalTime picks between the two instants of a repeated local hour.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "unattended/UnattendedTestSupport.h"
#include "unattended/uBackupSchedule.h"

namespace brevanto {
namespace {

using testing::kBerlinRules;
using testing::Local;
using testing::LocalInstant;
using testing::UtcInstant;

TEST(ScheduleTime, ReadsTimesAndFallsBackToTwoOClock) {
  struct Case {
    const char* text;
    const char* expected;  // "hh:nn:ss"
  };
  // Accepted: hour and minute, optional seconds, one or two digits each, with surrounding spaces
  // trimmed. Everything else, including hour 24, minute 60, second 61, a fourth field, a suffix, a
  // three-digit hour or a dot, reads as 02:00:00.
  constexpr std::array kCases{
      Case{"14:30", "14:30:00"},  Case{" 7:05 ", "07:05:00"},  Case{"23:59:59", "23:59:59"},
      Case{"00:00", "00:00:00"},  Case{"2:5", "02:05:00"},     Case{"", "02:00:00"},
      Case{"   ", "02:00:00"},    Case{"24:00", "02:00:00"},   Case{"12:60", "02:00:00"},
      Case{"12", "02:00:00"},     Case{"ab:cd", "02:00:00"},   Case{"12:30:61", "02:00:00"},
      Case{"-1:30", "02:00:00"},  Case{"12:30pm", "02:00:00"}, Case{"1:2:3:4", "02:00:00"},
      Case{"123:00", "02:00:00"}, Case{"12.30", "02:00:00"},
  };
  for (const Case& c : kCases) {
    // FormatPlanDateTime gives the date, a space and the time; substr(11) skips the ten date
    // characters and the space.
    const std::string formatted = FormatPlanDateTime(ParseScheduleTime(c.text)).substr(11);
    EXPECT_EQ(formatted, c.expected) << "\"" << c.text << "\"";
  }
}

TEST(ScheduleWeekdays, ReadsNumbersAndIgnoresJunk) {
  struct Case {
    const char* days;
    int day;
    bool selected;
  };
  // Items are trimmed and read one by one: an unreadable item is skipped without spoiling the
  // others, but "4x" is not read as 4, a semicolon does not separate, 9 selects nothing and "07"
  // selects day 7.
  constexpr std::array kCases{
      Case{"1,3,5", 3, true}, Case{"1,3,5", 2, false}, Case{" 1 , 7 ", 7, true},
      Case{"", 1, false},     Case{"  ", 0, false},    Case{"x,4", 4, true},
      Case{"x,4", 0, true},   Case{"4x", 4, false},    Case{"1;2", 2, false},
      Case{",,6,", 6, true},  Case{"9", 2, false},     Case{"07", 7, true},
  };
  for (const Case& c : kCases) {
    TBackupPlan plan;
    plan.WeeklyDays = c.days;
    EXPECT_EQ(IsWeeklyDaySelected(plan, c.day), c.selected) << "\"" << c.days << "\" day " << c.day;
  }
}

// One row of the due table; start and lastRun are local wall-clock times, and now is read as UTC
// only around summer time changes, where a local time can be missing or come twice. Days count
// from Sunday as 1, so Wednesday is 4, and a missed selected day is not made up on the next day.
struct TDueCase {
  const char* why;
  const char* type;
  const char* time;
  const char* days;
  int interval;
  bool runOnStart;
  const char* lastRun;  // stored local time, "" for never
  const char* start;    // service start, local
  const char* now;      // local wall clock, or UTC when nowIsUtc
  bool nowIsUtc;
  bool due;
};

// 2024-06-05 is a Wednesday (day 4); Berlin is on summer time then.
constexpr std::array kDueCases{
    TDueCase{"periodic 59:59 after the last run", "periodic", "", "", 60, false,
             "2024-06-05 10:00:00", "2024-06-05 08:00:00", "2024-06-05 10:59:59", false, false},
    TDueCase{"periodic exactly 60 minutes after", "periodic", "", "", 60, false,
             "2024-06-05 10:00:00", "2024-06-05 08:00:00", "2024-06-05 11:00:00", false, true},
    TDueCase{"periodic case-insensitive type", "PERIODIC", "", "", 60, false, "2024-06-05 10:00:00",
             "2024-06-05 08:00:00", "2024-06-05 11:00:00", false, true},
    TDueCase{"periodic with no interval", "periodic", "", "", 0, true, "", "2024-06-05 08:00:00",
             "2024-06-05 11:00:00", false, false},
    TDueCase{"periodic never run, on service start", "periodic", "", "", 60, true, "",
             "2024-06-05 10:00:00", "2024-06-05 10:00:00", false, true},
    TDueCase{"periodic never run, 59 min after start", "periodic", "", "", 60, false, "",
             "2024-06-05 10:00:00", "2024-06-05 10:59:59", false, false},
    TDueCase{"periodic never run, 60 min after start", "periodic", "", "", 60, false, "",
             "2024-06-05 10:00:00", "2024-06-05 11:00:00", false, true},
    TDueCase{"daily, service started after the slot", "daily", "02:00", "", 60, false,
             "2024-06-04 02:05:00", "2024-06-05 10:00:00", "2024-06-05 10:00:30", false, true},
    TDueCase{"daily, already run today", "daily", "02:00", "", 60, false, "2024-06-05 10:01:00",
             "2024-06-05 10:00:00", "2024-06-05 10:30:00", false, false},
    TDueCase{"daily, a second before the slot", "daily", "14:30", "", 60, false,
             "2024-06-04 14:31:00", "2024-06-05 08:00:00", "2024-06-05 14:29:59", false, false},
    TDueCase{"daily, at the slot", "daily", "14:30", "", 60, false, "2024-06-04 14:31:00",
             "2024-06-05 08:00:00", "2024-06-05 14:30:00", false, true},
    TDueCase{"daily, never run, slot passed", "Daily", "14:30", "", 60, false, "",
             "2024-06-05 08:00:00", "2024-06-05 18:00:00", false, true},
    TDueCase{"daily, last run crossed midnight, later that day", "daily", "23:50", "", 60, false,
             "2024-06-05 00:10:00", "2024-06-01 08:00:00", "2024-06-05 00:20:00", false, false},
    TDueCase{"daily, last run crossed midnight, that day's slot", "daily", "23:50", "", 60, false,
             "2024-06-05 00:10:00", "2024-06-01 08:00:00", "2024-06-05 23:50:00", false, true},
    TDueCase{"daily, service down for two days, runs once", "daily", "02:00", "", 60, false,
             "2024-06-03 02:01:00", "2024-06-05 09:00:00", "2024-06-05 09:00:00", false, true},
    TDueCase{"weekly, a selected day after the slot", "weekly", "02:00", "2,4", 60, false,
             "2024-06-03 02:00:10", "2024-06-01 08:00:00", "2024-06-05 02:00:00", false, true},
    TDueCase{"weekly, a day not selected", "weekly", "02:00", "2,5", 60, false,
             "2024-06-03 02:00:10", "2024-06-01 08:00:00", "2024-06-05 12:00:00", false, false},
    TDueCase{"weekly, missed Sunday is not made up on Monday", "weekly", "02:00", "1", 60, false,
             "2024-05-26 02:00:10", "2024-06-03 08:00:00", "2024-06-03 09:00:00", false, false},
    TDueCase{"weekly, junk around the day", "weekly", "02:00", " x , 4 ,,9", 60, false, "",
             "2024-06-01 08:00:00", "2024-06-05 03:00:00", false, true},
    TDueCase{"weekly, no days", "weekly", "02:00", "", 60, false, "", "2024-06-01 08:00:00",
             "2024-06-05 03:00:00", false, false},
    TDueCase{"unknown schedule type", "monthly", "02:00", "1,2,3,4,5,6,7", 60, true, "",
             "2024-06-01 08:00:00", "2024-06-05 03:00:00", false, false},
    TDueCase{"unreadable time counts as 02:00, before", "daily", "25:99", "", 60, false, "",
             "2024-06-01 08:00:00", "2024-06-05 01:59:59", false, false},
    TDueCase{"unreadable time counts as 02:00, at", "daily", "25:99", "", 60, false, "",
             "2024-06-01 08:00:00", "2024-06-05 02:00:00", false, true},
    // The clock was set back: a last run in the future counts as never.
    TDueCase{"clock set back, daily", "daily", "02:00", "", 60, false, "2024-06-06 02:05:00",
             "2024-06-05 08:00:00", "2024-06-05 10:00:00", false, true},
    TDueCase{"clock set back, periodic on service start", "periodic", "", "", 60, true,
             "2024-06-06 02:05:00", "2024-06-05 10:00:00", "2024-06-05 10:00:30", false, true},
    TDueCase{"clock set back, periodic counts from service start", "periodic", "", "", 60, false,
             "2024-06-06 02:05:00", "2024-06-05 10:00:00", "2024-06-05 10:30:00", false, false},
    // Spring forward, 2024-03-31: 02:00 CET (01:00 UTC) becomes 03:00 CEST.
    TDueCase{"spring forward, periodic 30 real minutes later", "periodic", "", "", 60, false,
             "2024-03-31 01:30:00", "2024-03-31 00:00:00", "2024-03-31 01:00:00", true, false},
    TDueCase{"spring forward, periodic 60 real minutes later", "periodic", "", "", 60, false,
             "2024-03-31 01:30:00", "2024-03-31 00:00:00", "2024-03-31 01:30:00", true, true},
    TDueCase{"spring forward, daily slot in the skipped hour, before", "daily", "02:30", "", 60,
             false, "2024-03-30 02:30:00", "2024-03-30 08:00:00", "2024-03-31 00:59:00", true,
             false},
    TDueCase{"spring forward, daily slot in the skipped hour, after", "daily", "02:30", "", 60,
             false, "2024-03-30 02:30:00", "2024-03-30 08:00:00", "2024-03-31 01:00:00", true,
             true},
    // Fall back, 2024-10-27: 03:00 CEST (01:00 UTC) becomes 02:00 CET; 02:00-03:00 comes twice.
    TDueCase{"fall back, daily run in the first 02:31 is not repeated", "daily", "02:30", "", 60,
             false, "2024-10-27 02:31:00", "2024-10-26 08:00:00", "2024-10-27 01:30:00", true,
             false},
    TDueCase{"fall back, periodic 20 real minutes later", "periodic", "", "", 60, true,
             "2024-10-27 02:50:00", "2024-10-26 08:00:00", "2024-10-27 01:10:00", true, false},
    TDueCase{"fall back, periodic an hour after the second 02:50", "periodic", "", "", 60, true,
             "2024-10-27 02:50:00", "2024-10-26 08:00:00", "2024-10-27 02:50:00", true, true},
};

TEST(PlanDue, ScheduleRules) {
  // Every local text in the cases is read with kBerlinRules while zone lives, so the change dates
  // below follow Berlin's calendar.
  const testing::TScopedTimeZone zone(kBerlinRules);
  // Periodic plans fall due once the interval has passed since the last run, boundary included:
  // 10:00 plus 60 minutes is due at 11:00:00, not at 10:59:59. Across spring forward the count is
  // in real time: a last run at local 01:30 is 00:30 UTC, so 01:00 UTC is 30 minutes on and not
  // due, while 01:30 UTC is 60 minutes on and due.
  for (const TDueCase& c : kDueCases) {
    TBackupPlan plan;
    // Both switches are on, so only the schedule fields decide each row.
    plan.Enabled = true;
    plan.AutoRun = true;
    plan.ScheduleType = c.type;
    plan.ScheduleTime = c.time;
    plan.WeeklyDays = c.days;
    plan.IntervalMinutes = c.interval;
    plan.RunOnServiceStart = c.runOnStart;
    // A stored last run later than now counts as never: a daily plan is due after its slot, and a
    // periodic plan counts from the service start, so 30 minutes after a 10:00 start it is not due
    // unless RunOnServiceStart asks for a run at the start.
    plan.LastRunAt = Local(c.lastRun);
    // A daily 02:30 slot on 2024-03-31 never appears on the clock; it counts as passed once the
    // clock jumps, so 00:59 UTC (01:59 CET) is not due and 01:00 UTC (03:00 CEST) is.
    const auto now = c.nowIsUtc ? UtcInstant(c.now) : LocalInstant(c.now);
    // In the repeated hour, a daily run at the first 02:31 (00:31 UTC) is not repeated at 01:30
    // UTC, the second 02:30; a periodic last run at local 02:50 resolves to the latest past
    // instant, so at 01:10 UTC it is only 20 minutes old.
    EXPECT_EQ(IsPlanDue(plan, Local(c.start), now), c.due) << c.why;
  }
}

TEST(PlanDue, SwitchedOffPlansNeverRun) {
  const testing::TScopedTimeZone zone(kBerlinRules);
  TBackupPlan plan;
  plan.ScheduleType = "periodic";
  plan.RunOnServiceStart = true;
  const auto now = LocalInstant("2024-06-05 10:00:00");
  const TDateTime start = Local("2024-06-05 09:00:00");
  plan.Enabled = true;
  plan.AutoRun = true;
  // Never run, RunOnServiceStart set and an hour after the start, so the plan is due; the two
  // refusals below can then come only from the switches.
  ASSERT_TRUE(IsPlanDue(plan, start, now));
  plan.AutoRun = false;
  EXPECT_FALSE(IsPlanDue(plan, start, now)) << "enabled, not run by the service";
  plan.AutoRun = true;
  plan.Enabled = false;
  EXPECT_FALSE(IsPlanDue(plan, start, now)) << "disabled";
}

TEST(PlanDue, RepeatedHourResolvesToTheLatestPastInstant) {
  const testing::TScopedTimeZone zone(kBerlinRules);
  std::chrono::system_clock::time_point instant;
  // 02:50 on 2024-10-27 is 00:50 UTC (summer time) and 01:50 UTC (winter time).
  ASSERT_TRUE(TryResolvePastLocalTime(Local("2024-10-27 02:50:00"),
                                      UtcInstant("2024-10-27 01:10:00"), instant));
  // At 01:10 UTC only the summer-time instant, 00:50 UTC, has passed, so it is the one given.
  EXPECT_EQ(instant, UtcInstant("2024-10-27 00:50:00"));
  ASSERT_TRUE(TryResolvePastLocalTime(Local("2024-10-27 02:50:00"),
                                      UtcInstant("2024-10-27 03:00:00"), instant));
  // At 03:00 UTC both have passed and the later one, 01:50 UTC, is given.
  EXPECT_EQ(instant, UtcInstant("2024-10-27 01:50:00"));
  // At 00:40 UTC neither has come yet, so no instant is given.
  EXPECT_FALSE(TryResolvePastLocalTime(Local("2024-10-27 02:50:00"),
                                       UtcInstant("2024-10-27 00:40:00"), instant));
  // A zero local time is refused as well.
  EXPECT_FALSE(TryResolvePastLocalTime(0, UtcInstant("2024-10-27 00:40:00"), instant));
}

}  // namespace
}  // namespace brevanto
