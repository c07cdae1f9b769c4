#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace brevanto {

// Days since 1899-12-30 as a floating value, local wall-clock time; 0 means "never".
// This is the form every stored file and the directory use.
using TDateTime = double;

struct TDateTimeParts {
  int Year = 1899;
  int Month = 12;
  int Day = 30;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int Millisecond = 0;
};

[[nodiscard]] TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0,
                                       int second = 0, int millisecond = 0);
// False when a field is out of its range (month 13, 31 February, hour 24, ...).
[[nodiscard]] bool TryEncodeDateTime(const TDateTimeParts& parts, TDateTime& value);
[[nodiscard]] TDateTimeParts DecodeDateTime(TDateTime value);

[[nodiscard]] TDateTime DateOf(TDateTime value);
// 1 = Sunday ... 7 = Saturday.
[[nodiscard]] int DayOfWeek(TDateTime value);
[[nodiscard]] TDateTime IncMinutes(TDateTime value, long long minutes);
[[nodiscard]] TDateTime IncSeconds(TDateTime value, long long seconds);
// Whole minutes between the two instants, ignoring their order, truncated.
[[nodiscard]] long long MinutesBetween(TDateTime a, TDateTime b);
[[nodiscard]] long long SecondsBetween(TDateTime a, TDateTime b);

// Conversions between an instant and local wall-clock time, through the OS time-zone rules.
[[nodiscard]] TDateTime ToLocalDateTime(std::chrono::system_clock::time_point instant);
[[nodiscard]] std::chrono::system_clock::time_point FromLocalDateTime(TDateTime local);
// The same wall-clock fields read as UTC (for RFC 3339 times from Drive).
[[nodiscard]] TDateTime ToUtcDateTime(std::chrono::system_clock::time_point instant);
[[nodiscard]] std::chrono::system_clock::time_point FromUtcDateTime(TDateTime utc);

// "yyyy-mm-dd hh:nn:ss" with fixed separators, whatever the regional settings.
[[nodiscard]] std::string FormatPlanDateTime(TDateTime value);
// As FormatPlanDateTime, but an empty text for 0 (never): the stored form.
[[nodiscard]] std::string FormatStoredDateTime(TDateTime value);
// Fixed form "yyyy-mm-dd hh:nn:ss" first, then with a "T" between date and time, then the
// regional form "dd.mm.yyyy hh:nn:ss" used by Turkish machines. As the original reader did, a
// field may have one digit, the seconds or the whole time may be left out (midnight), and
// several blanks may stand between date and time; date and time never run together and nothing
// may follow. Empty or unreadable: false and 0.
[[nodiscard]] bool TryParsePlanDateTime(std::string_view text, TDateTime& value);

}  // namespace brevanto
