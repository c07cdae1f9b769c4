/*
 * Converts between TDateTime (fractional days since 1899-12-30), calendar fields, std::chrono
 * instants and fixed text. Calculations go through whole milliseconds: ToMs rounds a value,
 * integer arithmetic on days and milliseconds does the work, and FromMs turns the result back into
 * days. The civil-date helpers map dates to day counts both ways, and the local-time conversions
 * hold one shared mutex around the C library's time-zone functions. Parsing reads fixed forms
 * field by field and checks the fields through TryEncodeDateTime.
 */
#include "common/DateTime.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/Strings.h"

namespace brevanto {
namespace {

constexpr long long kMsPerDay = 86'400'000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // January and February count as the last months of the previous year, so the leap day falls at a
  // year's end; 2000-03-01 gives era 5, yoe 0, doy 0 and 11017 days.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Inverse of DaysFromCivil over the same March-based 400-year eras.
void CivilFromDays(long long z, int& year, int& month, int& day) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (month <= 2));
}

// The day number of TDateTime zero, -25569, so 1970-01-01 encodes as 25569.0.
const long long kEpochDays = DaysFromCivil(1899, 12, 30);

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 and 2024 are leap years, 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Milliseconds since 1899-12-30 00:00, rounded so that stored seconds survive the double.
long long ToMs(TDateTime value) {
  return std::llround(value * static_cast<double>(kMsPerDay));
}
TDateTime FromMs(long long ms) {
  return static_cast<double>(ms) / static_cast<double>(kMsPerDay);
}

// localtime returns shared static storage and mktime reads process time-zone state, so both
// conversions below run under this one lock.
std::mutex& TimeZoneMutex() {
  static std::mutex mutex;
  return mutex;
}

// std::tm counts years from 1900 and months from 0.
TDateTime FromTm(const std::tm& tm, int millisecond) {
  return EncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec, millisecond);
}

// Unsigned decimal field of minDigits to maxDigits digits at pos; no sign, no blanks.
bool ReadField(std::string_view text, size_t& pos, size_t minDigits, size_t maxDigits, int& value) {
  size_t digits = 0;
  value = 0;
  // Stops at maxDigits even when more digits follow, so a run-on field leaves digits for the next
  // read, which then fails on its separator.
  while (pos < text.size() && digits < maxDigits && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos] - '0');
    ++pos;
    ++digits;
  }
  return digits >= minDigits;
}

bool ReadChar(std::string_view text, size_t& pos, char expected) {
  if (pos >= text.size() || text[pos] != expected) return false;
  ++pos;
  return true;
}

// "yyyy-m-d" (dayFirst false) or "d.m.yyyy" (dayFirst true), then nothing, or at least one
// blank and "h:n" or "h:n:s". One- and two-digit fields are read alike; a field running into
// the next ("2024-05-0607:08:09") or anything left over fails.
bool ParseFixedForm(std::string_view text, bool dayFirst, TDateTime& value) {
  TDateTimeParts parts;
  size_t pos = 0;
  const char dateSeparator = dayFirst ? '.' : '-';
  // References pick which part takes the first and last date field, so one read sequence serves
  // both orders; the year always needs four digits.
  int& first = dayFirst ? parts.Day : parts.Year;
  int& last = dayFirst ? parts.Year : parts.Day;
  if (!ReadField(text, pos, dayFirst ? 1 : 4, dayFirst ? 2 : 4, first) ||
      !ReadChar(text, pos, dateSeparator) || !ReadField(text, pos, 1, 2, parts.Month) ||
      !ReadChar(text, pos, dateSeparator) ||
      !ReadField(text, pos, dayFirst ? 4 : 1, dayFirst ? 4 : 2, last)) {
    return false;
  }
  // With nothing after the date, the default parts give midnight.
  if (pos < text.size()) {
    const size_t blanks = pos;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    // pos equal to blanks means no blank followed the date.
    if (pos == blanks || !ReadField(text, pos, 1, 2, parts.Hour) || !ReadChar(text, pos, ':') ||
        !ReadField(text, pos, 1, 2, parts.Minute)) {
      return false;
    }
    // Seconds are optional and stay 0 when left out.
    if (pos < text.size() &&
        (!ReadChar(text, pos, ':') || !ReadField(text, pos, 1, 2, parts.Second))) {
      return false;
    }
    if (pos != text.size()) return false;
  }
  return TryEncodeDateTime(parts, value);
}

}  // namespace

bool TryEncodeDateTime(const TDateTimeParts& p, TDateTime& value) {
  // Day is checked against the month's length, so 2023-02-29 fails while 2024-02-29 passes.
  if (p.Year < 1 || p.Year > 9999 || p.Month < 1 || p.Month > 12 || p.Day < 1 ||
      p.Day > DaysInMonth(p.Year, p.Month) || p.Hour < 0 || p.Hour > 23 || p.Minute < 0 ||
      p.Minute > 59 || p.Second < 0 || p.Second > 59 || p.Millisecond < 0 || p.Millisecond > 999) {
    return false;
  }
  value = EncodeDateTime(p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, p.Millisecond);
  return true;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond) {
  // Fields are not checked here; input that may be out of range goes through TryEncodeDateTime.
  const long long days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - kEpochDays;
  const long long ms =
      ((static_cast<long long>(hour) * 60 + minute) * 60 + second) * 1000 + millisecond;
  return FromMs(days * kMsPerDay + ms);
}

