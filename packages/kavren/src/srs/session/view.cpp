/*
 * Builds the page's record of a session from its stored row and its reviews. read_log fetches the
 * reviews in time order, Derived::extend folds them into counts and streaks, and view joins those
 * with the row's own values. The fold relies on that order, since a streak is a run of
 * neighbouring answers. The codec at the end stands apart and writes the heartbeat's answer as
 * JSON.
 */
#include "kavren/srs/session/view.hpp"

#include <algorithm>

#include "kavren/models/columns.hpp"

namespace kavren::srs::session {
namespace {

constexpr std::string_view READ_LOG =
    "SELECT card_id, rating, reviewed_at, synced_at FROM reviews WHERE session_id = ? "
    "ORDER BY reviewed_at ASC, id ASC";

}  // namespace

support::Result<std::vector<LogRow>> read_log(sqlite::native::Connection& conn, std::string_view session_id) {
  auto st = TRY(conn.prepare(READ_LOG));
  TRY(st.bind_all(session_id));
  std::vector<LogRow> rows;
  while (TRY(st.step())) {
    LogRow row;
    // Columns are read by position, so these indexes must follow the column order in READ_LOG.
    row.card_id = TRY(st.column<std::string>(0));
    row.rating = TRY(st.column<int32_t>(1));
    row.reviewed_at = TRY(models::read_instant(st, 2));
    row.synced_at = TRY(models::read_optional_instant(st, 3));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Counting goes on from `from`, so later reviews can be added to an earlier result; they must
// follow the ones already folded. From zero, ratings 3, 4, 1, 3 give answered 4, correct 3, streak
// 1 and best_streak 2.
Derived Derived::extend(Derived from, std::span<const LogRow> rows) {
  for (const auto& row : rows) {
    from.answered += 1;
    if (row.rating >= 3) {
      from.correct += 1;
      from.streak += 1;
    } else {
      from.streak = 0;
    }
    from.best_streak = std::max(from.best_streak, from.streak);
    from.graded_card_ids.push_back(row.card_id);
    from.last_review_at = row.reviewed_at;
  }
  return from;
}

KavrenReviewSession view(const ReviewSession& row, Derived derived, support::Instant last_activity_at,
                         bool expired) {
  KavrenReviewSession v;
  v.id = row.id;
  v.started_at = row.started_at;
  v.started_local_date = row.started_local_date;
  v.utc_offset_minutes = row.utc_offset_minutes;
  v.surface = row.surface;
  v.budget_minutes = row.budget_minutes;
  v.extended_minutes = row.extended_minutes;
  v.planned_cards = row.planned_cards;
  v.queue_ids = row.queue_ids;
  v.holder = row.holder;
  v.holder_seen_at = row.holder_seen_at;
  v.active_ms = row.active_ms;
  v.ended_at = row.ended_at;
  v.ended_by = row.ended_by;
  v.updated_at = row.updated_at;
  v.answered = derived.answered;
  v.correct = derived.correct;
  // Without answers the division would be 0/0, so accuracy keeps the record's initial value.
  if (derived.answered > 0) {
    v.accuracy = static_cast<double>(derived.correct) / static_cast<double>(derived.answered);
  }
  v.streak = derived.streak;
  v.best_streak = derived.best_streak;
  v.graded_card_ids = std::move(derived.graded_card_ids);
  v.last_activity_at = last_activity_at;
  v.expired = expired;
  return v;
}

}  // namespace kavren::srs::session

void support::json::Codec<kavren::srs::session::HeartbeatOutcome>::write(
    Writer& w, const kavren::srs::session::HeartbeatOutcome& outcome) {
  using namespace kavren::srs::session;
  // std::visit needs a call for every alternative, so a new outcome does not compile until it is
  // handled here.
  struct Visit {
    Writer& w;
    void operator()(const Held&) const { w.raw(R"({"type":"held"})"); }
    void operator()(const TakenOver& t) const {
      w.raw(R"({"type":"taken_over","holder":)");
      w.string(t.holder);
      w.raw("}");
    }
    void operator()(const Ended&) const { w.raw(R"({"type":"ended"})"); }
    void operator()(const Offline&) const { w.raw(R"({"type":"offline"})"); }
  };
  std::visit(Visit{w}, outcome);
}
