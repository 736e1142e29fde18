/*
 * Drives Backoff by three routes: next for the bare schedule, wait through a sleeper, and retry
 * around a function that fails on demand. The fake sleeper records what was asked of it, so the
 * tests judge waits by those requests and by the manual clock, not by real time spent.
 */
#include "support/backoff.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error.hpp"

namespace support {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Works on its own copy, so the caller's schedule is not used up. `most` ends the loop for a
// schedule that never runs out.
std::vector<nanoseconds> drain(Backoff b, std::size_t most = 20) {
  std::vector<nanoseconds> out;
  while (out.size() < most) {
    auto d = b.next();
    if (!d) break;
    out.push_back(*d);
  }
  return out;
}

TEST(Backoff, SchedulesItsWaits) {
  struct Case {
    const char* name;
    Backoff backoff;
    std::vector<nanoseconds> expected;
  };
  // In the first case the eighth wait would be 1280ms, so the 1s ceiling takes over there and
  // holds for the ninth.
  const Case cases[] = {
      {"doubles up to the ceiling", Backoff::exponential(10ms, 1s, 9),
       {10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1s, 1s}},
      {"another factor", Backoff::exponential(1s, 30s, 4, 3), {1s, 3s, 9s, 27s}},
      {"a fixed wait, counted", Backoff::fixed(50ms, 3), {50ms, 50ms, 50ms}},
      {"steps in order, then none", Backoff::steps({5s, 10s, 30s}), {5s, 10s, 30s}},
      {"no steps, no wait", Backoff::steps({}), {}},
      {"no tries allowed", Backoff::exponential(1s, 2s, 0), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drain(c.backoff), c.expected);
  }
}

TEST(Backoff, UnboundedStaysAtTheCeilingAndResetStartsOver) {
  auto b = Backoff::exponential(1ms, 8ms);
  // The ceiling is reached at the fourth wait (1, 2, 4, 8ms); going on far beyond it shows that
  // growth neither overflows nor ends the schedule.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(b.next().has_value());
  EXPECT_EQ(b.next(), 8ms);
  EXPECT_EQ(b.delay(1'000'000), 8ms);
  EXPECT_FALSE(b.spent());
  b.reset();
  EXPECT_EQ(b.taken(), 0u);
  EXPECT_EQ(b.next(), 1ms);
}

TEST(Backoff, WaitsOnTheSleeperUntilSpentOrStopped) {
  ManualClock clock(Instant::from_unix(0));
  FakeSleeper sleeper(clock);
  const auto start = clock.steady_now();
  auto b = Backoff::exponential(1s, 4s, 3);
  EXPECT_TRUE(b.wait(sleeper, {}));
  EXPECT_TRUE(b.wait(sleeper, {}));
  EXPECT_TRUE(b.wait(sleeper, {}));
  EXPECT_FALSE(b.wait(sleeper, {}));  // spent: no sleep asked for
  // The fourth call left no trace: three requests, and 1 + 2 + 4 = 7 seconds on the clock.
  EXPECT_EQ(sleeper.requests(), (std::vector<nanoseconds>{1s, 2s, 4s}));
  EXPECT_EQ(clock.steady_now() - start, 7s);

  std::stop_source stop;
  // Stop is requested before the wait begins, and this Backoff has given out no wait yet, so the
  // false result comes from the token.
  stop.request_stop();
  auto again = Backoff::fixed(1s);
  EXPECT_FALSE(again.wait(sleeper, stop.get_token()));
}

TEST(Backoff, RetryStopsAtSuccessAtAFinalErrorOrWhenSpent) {
  struct Case {
    const char* name;
    int succeed_on;  // 0: never
    bool retryable;
    int expected_tries;
    bool expected_ok;
  };
  // Three waits allow four tries, because the first try comes before any wait.
  const Case cases[] = {
      {"first try", 1, true, 1, true},
      {"third try", 3, true, 3, true},
      {"never: every wait is used", 0, true, 4, false},
      {"an error not worth a retry", 0, false, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSleeper sleeper;
    int tries = 0;
    auto result = retry(
        Backoff::fixed(10ms, 3), sleeper, {},
        [&]() -> Result<int> {
          ++tries;
          // tries is at least 1 here, so a succeed_on of 0 never matches.
          if (tries == c.succeed_on) return tries;
          return Error("busy");
        },
        [&](const Error&) { return c.retryable; });
    EXPECT_EQ(tries, c.expected_tries);
    EXPECT_EQ(result.has_value(), c.expected_ok);
    // Waits fall only between tries: no sleep follows a success, a final error or the last
    // failure.
    EXPECT_EQ(sleeper.requests().size(), static_cast<std::size_t>(c.expected_tries - 1));
  }
}

}  // namespace
}  // namespace support
