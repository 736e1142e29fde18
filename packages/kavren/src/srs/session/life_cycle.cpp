/*
 * Keeps review sessions in the local store and turns their rows into views for the page. The
 * writes of a start or a change run in one transaction, and the view is composed from the saved
 * row afterwards. For each view the review log is folded into counts and a last review time, which
 * feeds the last activity and then the expiry rule. Starts, changes and ends leave synced_at
 * empty, which is what marks a row as unpushed; the holder write alone leaves that mark as it was.
 */
#include "kavren/srs/session/life_cycle.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kavren/account.hpp"
#include "kavren/busy.hpp"
#include "kavren/models/columns.hpp"
#include "support/uuid.hpp"

namespace kavren::srs::session {
namespace {

using models::review_session::insert_session;
using models::review_session::REVIEW_SESSION_COLUMNS;
using models::review_session::save_session;
using sqlite::native::Connection;

// `user_id IS ?` is the owner condition in one statement: a bound NULL selects
// the guest's rows, a bound id the account's.
const std::string OPEN_ROWS = fmt::format(
    "SELECT {} FROM review_sessions WHERE user_id IS ? AND ended_at IS NULL ORDER BY started_at DESC",
    REVIEW_SESSION_COLUMNS);

// The owner is part of the lookup, so another user's session id finds no row and the change fails.
const std::string LOAD_OWN_SESSION =
    fmt::format("SELECT {} FROM review_sessions WHERE id = ? AND user_id IS ? LIMIT 1", REVIEW_SESSION_COLUMNS);

// The reason filter applies before the order: a session superseded later does not hide an earlier
// one that the timer ended. Only the newest match comes back, so when it has expired no older one
// is tried.
const std::string REOPENABLE = fmt::format(
    "SELECT {} FROM review_sessions WHERE user_id IS ? AND ended_by IN (?, ?) ORDER BY ended_at DESC LIMIT 1",
    REVIEW_SESSION_COLUMNS);

// Matches on the id alone. The caller settles the owner and passes a session that is still open,
// since an ended one would get a new end time and reason.
constexpr std::string_view END_LOCALLY =
    "UPDATE review_sessions SET ended_at = ?, ended_by = ?, updated_at = ?, synced_at = NULL WHERE id = ?";

// Leaves updated_at and synced_at alone, because the merge compares the first and reads an empty
// second as a change still to be pushed.
constexpr std::string_view SET_HOLDER = "UPDATE review_sessions SET holder = ? WHERE id = ?";

// An open session has no reason, and an empty optional equals neither value, so it gives false.
bool reopenable_end(const std::optional<ReviewSessionEndedBy>& ended_by) {
  return ended_by == ReviewSessionEndedBy::Timer || ended_by == ReviewSessionEndedBy::Drained;
}

std::string ended_by_column(ReviewSessionEndedBy reason) {
  return std::string(models::review_session::ended_by_text(reason));
}

}  // namespace

bool expired(support::Instant last_activity, support::Date started_local_date, int32_t utc_offset_minutes,
             support::Instant now, std::optional<support::Date> reader_local_date) {
  // The limit is six hours: after a last activity at 10:00 the session is live at 16:00 exactly
  // and expired from then on.
  if (last_activity + IDLE_LIMIT < now) return true;
  // Local midnight expressed in UTC. For a start on the 10th at offset +120 the day ends at 22:00
  // UTC on the 10th; at offset -300 it ends at 05:00 UTC on the 11th.
  auto day_over = support::start_of_day_utc(started_local_date.add_days(1)) -
                  std::chrono::minutes(utc_offset_minutes);
  if (now >= day_over) return true;
  // Catches a reader whose date is already ahead of the session's, for example after travel to the
  // east. Without a reader's date this test is skipped.
  return reader_local_date && *reader_local_date > started_local_date;
}

// With a start at 10:00, a holder seen at 10:20 and a last review at 10:15, the result is 10:20.
support::Instant last_activity(const ReviewSession& row, const std::optional<support::Instant>& last_review_at) {
  auto latest = row.started_at;
  if (row.holder_seen_at) latest = std::max(latest, *row.holder_seen_at);
  if (last_review_at) latest = std::max(latest, *last_review_at);
  return latest;
}

support::Result<KavrenReviewSession> compose_local(Connection& conn, const ReviewSession& row, support::Instant now,
                                                   std::optional<support::Date> reader_local_date) {
  auto log = TRY(read_log(conn, row.id));
  // Starts from empty counts and folds the whole log, whereas compose_remote starts from the
  // server's counts and adds only the unpushed reviews.
  auto derived = Derived::extend(Derived{}, log);
  auto activity = last_activity(row, derived.last_review_at);
  bool is_expired = expired(activity, row.started_local_date, row.utc_offset_minutes, now, reader_local_date);
  return view(row, std::move(derived), activity, is_expired);
}

support::Result<std::vector<ReviewSession>> open_rows(Connection& conn, const std::optional<std::string>& user_id) {
  return conn.query_all<ReviewSession>(OPEN_ROWS, user_id);
}

support::Result<void> end_locally(Connection& conn, std::string_view id, ReviewSessionEndedBy reason,
                                  support::Instant now) {
  auto at = models::store_text(now);
  TRY(conn.execute(END_LOCALLY, at, ended_by_column(reason), at, id));
  return support::ok();
}

support::Result<ReviewSession> set_holder(Connection& conn, ReviewSession row, std::optional<std::string> holder) {
  if (row.holder == holder) return row;
  TRY(conn.execute(SET_HOLDER, holder, row.id));
  row.holder = std::move(holder);
  return row;
}

support::Result<std::string> session_id_text(std::string_view id) {
  auto parsed = support::Uuid::parse(id);
  if (!parsed) return std::move(parsed.error()).context("review session id is not a UUID");
  // Ids are compared as text in SQL and in start, so the page's spelling is replaced by the one
  // form that to_string gives.
  return parsed->to_string();
}

support::Result<KavrenReviewSession> start(const KavrenPool& pool, const Detached& detached,
                                           ReviewSessionStart input, const support::Clock& clock) {
  auto id = TRY(session_id_text(input.id));
  auto user_id = TRY(account::current_user_id(pool));
  auto now = clock.now();

  ReviewSession row;
  row.id = std::move(id);
  row.user_id = std::move(user_id);
  row.started_at = input.started_at;
  row.started_local_date = input.started_local_date;
  row.utc_offset_minutes = input.utc_offset_minutes;
  row.surface = input.surface;
  row.budget_minutes = input.budget_minutes;
  row.planned_cards = input.planned_cards;
  row.queue_ids = std::move(input.queue_ids);
  // Naming a holder at the start counts as its first confirmation, timed by this device's clock,
  // while started_at keeps the page's value.
  if (input.holder) row.holder_seen_at = now;
  row.holder = std::move(input.holder);
  row.updated_at = input.updated_at;

  auto conn = TRY(pool.get());
  TRY(conn->transaction([&](Connection& c) -> support::Result<void> {
    auto open = TRY(open_rows(c, row.user_id));
    for (const auto& other : open) {
      // An open row with the new session's own id is not ended here; insert_session meets it next.
      if (other.id != row.id) TRY(end_locally(c, other.id, ReviewSessionEndedBy::Superseded, now));
    }
    return insert_session(c, row);
  }));
  auto answer = TRY(compose_local(*conn, row, now, std::nullopt));

  if (detached.push_dirty_sessions) {
    // The outcome is the push's own to log; a failed push leaves the rows dirty.
    detached.runtime.spawn_blocking_detached([pool, push = detached.push_dirty_sessions] { (void)push(pool); });
  }
  return answer;
}

support::Result<AppliedUpdate> apply_update(const KavrenPool& pool, std::string_view id,
                                            const ReviewSessionPatch& patch, const support::Clock& clock) {
  auto user_id = TRY(account::current_user_id(pool));
  auto now = clock.now();
  auto conn = TRY(pool.get());

  struct Saved {
    ReviewSession row;
    bool was_dirty;
  };
  // May run more than once, so it reads the row afresh each time and must leave the patch
  // unchanged.
  auto change = [&](Connection& c) -> support::Result<Saved> {
    auto row = TRY(c.query_one<ReviewSession>(LOAD_OWN_SESSION, id, user_id));
    // Taken before synced_at is cleared below, or every row would look dirty and push_update would
    // never send a partial body.
    bool was_dirty = !row.synced_at.has_value();
    if (patch.holder) {
      row.holder = patch.holder;
      row.holder_seen_at = now;
    }
    // A late or repeated report cannot lower the total: with 90000 stored, a patch of 60000 leaves
    // 90000.
    if (patch.active_ms) row.active_ms = std::max(row.active_ms, *patch.active_ms);
    if (patch.extended_minutes) {
      int32_t before = row.extended_minutes;
      row.extended_minutes = *patch.extended_minutes;
      // Only a raise reopens. A session the timer ended at 0 extended minutes reopens with a patch
      // of 5; sending 5 again after a later end leaves it ended.
      if (*patch.extended_minutes > before && reopenable_end(row.ended_by) && row.ended_at) {
        auto log = TRY(read_log(c, row.id));
        auto last_review = Derived::extend(Derived{}, log).last_review_at;
        // A holder in the same patch has already set holder_seen_at to now, so the idle limit
        // cannot stop that reopen, but the end of the session's local day still can.
        if (!expired(last_activity(row, last_review), row.started_local_date, row.utc_offset_minutes, now,
                     std::nullopt)) {
          row.ended_at.reset();
          row.ended_by.reset();
        }
      }
    }
    // After the reopen, so that a change that extends and ends at once ends.
    if (patch.ended_by) {
      row.ended_at = now;
      row.ended_by = patch.ended_by;
    }
    // The page's time is what the merge compares with the server's copy. Together with the empty
    // synced_at it keeps an older copy from replacing this change before it is pushed.
    row.updated_at = patch.updated_at;
    row.synced_at.reset();
    return Saved{TRY(save_session(c, row)), was_dirty};
  };
  // A store busy past its time-out is tried again (see busy.hpp).
  auto saved = TRY(retry_busy("session change", [&] { return conn->transaction(change); }));

  // Composed from the row as saved, before that row is moved into the result.
  auto answer = TRY(compose_local(*conn, saved.row, now, std::nullopt));
  return AppliedUpdate{std::move(answer), std::move(saved.row), saved.was_dirty};
}

support::Result<std::optional<KavrenReviewSession>> local_open_session(const KavrenPool& pool,
                                                                       std::optional<support::Date> reader_local_date,
                                                                       const support::Clock& clock) {
  auto now = clock.now();
  auto user_id = TRY(account::current_user_id(pool));
  auto conn = TRY(pool.get());
  auto open = TRY(open_rows(*conn, user_id));
  if (!open.empty()) {
    // The front row has the latest start by the query's order. It is returned even when expired,
    // with the flag set in its view.
    return std::optional(TRY(compose_local(*conn, open.front(), now, reader_local_date)));
  }
  return reopenable_session(*conn, user_id, now, reader_local_date);
}

support::Result<std::optional<KavrenReviewSession>> reopenable_session(Connection& conn,
                                                                       const std::optional<std::string>& user_id,
                                                                       support::Instant now,
                                                                       std::optional<support::Date> reader_local_date) {
  auto row = TRY(conn.query_optional<ReviewSession>(REOPENABLE, user_id, ended_by_column(ReviewSessionEndedBy::Timer),
                                                    ended_by_column(ReviewSessionEndedBy::Drained)));
  if (!row) return std::optional<KavrenReviewSession>();
  auto answer = TRY(compose_local(conn, *row, now, reader_local_date));
  // Unlike an open session, an expired one is dropped here, so no caller is offered a session past
  // its day or its idle limit.
  if (answer.expired) return std::optional<KavrenReviewSession>();
  return std::optional(std::move(answer));
}

}  // namespace kavren::srs::session
