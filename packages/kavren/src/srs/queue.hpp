// The due queue and the review pace: what the page needs to plan a review.
// Everything here only reads the store.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kavren/pool.hpp"
#include "kavren/models/card.hpp"
#include "kavren/models/card/record.hpp"
#include "kavren/srs/parameters.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace kavren::srs {

// Seconds per card in each answer mode.
struct Pace {
  double flip = 0;
  double type = 0;
  bool operator==(const Pace&) const = default;
};

struct ReviewQueue {
  std::vector<models::card::KavrenCard> cards;  // due, in queue order
  Pace pace;
  std::optional<support::Instant> last_reviewed_at;
  bool operator==(const ReviewQueue&) const = default;
};

// One review as the pace reads it.
struct ReviewLogRow {
  support::Instant reviewed_at;
  std::optional<int32_t> duration_ms;
  std::optional<std::string> mode;
  bool operator==(const ReviewLogRow&) const = default;
};

// The pace when there are too few samples.
inline constexpr double DEFAULT_PACE_SECONDS = 10.0;

// The due list, the pace and the time of the last review, read in that order.
support::Result<ReviewQueue> review_queue(const KavrenPool& pool, const support::Clock& clock = support::system_clock());

// The current user's learning cards due before the end of the current UTC
// hour, the most likely remembered first, never-graded cards last in the
// order they were added. Cards whose dictionary entry is missing are left out.
support::Result<std::vector<models::card::KavrenCard>> list_cards_for_review(const KavrenPool& pool,
                                                                            support::Instant now);

// The end of the UTC hour that holds `now`.
support::Instant due_cut_off(support::Instant now);

// The forgetting curve's decay: from a usable stored set of 21 weights, else
// the default.
float decay_weight(const std::optional<parameters::TrainedParameters>& stored);

support::Result<Pace> pace(const KavrenPool& pool);
// From the newest 500 reviews, newest first.
Pace pace_from_log(const std::vector<ReviewLogRow>& rows);
// The median gap between neighbouring reviews, counting gaps of 2 to 60 s.
std::optional<double> pace_from_grade_times(const std::vector<support::Instant>& newest_first);
// None for fewer than 10 values.
std::optional<double> median(std::vector<double> values);

constexpr auto json_record(support::json::tag<Pace>) {
  using support::json::field;
  using R = Pace;
  return support::json::record<R>("Pace", field("flip", &R::flip), field("type", &R::type));
}
constexpr auto json_record(support::json::tag<ReviewQueue>) {
  using support::json::field;
  using R = ReviewQueue;
  return support::json::record<R>("ReviewQueue", field("cards", &R::cards), field("pace", &R::pace),
                                  field("last_reviewed_at", &R::last_reviewed_at, support::json::null_when_absent));
}

}  // namespace kavren::srs