TDateTimeParts DecodeDateTime(TDateTime value) {
  const long long total = ToMs(value);
  // Division truncates toward zero, so a negative rest moves into the previous day: -0.25 gives
  // days 0 and rest -21,600,000, corrected to day -1 at 18:00.
  long long days = total / kMsPerDay;
  long long rest = total % kMsPerDay;
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  TDateTimeParts p;
  CivilFromDays(days + kEpochDays, p.Year, p.Month, p.Day);
  p.Hour = static_cast<int>(rest / 3'600'000);
  p.Minute = static_cast<int>(rest / 60'000 % 60);
  p.Second = static_cast<int>(rest / 1000 % 60);
  p.Millisecond = static_cast<int>(rest % 1000);
  return p;
}

TDateTime DateOf(TDateTime value) {
  const TDateTimeParts p = DecodeDateTime(value);
  // Re-encoding without the time fields gives midnight of the same day.
  return EncodeDateTime(p.Year, p.Month, p.Day);
}

int DayOfWeek(TDateTime value) {
  // 1899-12-30 was a Saturday (7).
  const long long days = static_cast<long long>(std::floor(FromMs(ToMs(value))));
  const long long index = ((days % 7) + 7 + 6) % 7;  // 0 = Sunday
  return static_cast<int>(index) + 1;
}

TDateTime IncMinutes(TDateTime value, long long minutes) {
  return FromMs(ToMs(value) + minutes * 60'000);
}

TDateTime IncSeconds(TDateTime value, long long seconds) {
  return FromMs(ToMs(value) + seconds * 1000);
}

long long MinutesBetween(TDateTime a, TDateTime b) {
  const long long diff = ToMs(a) - ToMs(b);
  // A 90-second gap in either order gives 1.
  return (diff < 0 ? -diff : diff) / 60'000;
}

long long SecondsBetween(TDateTime a, TDateTime b) {
  const long long diff = ToMs(a) - ToMs(b);
  return (diff < 0 ? -diff : diff) / 1000;
}

TDateTime ToLocalDateTime(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(instant.time_since_epoch()).count();
  // Floor division into whole seconds for the C time functions: -1500 ms becomes second -2 plus
  // 500 ms.
  long long secs = ms / 1000;
  long long rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  {
    std::lock_guard lock(TimeZoneMutex());
    const std::tm* local = std::localtime(&t);
    // A time that localtime cannot convert comes back as 0, the "never" value.
    if (local == nullptr) return 0;
    tm = *local;
  }
  return FromTm(tm, static_cast<int>(rem));
}

std::chrono::system_clock::time_point FromLocalDateTime(TDateTime local) {
  const TDateTimeParts p = DecodeDateTime(local);
  std::tm tm{};
  tm.tm_year = p.Year - 1900;
  tm.tm_mon = p.Month - 1;
  tm.tm_mday = p.Day;
  tm.tm_hour = p.Hour;
  tm.tm_min = p.Minute;
  tm.tm_sec = p.Second;
  // -1 lets mktime decide whether daylight saving applies to this wall-clock time.
  tm.tm_isdst = -1;
  std::time_t t = 0;
  {
    std::lock_guard lock(TimeZoneMutex());
    t = std::mktime(&tm);
  }
  // std::tm has no millisecond field, so milliseconds are added back after the conversion.
  return std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(p.Millisecond);
}

TDateTime ToUtcDateTime(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  const long long ms = duration_cast<milliseconds>(instant.time_since_epoch()).count();
  // Shifts Unix milliseconds by 25569 days with no time-zone rule.
  return FromMs(ms + (DaysFromCivil(1970, 1, 1) - kEpochDays) * kMsPerDay);
}

std::chrono::system_clock::time_point FromUtcDateTime(TDateTime utc) {
  const long long ms = ToMs(utc) - (DaysFromCivil(1970, 1, 1) - kEpochDays) * kMsPerDay;
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

std::string FormatPlanDateTime(TDateTime value) {
  const TDateTimeParts p = DecodeDateTime(value);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", p.Year, p.Month, p.Day,
                p.Hour, p.Minute, p.Second);
  return buffer;
}

std::string FormatStoredDateTime(TDateTime value) {
  return value == 0 ? std::string() : FormatPlanDateTime(value);
}

bool TryParsePlanDateTime(std::string_view text, TDateTime& value) {
  // Reset first so every failure leaves 0.
  value = 0;
  const std::string trimmed = Trim(text);
  if (trimmed.empty()) return false;
  TDateTime parsed = 0;
  bool ok = ParseFixedForm(trimmed, false, parsed);
  if (!ok) {
    // Only the first 'T' is replaced: "2024-05-06T07:08" fails the plain form at the 'T', then
    // parses as "2024-05-06 07:08".
    if (const size_t t = trimmed.find('T'); t != std::string::npos) {
      std::string spaced = trimmed;
      spaced[t] = ' ';
      ok = ParseFixedForm(spaced, false, parsed);
    }
  }
  // "06.05.2024 07:08" reaches this try because the year-first read needs four digits.
  if (!ok) ok = ParseFixedForm(trimmed, true, parsed);
  if (ok) value = parsed;
  return ok;
}

}  // namespace brevanto
