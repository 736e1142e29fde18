// The FSRS-6 memory model: from a card's memory state, a grade and the days
// since its last review, its next memory state and interval.
//
// Everything is single precision and matches the reference implementation
// bit for bit, which is why the source is built without contracted
// multiply-adds and why no product may be reordered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "support/error.hpp"

namespace kavren::srs::fsrs {

inline constexpr size_t WEIGHT_COUNT = 21;

// The published FSRS-6 defaults, w0 … w20.
inline constexpr std::array<float, WEIGHT_COUNT> DEFAULT_PARAMETERS = {
    0.212f,  1.2931f, 2.3065f, 8.2956f, 6.4133f, 0.8334f, 3.0194f, 0.001f,  1.8722f, 0.1666f, 0.796f,
    1.4835f, 0.0614f, 0.2629f, 1.6483f, 0.6014f, 1.8729f, 0.5425f, 0.0912f, 0.0658f, 0.1542f,
};
// w20, the forgetting curve's decay.
inline constexpr size_t DECAY_INDEX = 20;
inline constexpr float DEFAULT_DECAY = DEFAULT_PARAMETERS[DECAY_INDEX];

struct MemoryState {
  float stability = 0;
  float difficulty = 0;
  bool operator==(const MemoryState&) const = default;
};

struct ItemState {
  MemoryState memory;
  float interval = 0;  // days; not rounded, floored or capped
  bool operator==(const ItemState&) const = default;
};

// The outcome of each of the four grades, all from the same state.
struct NextStates {
  ItemState again;
  ItemState hard;
  ItemState good;
  ItemState easy;
  bool operator==(const NextStates&) const = default;
};

class Scheduler {
 public:
  // Takes 21 weights as they are, converts 19 (FSRS-5) and 17 (FSRS-4.5)
  // weights, and uses the defaults for an empty list. Any other count, or a
  // weight that is not finite after conversion, fails with "invalid
  // parameters". Weights out of their bounds are clamped silently.
  static support::Result<Scheduler> create(std::span<const float> weights);

  // The next states for a card with the given memory (none: never graded),
  // the desired retention and the whole days since its last review. Fails
  // with "invalid input" when a resulting state is not finite.
  [[nodiscard]] support::Result<NextStates> next_states(std::optional<MemoryState> memory,
                                                        float desired_retention, uint32_t days_elapsed) const;

  // The weights in use, after conversion and clamping.
  [[nodiscard]] const std::array<float, WEIGHT_COUNT>& weights() const { return w_; }

 private:
  explicit Scheduler(const std::array<float, WEIGHT_COUNT>& w) : w_(w) {}
  std::array<float, WEIGHT_COUNT> w_;
};

// The probability of recall after `elapsed_days` at `stability` under the
// decay weight, as the due queue orders cards by it.
float retrievability(float elapsed_days, float stability, float decay);

}  // namespace kavren::srs::fsrs
