// How long to wait before trying again after a failure. Every retry of the
// program takes its waits from one of these, each with its own numbers, and
// waits on the injected sleeper so that tests never wait for real.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "support/runtime.hpp"

namespace support {

class Backoff {
 public:
  // Waits that start at `first` and grow by `factor` each time, never beyond
  // `longest`; at most `waits` of them when given.
  static Backoff exponential(std::chrono::nanoseconds first, std::chrono::nanoseconds longest,
                             std::optional<std::size_t> waits = std::nullopt, unsigned factor = 2);
  // The same wait each time; at most `waits` of them when given.
  static Backoff fixed(std::chrono::nanoseconds delay, std::optional<std::size_t> waits = std::nullopt);
  // These waits in order, then no more.
  static Backoff steps(std::vector<std::chrono::nanoseconds> delays);

  // The wait before try `taken` + 1 (0-based: the wait after the first
  // failure is delay(0)); none once the waits are spent.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> delay(std::size_t taken) const;

  // The next wait, counted as taken; none once the waits are spent.
  std::optional<std::chrono::nanoseconds> next();
  // The waits taken since the start or the last reset.
  [[nodiscard]] std::size_t taken() const { return taken_; }
  [[nodiscard]] bool spent() const { return !delay(taken_).has_value(); }
  // A success, or a change that makes the old failures meaningless: the
  // next wait is the first one again.
  void reset() { taken_ = 0; }

  // Waits the next wait on `sleeper`. False when the waits are spent or
  // `stop` was requested before the time had passed.
  bool wait(Sleeper& sleeper, std::stop_token stop);

 private:
  Backoff() = default;

  std::vector<std::chrono::nanoseconds> steps_;  // used when not empty
  std::chrono::nanoseconds first_{0};
  std::chrono::nanoseconds longest_{0};
  unsigned factor_ = 1;
  std::optional<std::size_t> waits_;
  std::size_t taken_ = 0;
};

// Runs `attempt` until it succeeds, `retryable` says its error is not worth
// another try, the backoff is spent or `stop` is requested, waiting the
// backoff's next wait between tries. Answers the last attempt's result.
template <class F, class P>
auto retry(Backoff backoff, Sleeper& sleeper, std::stop_token stop, F&& attempt, P&& retryable)
    -> std::invoke_result_t<F&> {
  for (;;) {
    auto result = attempt();
    if (result.has_value() || !retryable(result.error())) return result;
    if (!backoff.wait(sleeper, stop)) return result;
  }
}

}  // namespace support
