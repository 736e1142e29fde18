#include "support/clock.hpp"

namespace support {
namespace {

class SystemClock final : public Clock {
 public:
  [[nodiscard]] Instant now() const override {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return Instant::from_unix_nanos(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  }
};

}  // namespace

std::chrono::steady_clock::time_point Clock::steady_now() const {
  return std::chrono::steady_clock::now();
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

// The monotonic reading starts far from zero so that code subtracting a
// timeout from it never goes below the clock's epoch.
ManualClock::ManualClock(Instant start)
    : now_(start), steady_(std::chrono::steady_clock::time_point(std::chrono::hours(24 * 365))) {}

Instant ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

void ManualClock::set(Instant instant) {
  std::lock_guard lock(mutex_);
  now_ = instant;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  now_ += d;
  steady_ += d;
}

}  // namespace support
