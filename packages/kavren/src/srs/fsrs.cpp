#include "kavren/srs/fsrs.hpp"

#include <algorithm>
#include <cmath>

namespace kavren::srs::fsrs {
namespace {

using support::Error;
using support::Result;

constexpr float S_MIN = 0.001f;
constexpr float S_MAX = 36500.0f;
constexpr float D_MIN = 1.0f;
constexpr float D_MAX = 10.0f;

// Scheduling always runs with one relearning step and short-term training
// off, which fixes the two setting-dependent bounds: w17 and w18 at most 2,
// w19 at least 0.
constexpr std::array<float, WEIGHT_COUNT> LOW = {
    0.001f, 0.001f, 0.001f, 0.001f, 1.0f, 0.001f, 0.001f, 0.001f, 0.0f, 0.0f, 0.001f,
    0.001f, 0.001f, 0.001f, 0.0f,   0.0f, 1.0f,   0.0f,   0.0f,   0.0f, 0.1f,
};
constexpr std::array<float, WEIGHT_COUNT> HIGH = {
    100.0f, 100.0f, 100.0f, 100.0f, 10.0f, 4.0f, 4.0f, 0.75f, 4.5f, 0.8f, 3.5f,
    5.0f,   0.25f,  0.9f,   4.0f,   1.0f,  6.0f, 2.0f, 2.0f,  0.8f, 0.8f,
};

// The older sets carry the FSRS-5 decay and no same-day damping term.
std::array<float, WEIGHT_COUNT> from_19(std::span<const float> w) {
  std::array<float, WEIGHT_COUNT> out{};
  std::copy(w.begin(), w.end(), out.begin());
  out[19] = 0.0f;
  out[20] = 0.5f;
  return out;
}

std::array<float, WEIGHT_COUNT> from_17(std::span<const float> w) {
  std::array<float, WEIGHT_COUNT> out{};
  std::copy(w.begin(), w.end(), out.begin());
  // Both fused, as the reference computes them; w5 is still the original.
  out[4] = std::fma(2.0f, w[5], w[4]);
  out[5] = std::log(std::fma(3.0f, w[5], 1.0f)) / 3.0f;
  out[6] = w[6] + 0.5f;
  out[17] = 0.0f;
  out[18] = 0.0f;
  out[19] = 0.0f;
  out[20] = 0.5f;
  return out;
}

struct Model {
  const std::array<float, WEIGHT_COUNT>& w;

  // exp(ln 0.9 / −w20) − 1: the curve passes R = 0.9 at t = S.
  float factor() const { return std::exp(std::log(0.9f) / -w[20]) - 1.0f; }

  float initial_difficulty(float grade) const { return w[4] - std::exp(w[5] * (grade - 1.0f)) + 1.0f; }

  float retrievability(float t, float s) const { return std::pow(t / s * factor() + 1.0f, -w[20]); }

  float stability_after_success(float s, float d, float r, float grade) const {
    const float hard = grade == 2.0f ? w[15] : 1.0f;
    const float easy = grade == 4.0f ? w[16] : 1.0f;
    return s * (std::exp(w[8]) * (11.0f - d) * std::pow(s, -w[9]) * (std::exp((1.0f - r) * w[10]) - 1.0f) *
                    hard * easy +
                1.0f);
  }

  float stability_after_failure(float s, float d, float r) const {
    const float next =
        w[11] * std::pow(d, -w[12]) * (std::pow(s + 1.0f, w[13]) - 1.0f) * std::exp((1.0f - r) * w[14]);
    // A lapse never leaves the card more stable than S·e^(−w17·w18).
    return std::fmin(next, s / std::exp(w[17] * w[18]));
  }

  float stability_same_day(float s, float grade) const {
    float increase = std::exp(w[17] * (grade - 3.0f + w[18])) * std::pow(s, -w[19]);
    // A passing review on the day of the last never lowers stability.
    if (grade >= 2.0f) increase = std::fmax(increase, 1.0f);
    return s * increase;
  }

  float next_difficulty(float d, float grade) const {
    const float delta = -w[6] * (grade - 3.0f);
    const float damped = d + (10.0f - d) * delta / 9.0f;
    // Mean reversion toward the easy start, unclamped.
    const float next = w[7] * (initial_difficulty(4.0f) - damped) + damped;
    return std::clamp(next, D_MIN, D_MAX);
  }

  MemoryState step(const std::optional<MemoryState>& memory, float t, float grade) const {
    if (!memory) {
      // A new card ignores the elapsed days.
      const float s = w[static_cast<size_t>(grade) - 1];
      return {std::clamp(s, S_MIN, S_MAX), std::clamp(initial_difficulty(grade), D_MIN, D_MAX)};
    }
    // NaN passes the clamps and is refused afterwards.
    const float s = std::clamp(memory->stability, S_MIN, S_MAX);
    const float d = std::clamp(memory->difficulty, D_MIN, D_MAX);
    float next_s;
    if (t == 0.0f) {
      next_s = stability_same_day(s, grade);
    } else {
      const float r = retrievability(t, s);
      next_s = grade == 1.0f ? stability_after_failure(s, d, r) : stability_after_success(s, d, r, grade);
    }
    return {std::clamp(next_s, S_MIN, S_MAX), next_difficulty(d, grade)};
  }

  float interval(float s, float desired_retention) const {
    return s / factor() * (std::pow(desired_retention, 1.0f / -w[20]) - 1.0f);
  }
};

}  // namespace

Result<Scheduler> Scheduler::create(std::span<const float> weights) {
  std::array<float, WEIGHT_COUNT> w{};
  switch (weights.size()) {
    case 0:
      w = DEFAULT_PARAMETERS;
      break;
    case 17:
      w = from_17(weights);
      break;
    case 19:
      w = from_19(weights);
      break;
    case WEIGHT_COUNT:
      std::copy(weights.begin(), weights.end(), w.begin());
      break;
    default:
      return Error("invalid parameters");
  }
  // After the conversion: a 17-weight w5 at or below −1/3 has no logarithm.
  if (!std::all_of(w.begin(), w.end(), [](float x) { return std::isfinite(x); })) {
    return Error("invalid parameters");
  }
  for (size_t i = 0; i < WEIGHT_COUNT; ++i) w[i] = std::clamp(w[i], LOW[i], HIGH[i]);
  return Scheduler(w);
}

Result<NextStates> Scheduler::next_states(std::optional<MemoryState> memory, float desired_retention,
                                          uint32_t days_elapsed) const {
  const Model model{w_};
  const float t = static_cast<float>(days_elapsed);
  std::array<ItemState, 4> items;
  for (size_t i = 0; i < items.size(); ++i) {
    const MemoryState next = model.step(memory, t, static_cast<float>(i + 1));
    if (!std::isfinite(next.stability) || !std::isfinite(next.difficulty)) return Error("invalid input");
    // Computed, not copied from the stability: the two differ by rounding,
    // which matters next to a one-day floor.
    items[i] = {next, model.interval(next.stability, desired_retention)};
  }
  return NextStates{items[0], items[1], items[2], items[3]};
}

float retrievability(float elapsed_days, float stability, float decay) {
  // The power form of the factor; the exp/log form of the model can differ
  // by an ulp, which never changes an ordering.
  const float factor = std::pow(0.9f, -1.0f / decay) - 1.0f;
  return std::pow(factor * (elapsed_days / stability) + 1.0f, -decay);
}

}  // namespace kavren::srs::fsrs
