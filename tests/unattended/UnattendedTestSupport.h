#pragma once

// Time-zone sandbox and time helpers for the service tests.

#include <chrono>
#include <ctime>
#include <string>

#include "common/DateTime.h"
#include "support/TestSupport.h"

namespace brevanto::testing {

// Central European rules without the time-zone database: CET, CEST from the last Sunday of March
// 02:00 to the last Sunday of October 03:00.
inline constexpr const char* kBerlinRules = "CET-1CEST,M3.5.0,M10.5.0/3";

// Runs the scope under the given TZ rules and restores the previous ones after.
class TScopedTimeZone final {
 public:
  explicit TScopedTimeZone(const std::string& rules) : FEnv("TZ", rules) { tzset(); }
  TScopedTimeZone(const TScopedTimeZone&) = delete;
  TScopedTimeZone& operator=(const TScopedTimeZone&) = delete;

 private:
  // Members go in reverse order: FEnv restores the variable first, then the rules are reread.
  struct TReload final {
    ~TReload() { tzset(); }
  };
  TReload FReload;
  TScopedEnv FEnv;
};

inline TDateTime Local(const std::string& text) {
  TDateTime value = 0;
  if (text.empty() || !TryParsePlanDateTime(text, value)) return 0;
  return value;
}

// The instant of a wall-clock time in the current zone.
inline std::chrono::system_clock::time_point LocalInstant(const std::string& text) {
  return FromLocalDateTime(Local(text));
}

// The instant of a UTC time.
inline std::chrono::system_clock::time_point UtcInstant(const std::string& text) {
  return FromUtcDateTime(Local(text));
}

}  // namespace brevanto::testing
