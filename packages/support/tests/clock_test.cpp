/*
 * Checks that ManualClock keeps wall time and steady time apart, advance moving both and set only
 * the first, and that the system clock agrees with std::chrono. Steady readings are compared with
 * an earlier reading, never with a fixed value, so the tests assume nothing about where steady
 * time starts.
 */
#include "support/clock.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace support {
namespace {

using namespace std::chrono_literals;

TEST(Clock, ManualClockAdvanceMovesBothClocks) {
  const Instant start = Instant::from_unix(1'740'816'930);
  ManualClock clock(start);
  const auto steady_start = clock.steady_now();
  EXPECT_EQ(clock.now(), start);

  clock.advance(1500ms);
  // The 1500ms carry over into one whole second and 500,000,000 nanoseconds.
  EXPECT_EQ(clock.now(), Instant::from_unix(1'740'816'931, 500'000'000));
  EXPECT_EQ(clock.steady_now() - steady_start, 1500ms);
}

TEST(Clock, ManualClockSetMovesOnlyTheWallClock) {
  ManualClock clock(Instant::from_unix(100));
  const auto steady_start = clock.steady_now();

  // Backwards, as a clock correction can.
  clock.set(Instant::from_unix(50));
  EXPECT_EQ(clock.now(), Instant::from_unix(50));
  EXPECT_EQ(clock.steady_now(), steady_start);

  // Advancing goes on from the corrected time, 50 + 10 = 60, while steady time counts just the 10
  // seconds.
  clock.advance(10s);
  EXPECT_EQ(clock.now(), Instant::from_unix(60));
  EXPECT_EQ(clock.steady_now() - steady_start, 10s);
}

TEST(Clock, ManualClockIsSafeAcrossThreads) {
  ManualClock clock(Instant::from_unix(0));
  std::vector<std::thread> threads;
  // Four threads each add 1000 steps of 1ms, 4 seconds in all; a lost update would leave the clock
  // short.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        clock.advance(1ms);
        (void)clock.now();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(clock.now(), Instant::from_unix(4));
}

TEST(Clock, SystemClockIsNearTheChronoClock) {
  // Two direct readings bracket the one under test. The bounds are inclusive because readings in
  // quick succession can be equal.
  const auto before = std::chrono::system_clock::now();
  const Instant now = system_clock().now();
  const auto after = std::chrono::system_clock::now();
  // Converts explicitly because the tick of system_clock differs between platforms.
  const auto ns = [](auto tp) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  };
  EXPECT_LE(Instant::from_unix_nanos(ns(before)), now);
  EXPECT_LE(now, Instant::from_unix_nanos(ns(after)));
  const auto first = system_clock().steady_now();
  EXPECT_LE(first, system_clock().steady_now());
}

}  // namespace
}  // namespace support
