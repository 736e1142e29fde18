// What the page sends to start and change a session, the heartbeat's answer,
// and the counts folded from a session's reviews into the page's record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kavren/models/review_session.hpp"
#include "sqlite/native/connection.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace kavren::srs::session {

using models::review_session::KavrenReviewSession;
using models::review_session::QueueIds;
using models::review_session::ReviewSession;
using models::review_session::ReviewSessionEndedBy;
using models::review_session::ReviewSessionSurface;

struct ReviewSessionStart {
  std::string id;
  support::Instant started_at;
  support::Date started_local_date;
  int32_t utc_offset_minutes = 0;
  ReviewSessionSurface surface = ReviewSessionSurface::Desktop;
  std::optional<int32_t> budget_minutes;
  int32_t planned_cards = 0;
  QueueIds queue_ids;
  std::optional<std::string> holder;
  support::Instant updated_at;
  bool operator==(const ReviewSessionStart&) const = default;
};

constexpr auto json_record(support::json::tag<ReviewSessionStart>) {
  using support::json::field;
  using R = ReviewSessionStart;
  return support::json::record<R>(
      "ReviewSessionStart", field("id", &R::id), field("started_at", &R::started_at),
      field("started_local_date", &R::started_local_date), field("utc_offset_minutes", &R::utc_offset_minutes),
      field("surface", &R::surface), field("budget_minutes", &R::budget_minutes),
      field("planned_cards", &R::planned_cards), field("queue_ids", &R::queue_ids),
      field("holder", &R::holder), field("updated_at", &R::updated_at));
}

// Absent members leave the session's value as it is.
struct ReviewSessionPatch {
  support::Instant updated_at;
  std::optional<std::string> holder;
  std::optional<int32_t> extended_minutes;
  std::optional<int64_t> active_ms;
  std::optional<ReviewSessionEndedBy> ended_by;
  bool operator==(const ReviewSessionPatch&) const = default;
};

constexpr auto json_record(support::json::tag<ReviewSessionPatch>) {
  using support::json::field;
  using R = ReviewSessionPatch;
  return support::json::record<R>("ReviewSessionPatch", field("updated_at", &R::updated_at),
                                  field("holder", &R::holder), field("extended_minutes", &R::extended_minutes),
                                  field("active_ms", &R::active_ms), field("ended_by", &R::ended_by));
}

// The heartbeat's answer, computed per call and never stored. Written as an
// object tagged by "type".
struct Held {
  bool operator==(const Held&) const = default;
};
struct TakenOver {
  std::string holder;  // the other holder
  bool operator==(const TakenOver&) const = default;
};
struct Ended {
  bool operator==(const Ended&) const = default;
};
// No account, or the server could not be asked.
struct Offline {
  bool operator==(const Offline&) const = default;
};
using HeartbeatOutcome = std::variant<Held, TakenOver, Ended, Offline>;

// One review of a session, as the counts need it.
struct LogRow {
  std::string card_id;
  int32_t rating = 0;  // 1 to 4
  support::Instant reviewed_at;
  std::optional<support::Instant> synced_at;  // absent: not pushed yet
  bool operator==(const LogRow&) const = default;
};

// The session's reviews, oldest first (ties by review id).
support::Result<std::vector<LogRow>> read_log(sqlite::native::Connection& conn, std::string_view session_id);

// The counts of a session, folded from its reviews; never stored in the row.
struct Derived {
  std::vector<std::string> graded_card_ids;  // a card graded twice shows twice
  int32_t answered = 0;
  int32_t correct = 0;
  int32_t streak = 0;
  int32_t best_streak = 0;
  std::optional<support::Instant> last_review_at;

  // Folds the rows in the given order (a rating of 3 or 4 is a right answer).
  static Derived extend(Derived from, std::span<const LogRow> rows);
  bool operator==(const Derived&) const = default;
};

// The page's record of the row with the counts; touches no store.
KavrenReviewSession view(const ReviewSession& row, Derived derived, support::Instant last_activity_at, bool expired);

}  // namespace kavren::srs::session

template <>
struct support::json::Codec<kavren::srs::session::HeartbeatOutcome> {
  static void write(Writer& w, const kavren::srs::session::HeartbeatOutcome& outcome);
};
