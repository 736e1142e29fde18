// Grading one answer to a card: its next memory state and due time written
// with a review row in one transaction, then pushed by a detached task. Also
// the manual status change of cards, and the small pure steps of grading.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavren/pool.hpp"
#include "kavren/flash/replicator.hpp"
#include "kavren/models/card.hpp"
#include "kavren/models/card/record.hpp"
#include "kavren/srs/fsrs.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace kavren::srs {

using models::card::Card;
using models::card::CardStatus;
using models::card::KavrenCard;

inline constexpr float DESIRED_RETENTION = 0.9f;
// The FSRS grades this program produces.
inline constexpr int32_t GRADE_AGAIN = 1;
inline constexpr int32_t GRADE_GOOD = 3;

enum class ReviewMode { Flip, Type };
constexpr auto json_enum(support::json::tag<ReviewMode>) {
  return support::json::texts<ReviewMode>("flip", "type");
}

// What the page knows about one answer.
struct GradeContext {
  std::optional<int32_t> duration_ms;
  std::optional<ReviewMode> mode;
  std::optional<std::string> session_id;
  bool operator==(const GradeContext&) const = default;
};

// A push of the synchronisation engine that sends every dirty row of one kind.
using PushDirty = std::function<support::Result<void>(const KavrenPool&)>;

// The pushes after a grade besides the card's own, run before and after it.
// An absent one leaves its rows for the next sync pass.
struct GradePushes {
  PushDirty push_dirty_sessions;
  PushDirty push_dirty_reviews;
};

struct CurrentMemory {
  std::optional<fsrs::MemoryState> memory;  // none: never graded
  uint32_t elapsed_days = 0;
  bool operator==(const CurrentMemory&) const = default;
};

// The scheduler of the user's stored weights; the defaults when there are
// none or when the stored set cannot be used.
support::Result<fsrs::Scheduler> scheduler(const KavrenPool& pool);

// The card's memory state and the whole days since its last review, with an
// hour of grace: 23 hours count as a day.
CurrentMemory current_memory_state(const Card& card, support::Instant now);

// Whole seconds, halves away from zero; NaN gives 0, overflow saturates.
std::chrono::seconds interval_duration(float interval_days);

// now + span, clamped to the instants the store can write.
support::Instant due_after(support::Instant now, std::chrono::seconds span);

// Grades the card with the given id (nothing else of `card` is used) at
// `now`: right is "good", wrong is "again". The answer is built before the
// commit, so an error means that nothing was stored. Then the store's
// coalesced pushes send the dirty cards, and the dirty sessions followed by
// the dirty reviews.
support::Result<KavrenCard> grade_card_at(const KavrenPool& pool, flash::Detached detached, GradePushes pushes,
                                          const KavrenCard& card, bool correct, GradeContext context,
                                          support::Instant now);

// Moves a card between "learning", "later" and "known"; a learning card keeps
// its due time, or becomes due now when it had none.
support::Result<KavrenCard> set_card_status(const KavrenPool& pool, flash::Detached detached, std::string_view id,
                                            CardStatus status, const support::Clock& clock = support::system_clock());
// The change of every id, in order, in one transaction: an id that fails
// leaves every card as it was and starts no push. One changed card has its
// push; more go out with one coalesced push of the store's dirty cards.
support::Result<std::vector<KavrenCard>> set_cards_status(const KavrenPool& pool, flash::Detached detached,
                                                          const std::vector<std::string>& ids, CardStatus status,
                                                          const support::Clock& clock = support::system_clock());

constexpr auto json_record(support::json::tag<GradeContext>) {
  using support::json::field;
  using R = GradeContext;
  return support::json::record<R>("GradeContext", field("duration_ms", &R::duration_ms), field("mode", &R::mode),
                                  field("session_id", &R::session_id))
      .also_from_array();
}

}  // namespace kavren::srs
