/*
 * Turns a retry policy, held as a list or as a start, ceiling and factor, into waits: delay()
 * derives one from a count, and next() and wait() advance that count.
 */
#include "support/backoff.hpp"

#include <utility>

namespace support {

Backoff Backoff::exponential(std::chrono::nanoseconds first, std::chrono::nanoseconds longest,
                             std::optional<std::size_t> waits, unsigned factor) {
  Backoff b;
  b.first_ = first;
  b.longest_ = std::max(first, longest);
  b.factor_ = std::max(factor, 1U);
  b.waits_ = waits;
  return b;
}

Backoff Backoff::fixed(std::chrono::nanoseconds delay, std::optional<std::size_t> waits) {
  return exponential(delay, delay, waits, 1);
}

Backoff Backoff::steps(std::vector<std::chrono::nanoseconds> delays) {
  Backoff b;
  b.waits_ = delays.size();
  b.steps_ = std::move(delays);
  return b;
}

std::optional<std::chrono::nanoseconds> Backoff::delay(std::size_t taken) const {
  if (waits_ && taken >= *waits_) return std::nullopt;
  // Within range, since steps() sets waits_ to the list's size.
  if (!steps_.empty()) return steps_[taken];
  auto d = first_;
  // Stops growing at the ceiling, so a long run of failures cannot overflow.
  for (std::size_t i = 0; i < taken && d < longest_; ++i) d *= factor_;
  // First 1s, longest 5s, factor 2: delay(3) goes 1, 2, 4, 8, then is cut to 5s.
  return std::min(d, longest_);
}

std::optional<std::chrono::nanoseconds> Backoff::next() {
  auto d = delay(taken_);
  if (d) ++taken_;
  return d;
}

bool Backoff::wait(Sleeper& sleeper, std::stop_token stop) {
  auto d = next();
  // Counted as taken even if the sleep is stopped.
  return d && sleeper.sleep_for(*d, std::move(stop));
}

}  // namespace support
