/*
 * Implements the schedule rules: reading a "ScheduleTime" text, matching weekly days, mapping a
 * stored local time back to a real instant, and deciding whether a plan is due. IsPlanDue resolves
 * LastRunAt (and, for periodic plans, the service start) through TryResolvePastLocalTime, then
 * measures periodic intervals in whole minutes between instants and compares daily and weekly
 * slots as millisecond-rounded local times. No state is kept between calls; the results depend
 * only on the arguments and the OS time-zone rules behind FromLocalDateTime and ToLocalDateTime.
 */
#include "unattended/uBackupSchedule.h"

#include <cctype>
#include <cmath>
#include <vector>

#include "common/Strings.h"

namespace brevanto {
namespace {

using TInstant = std::chrono::system_clock::time_point;

// Hour of the fallback time, 02:00, returned for any unreadable ScheduleTime.
constexpr int kDefaultScheduleHour = 2;

// A TDateTime counts days, so 0.5 becomes 43,200,000 ms; equality tests on these integers ignore
// floating-point noise below a millisecond.
long long RoundedMs(TDateTime value) {
  return std::llround(value * 86'400'000.0);
}

// One or two decimal digits, nothing else.
bool TryParseTimePart(std::string_view text, int limit, int& value) {
  // "7" and "07" both give 7; "123", "" and "+7" are rejected, as is any value above limit.
  if (text.empty() || text.size() > 2) return false;
  value = 0;
  for (const char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
    value = value * 10 + (c - '0');
  }
  return value <= limit;
}

// The cast truncates, so 59 min 59 s counts as 59 minutes.
long long WholeMinutes(TInstant from, TInstant to) {
  return std::chrono::duration_cast<std::chrono::minutes>(to - from).count();
}

}  // namespace

TDateTime ParseScheduleTime(std::string_view text) {
  // The result carries no date part, only the time of day, so callers add it to a day.
  const TDateTime fallback = EncodeDateTime(1899, 12, 30, kDefaultScheduleHour);
  const std::string trimmed = Trim(text);
  if (trimmed.empty()) return fallback;
  // "1:05" gives 01:05 and "14:30:15" keeps its seconds; "24:00", "14" or "14:30:15:00" fall back
  // to 02:00.
  const std::vector<std::string> parts = Split(trimmed, ':');
  if (parts.size() != 2 && parts.size() != 3) return fallback;
  int hour = 0, minute = 0, second = 0;
  if (!TryParseTimePart(parts[0], 23, hour) || !TryParseTimePart(parts[1], 59, minute)) {
    return fallback;
  }
  if (parts.size() == 3 && !TryParseTimePart(parts[2], 59, second)) return fallback;
  return EncodeDateTime(1899, 12, 30, hour, minute, second);
}

bool IsWeeklyDaySelected(const TBackupPlan& plan, int day) {
  const std::string days = Trim(plan.WeeklyDays);
  if (days.empty()) return false;
  for (const std::string& part : Split(days, ',')) {
    int value = 0;
    // "2, x, 4" holds 2, 0 and 4, so day 4 matches.
    if (!TryParseInt(Trim(part), value)) value = 0;
    if (value == day) return true;
  }
  return false;
}

bool TryResolvePastLocalTime(TDateTime local, TInstant now, TInstant& instant) {
  // 0 or less means the plan never ran.
  if (local <= 0) return false;
  const TInstant guess = FromLocalDateTime(local);
  const long long wanted = RoundedMs(local);
  // Daylight-saving shifts are 30 or 60 minutes; look two hours either way in quarter hours.
  bool matched = false;
  bool found = false;
  // Seventeen candidates, from two hours before the OS guess to two hours after.
  for (int quarter = -8; quarter <= 8; ++quarter) {
    const TInstant candidate = guess + std::chrono::minutes(15 * quarter);
    if (RoundedMs(ToLocalDateTime(candidate)) != wanted) continue;
    matched = true;
    // In the repeated hour when daylight saving ends two candidates match an hour apart; the later
    // one not after now is kept.
    if (candidate <= now && (!found || candidate > instant)) {
      instant = candidate;
      found = true;
    }
  }
  // A wall-clock time skipped when daylight saving began shows on no instant: take the OS's
  // reading of it.
  if (!matched && guess <= now) {
    instant = guess;
    found = true;
  }
  return found;
}

bool IsPlanDue(const TBackupPlan& plan, TDateTime serviceStart, TInstant now) {
  if (!plan.Enabled || !plan.AutoRun) return false;

  TInstant lastRun;
  // A LastRunAt whose every instant lies after now leaves hasLastRun false, so the plan is judged
  // as never run.
  const bool hasLastRun = TryResolvePastLocalTime(plan.LastRunAt, now, lastRun);
  const std::string type = Trim(plan.ScheduleType);

  if (SameText(type, "periodic")) {
    if (plan.IntervalMinutes <= 0) return false;
    // Interval 60, last run 10:00:30, now 11:00:29: 59 whole minutes, not due yet.
    if (hasLastRun) return WholeMinutes(lastRun, now) >= plan.IntervalMinutes;
    // With no recorded run the plan runs at once, or else waits a full interval counted from the
    // service start.
    if (plan.RunOnServiceStart) return true;
    TInstant started;
    if (!TryResolvePastLocalTime(serviceStart, now, started)) return false;
    return WholeMinutes(started, now) >= plan.IntervalMinutes;
  }

  const TDateTime nowLocal = ToLocalDateTime(now);
  // Today's midnight plus the time of day, e.g. today 02:00.
  const TDateTime slot = DateOf(nowLocal) + ParseScheduleTime(plan.ScheduleTime);
  const bool slotPassed = RoundedMs(slot) <= RoundedMs(nowLocal);
  // Slot 02:00: a last run yesterday at 02:00 leaves today's slot open; one today at 02:00:05
  // closes it.
  const bool alreadyDone = hasLastRun && RoundedMs(plan.LastRunAt) >= RoundedMs(slot);
  if (SameText(type, "daily")) return slotPassed && !alreadyDone;
  if (SameText(type, "weekly")) {
    return IsWeeklyDaySelected(plan, DayOfWeek(nowLocal)) && slotPassed && !alreadyDone;
  }
  // Any other schedule type is never due.
  return false;
}

}  // namespace brevanto
