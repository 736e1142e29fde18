/*
 * Checks the FSRS scheduler by comparing its results with worked numbers. Scheduler::create takes
 * a weight set, refuses or converts it and clamps its values; next_states then maps an optional
 * memory state, a desired retention and the elapsed days to one outcome per grade. Refusals come
 * back as error results, so the tests look at has_value before they read a value. The weight sets
 * at the top are shared and constant, and tests that need a variant change a copy.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kavren/srs/fsrs.hpp"

namespace kavren::srs::fsrs {
namespace {

// FSRS-4.5 and FSRS-5 default sets, as a server trained on older versions
// would still send them.
const std::vector<float> W17 = {0.4f,  0.6f,  2.4f,  5.8f,  4.93f, 0.94f, 0.86f, 0.01f, 1.49f,
                                0.14f, 0.94f, 2.18f, 0.05f, 0.34f, 1.26f, 0.29f, 2.61f};
const std::vector<float> W19 = {0.40255f, 1.18385f, 3.173f,  15.69105f, 7.1949f, 0.5345f, 1.4604f,
                                0.0046f,  1.54575f, 0.1192f, 1.01925f,  1.9395f, 0.11f,   0.29605f,
                                2.2698f,  0.2315f,  2.9898f, 0.51655f,  0.6621f};
const std::vector<float> W21(DEFAULT_PARAMETERS.begin(), DEFAULT_PARAMETERS.end());

// The tolerance is one part in ten thousand of the expected value: for 10.9643 it is about 0.0011.
// An expected value of zero would demand an exact match.
void expect_near_relative(float actual, double expected, const char* what) {
  EXPECT_NEAR(actual, expected, std::abs(expected) * 1e-4) << what;
}

enum class Grade { Again, Hard, Good, Easy };

// Returns a reference into n, so n must outlive its use. Easy leaves the switch and reaches the
// last return, which gives every path a value.
const ItemState& pick(const NextStates& n, Grade g) {
  switch (g) {
    case Grade::Again:
      return n.again;
    case Grade::Hard:
      return n.hard;
    case Grade::Good:
      return n.good;
    case Grade::Easy:
      break;
  }
  return n.easy;
}

// The desired retention is 0.9 throughout, the point where the interval equals the stability; that
// is why the two columns hold the same numbers.
TEST(Fsrs, WorkedExamples) {
  struct Case {
    const char* name;
    const std::vector<float>& weights;
    // None means a card without a memory state, for which the elapsed days do not count.
    std::optional<MemoryState> memory;
    uint32_t days;
    Grade grade;
    double stability;
    double difficulty;
    double interval;
  };
  // The first three states are results of rows below: the first good grade gives after_first, good
  // after 2 days gives after_second, and again after 10 days gives after_lapse. If one of those
  // expected values changes, the state that starts the later rows must change with it.
  const MemoryState after_first{2.30650f, 2.11810f};
  const MemoryState after_second{10.9643f, 2.11121f};
  const MemoryState after_lapse{1.52214f, 7.39224f};
  const MemoryState middling{5.0f, 5.0f};
  const Case cases[] = {
      {"first grade good", W21, std::nullopt, 0, Grade::Good, 2.30650, 2.11810, 2.30650},
      {"first grade again", W21, std::nullopt, 0, Grade::Again, 0.212000, 6.41330, 0.212000},
      {"first grade hard", W21, std::nullopt, 0, Grade::Hard, 1.2931, 5.11217, 1.2931},
      {"first grade easy: difficulty floor", W21, std::nullopt, 0, Grade::Easy, 8.2956, 1.0, 8.2956},
      {"first grade ignores the days", W21, std::nullopt, 30, Grade::Good, 2.30650, 2.11810, 2.30650},
      {"good after 2 days", W21, after_first, 2, Grade::Good, 10.9643, 2.11121, 10.9643},
      {"again after 2 days", W21, after_first, 2, Grade::Again, 0.607580, 7.3945, 0.607580},
      {"hard after 2 days", W21, after_first, 2, Grade::Hard, 7.51333, 4.75286, 7.51333},
      {"easy after 2 days", W21, after_first, 2, Grade::Easy, 18.5218, 1.0, 18.5218},
      {"again after 10 days", W21, after_second, 10, Grade::Again, 1.52214, 7.39224, 1.52214},
      {"good after 10 days", W21, after_second, 10, Grade::Good, 43.9317, 2.10433, 43.9317},
      {"same-day good", W21, after_lapse, 0, Grade::Good, 1.55574, 7.38007, 1.55574},
      {"same-day again: no floor", W21, after_lapse, 0, Grade::Again, 0.525686, 9.12808, 0.525686},
      {"same-day good: floor keeps stability", W21, after_second, 0, Grade::Good, 10.9643, 2.10433, 10.9643},
      {"same-day again after a long gap", W21, after_second, 0, Grade::Again, 3.32529, 7.39224, 3.32529},
      {"17 weights: first grade good", W17, std::nullopt, 0, Grade::Good, 2.4, 5.36633, 2.4},
      {"17 weights: first grade again", W17, std::nullopt, 0, Grade::Again, 0.4, 6.81, 0.4},
      {"17 weights: good after 3 days", W17, middling, 3, Grade::Good, 11.5589, 4.9899, 11.5589},
      {"17 weights: again after 3 days", W17, middling, 3, Grade::Again, 1.82858, 6.4859, 1.82858},
      {"17 weights: same-day good", W17, middling, 0, Grade::Good, 5.0, 4.9899, 5.0},
      {"19 weights: first grade good", W19, std::nullopt, 0, Grade::Good, 3.173, 5.28243, 3.173},
      {"19 weights: good after 3 days", W19, middling, 3, Grade::Good, 12.7954, 4.99183, 12.7954},
      {"19 weights: again after 3 days", W19, middling, 3, Grade::Again, 1.31379, 6.60704, 1.31379},
      {"19 weights: same-day good", W19, middling, 0, Grade::Good, 7.03886, 4.99183, 7.03886},
      {"19 weights: same-day again", W19, middling, 0, Grade::Again, 2.50514, 6.60704, 2.50514},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scheduler = Scheduler::create(c.weights);
    ASSERT_TRUE(scheduler.has_value());
    auto next = scheduler->next_states(c.memory, 0.9f, c.days);
    ASSERT_TRUE(next.has_value()) << next.error().full();
    // The reference stays valid because next lives until the end of the loop body.
    const ItemState& item = pick(*next, c.grade);
    expect_near_relative(item.memory.stability, c.stability, "stability");
    expect_near_relative(item.memory.difficulty, c.difficulty, "difficulty");
    expect_near_relative(item.interval, c.interval, "interval");
  }
}

TEST(Fsrs, OlderWeightSetsAreConverted) {
  auto from17 = Scheduler::create(W17);
  ASSERT_TRUE(from17.has_value());
  const auto& w = from17->weights();
  // The braces zero the array, so indices 17 to 19 are expected to be 0. Their tolerance in the
  // loop below is then 0 too, which asks for an exact match.
  std::array<float, WEIGHT_COUNT> expected17{};
  std::copy(W17.begin(), W17.end(), expected17.begin());
  // 4.93 + 2 × 0.94 = 6.81.
  expected17[4] = 6.81f;
  // ln(3 × 0.94 + 1) / 3 = ln(3.82) / 3 ≈ 0.44675.
  expected17[5] = 0.44675013f;
  // 0.86 + 0.5 = 1.36.
  expected17[6] = 1.36f;
  // The last weight is the decay, and a set too short to carry one gets 0.5.
  expected17[20] = 0.5f;
  for (size_t i = 0; i < WEIGHT_COUNT; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(w[i], expected17[i], std::abs(expected17[i]) * 1e-6);
  }

  auto from19 = Scheduler::create(W19);
  ASSERT_TRUE(from19.has_value());
  std::array<float, WEIGHT_COUNT> expected19{};
  std::copy(W19.begin(), W19.end(), expected19.begin());
  expected19[20] = 0.5f;
  // Exact equality: a 19-weight set keeps its values, with 0 at index 19 and the decay appended.
  EXPECT_EQ(from19->weights(), expected19);

  EXPECT_EQ(Scheduler::create(W21)->weights(), DEFAULT_PARAMETERS);
  // An empty set is accepted and stands for the defaults, unlike the other wrong lengths refused
  // in the next test.
  EXPECT_EQ(Scheduler::create({})->weights(), DEFAULT_PARAMETERS);
}

TEST(Fsrs, IntakeRefusesMalformedWeightSets) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  // Takes the vector by value, so the shared weight sets stay as they are.
  auto with = [](std::vector<float> w, size_t i, float v) {
    w[i] = v;
    return w;
  };
  struct Case {
    const char* name;
    std::vector<float> weights;
  };
  // The lengths lie next to the accepted 17, 19 and 21. The non-finite values sit at first, last
  // and inner positions. In the last case 3 × −0.34 + 1 = −0.02, which has no logarithm for the
  // conversion.
  const Case cases[] = {
      {"1 weight", {0.5f}},
      {"16 weights", std::vector<float>(W17.begin(), W17.end() - 1)},
      {"18 weights", std::vector<float>(W19.begin(), W19.end() - 1)},
      {"20 weights", std::vector<float>(W21.begin(), W21.end() - 1)},
      {"22 weights", std::vector<float>(22, 1.0f)},
      {"21 with NaN", with(W21, 3, nan)},
      {"21 with +inf", with(W21, 20, inf)},
      {"21 with -inf", with(W21, 0, -inf)},
      {"19 with NaN", with(W19, 18, nan)},
      {"17 with inf", with(W17, 16, inf)},
      {"17 whose w5 has no logarithm", with(W17, 5, -0.34f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scheduler = Scheduler::create(c.weights);
    ASSERT_FALSE(scheduler.has_value());
    EXPECT_EQ(scheduler.error().full(), "invalid parameters");
  }
}

// A finite value outside its range is moved to the nearest bound instead of failing the set; w[1],
// in range, must come through unchanged.
TEST(Fsrs, IntakeClampsOutOfRangeWeights) {
  std::vector<float> w = W21;
  w[0] = 500.0f;
  w[4] = 0.0f;
  w[17] = 3.0f;
  w[19] = -1.0f;
  w[20] = 0.01f;
  auto scheduler = Scheduler::create(w);
  ASSERT_TRUE(scheduler.has_value());
  EXPECT_EQ(scheduler->weights()[0], 100.0f);
  EXPECT_EQ(scheduler->weights()[4], 1.0f);
  EXPECT_EQ(scheduler->weights()[17], 2.0f);
  EXPECT_EQ(scheduler->weights()[19], 0.0f);
  EXPECT_EQ(scheduler->weights()[20], 0.1f);
  EXPECT_EQ(scheduler->weights()[1], DEFAULT_PARAMETERS[1]);

  // A 17-weight w5 of −0.3 has a logarithm and is then clamped up.
  auto converted = Scheduler::create([&] {
    std::vector<float> v = W17;
    v[5] = -0.3f;
    return v;
  }());
  ASSERT_TRUE(converted.has_value());
  // 3 × −0.3 + 1 = 0.1, and ln(0.1) / 3 ≈ −0.768, which lies below the lower bound of 0.001.
  EXPECT_EQ(converted->weights()[5], 0.001f);
}

TEST(Fsrs, NonFiniteStateIsRefused) {
  const auto scheduler = Scheduler::create(W21).value();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  for (MemoryState bad : {MemoryState{nan, 5.0f}, MemoryState{5.0f, nan}}) {
    // Zero days takes the same-day path and three days the ordinary one; both must refuse the
    // state.
    for (uint32_t days : {0u, 3u}) {
      auto next = scheduler.next_states(bad, 0.9f, days);
      ASSERT_FALSE(next.has_value());
      EXPECT_EQ(next.error().full(), "invalid input");
    }
  }
  // Infinite stability is clamped to the upper bound, not refused.
  auto capped = scheduler.next_states(MemoryState{inf, 5.0f}, 0.9f, 3);
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->good.memory.stability, 36500.0f);
  // A zero stability is not a new card: it is lifted to the floor.
  auto lifted = scheduler.next_states(MemoryState{0.0f, 5.0f}, 0.9f, 0);
  ASSERT_TRUE(lifted.has_value());
  // DEFAULT_PARAMETERS[2] is the stability a first good grade gives, so a different value shows
  // that the state was not taken for a new card.
  EXPECT_NE(lifted->good.memory.stability, DEFAULT_PARAMETERS[2]);
}

TEST(Fsrs, IntervalIsComputedNotCopied) {
  // Under the FSRS-5 decay a stability of exactly one day gives an interval
  // just short of it, which the one-day floor of grading must see.
  std::vector<float> w = W19;
  // The first weight is the stability of a first again grade, so this makes it exactly one day.
  w[0] = 1.0f;
  auto next = Scheduler::create(w)->next_states(std::nullopt, 0.9f, 0);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->again.memory.stability, 1.0f);
  // This is the largest float below 1. The comparison is exact because a tolerance would hide the
  // very difference the test is about.
  EXPECT_EQ(next->again.interval, 0.99999994f);

  // A lower desired retention asks for a longer interval from the same state.
  auto defaults = Scheduler::create(W21).value();
  auto at80 = defaults.next_states(std::nullopt, 0.8f, 0).value();
  auto at90 = defaults.next_states(std::nullopt, 0.9f, 0).value();
  // The desired retention changes when the card is due, not what is remembered.
  EXPECT_EQ(at80.good.memory, at90.good.memory);
  // At 0.9 the interval is about 2.3065 days, so at 0.8 it must exceed about 4.61.
  EXPECT_GT(at80.good.interval, at90.good.interval * 2);
}

TEST(Fsrs, RetrievabilityFromTheDecayWeight) {
  expect_near_relative(retrievability(2.0f, 2.3065f, DEFAULT_DECAY), 0.909493, "after 2 days");
  // The 0.9 at t = S must hold whatever the decay, so the default and the older sets' 0.5 are both
  // tried.
  for (float decay : {DEFAULT_DECAY, 0.5f}) {
    SCOPED_TRACE(decay);
    expect_near_relative(retrievability(7.0f, 7.0f, decay), 0.9, "at t = S");
    EXPECT_EQ(retrievability(0.0f, 7.0f, decay), 1.0f);
    // After the same single day, the card with the higher stability is the better remembered.
    EXPECT_GT(retrievability(1.0f, 7.0f, decay), retrievability(1.0f, 3.0f, decay));
  }
}

}  // namespace
}  // namespace kavren::srs::fsrs
