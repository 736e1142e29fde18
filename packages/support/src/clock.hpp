// The source of the current time, passed in so that tests can drive it.
#pragma once

#include <chrono>
#include <mutex>

#include "support/time.hpp"

namespace support {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time in UTC; may jump.
  [[nodiscard]] virtual Instant now() const = 0;
  // Monotonic time for measuring intervals and timeouts.
  [[nodiscard]] virtual std::chrono::steady_clock::time_point steady_now() const;
};

// The machine's clocks.
const Clock& system_clock();

// A clock that moves only when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start);

  [[nodiscard]] Instant now() const override;
  [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override;

  // Moves the wall clock only, as a clock adjustment would.
  void set(Instant instant);
  // Moves both the wall clock and the monotonic clock.
  void advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mutex_;
  Instant now_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace support
