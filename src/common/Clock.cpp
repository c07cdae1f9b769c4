/*
 * Supplies the process-wide real clock and sleeper as function-local statics, and skips sleeping
 * for zero or negative waits.
 */
#include "common/Clock.h"

#include <thread>

namespace brevanto {

void TRealSleeper::Sleep(std::chrono::milliseconds duration) {
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

IClock& SystemClock() {
  static TSystemClock clock;
  return clock;
}

ISleeper& RealSleeper() {
  static TRealSleeper sleeper;
  return sleeper;
}

}  // namespace brevanto
