#pragma once

#include <chrono>

#include "common/DateTime.h"

namespace brevanto {

// Time source; objects take one in their constructor so tests can move time by hand.
class IClock {
 public:
  virtual ~IClock() = default;
  [[nodiscard]] virtual std::chrono::system_clock::time_point UtcNow() const = 0;
  // Local wall-clock time.
  [[nodiscard]] TDateTime Now() const { return ToLocalDateTime(UtcNow()); }
};

// Every documented pause (retry waits, the service cycle, file retries) goes through one of these,
// so tests can record the requested waits without spending them.
class ISleeper {
 public:
  virtual ~ISleeper() = default;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

class TSystemClock final : public IClock {
 public:
  [[nodiscard]] std::chrono::system_clock::time_point UtcNow() const override {
    return std::chrono::system_clock::now();
  }
};

class TRealSleeper final : public ISleeper {
 public:
  void Sleep(std::chrono::milliseconds duration) override;
};

// Process-wide real defaults, for constructors whose caller passes nothing.
[[nodiscard]] IClock& SystemClock();
[[nodiscard]] ISleeper& RealSleeper();

}  // namespace brevanto
