#pragma once

// When the service runs a plan: the schedule rules of periodic, daily and weekly plans.
//
// Pure functions of the plan, the service's start and the current instant, so the rules are
// tested as tables. Plans store local wall-clock times; elapsed periods are measured between
// real instants, so a daylight-saving change neither runs a periodic plan early nor twice, and a
// "LastRunAt" that lies in the future (the clock was set back) counts as never.

#include <chrono>
#include <string_view>

#include "common/DateTime.h"
#include "foundation/uBackupPlans.h"

namespace brevanto {

// Time of day (fraction of a day) of a "ScheduleTime": "h:nn" or "h:nn:ss" as a Turkish machine
// writes it; 02:00 when the text is empty or cannot be read.
[[nodiscard]] TDateTime ParseScheduleTime(std::string_view text);

// True when one of the comma-separated "WeeklyDays" equals day (1 = Sunday ... 7 = Saturday);
// a part that is not a number counts as 0.
[[nodiscard]] bool IsWeeklyDaySelected(const TBackupPlan& plan, int day);

// Whether the service should run the plan now. serviceStart is the local time the service
// started. now is the current instant; the local fields come from the OS time-zone rules.
[[nodiscard]] bool IsPlanDue(const TBackupPlan& plan, TDateTime serviceStart,
                             std::chrono::system_clock::time_point now);

// The instant a stored local time stands for, seen from now: of the instants that show that wall
// clock (two in the hour repeated when daylight saving ends) the latest one not after now; when
// the run may have been in either, the later one, so a plan waits an hour rather than running
// twice. False when the value is 0 or every such instant lies after now.
[[nodiscard]] bool TryResolvePastLocalTime(TDateTime local,
                                           std::chrono::system_clock::time_point now,
                                           std::chrono::system_clock::time_point& instant);

}  // namespace brevanto
