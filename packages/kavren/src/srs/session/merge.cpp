#include "kavren/srs/session/merge.hpp"

#include <algorithm>

#include "kavren/account.hpp"
#include "kavren/busy.hpp"
#include "kavren/srs/session/life_cycle.hpp"

namespace kavren::srs::session {
namespace {

namespace wire = zintral::api::types;
using models::review_session::find_session;
using models::review_session::insert_session;
using models::review_session::save_session;
using sqlite::native::Connection;

std::optional<support::Instant> later(const std::optional<support::Instant>& a,
                                      const std::optional<support::Instant>& b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

// Time studied, extensions and ends only ever grow, so every copy of a session
// can take the other's: the larger active time; the state of the later
// extension, which may have reopened the session; within one extension the
// first end, since a session ended stays ended. Taken from `other` into `row`.
void join_growing(ReviewSession& row, const ReviewSession& other) {
  row.active_ms = std::max(row.active_ms, other.active_ms);
  const bool later_extension = other.extended_minutes > row.extended_minutes;
  const bool earlier_end = other.extended_minutes == row.extended_minutes && other.ended_at &&
                           (!row.ended_at || *other.ended_at < *row.ended_at);
  if (later_extension) row.extended_minutes = other.extended_minutes;
  if (later_extension || earlier_end) {
    row.ended_at = other.ended_at;
    row.ended_by = other.ended_by;
  }
}

bool same_growing(const ReviewSession& a, const ReviewSession& b) {
  return a.active_ms == b.active_ms && a.extended_minutes == b.extended_minutes && a.ended_at == b.ended_at &&
         a.ended_by == b.ended_by;
}

}  // namespace

std::optional<ReviewSession> merged(const std::optional<ReviewSession>& local, const wire::ReviewSession& copy,
                                    const std::optional<std::string>& user_id) {
  if (!local) return ReviewSession::from_remote(copy, user_id);
  const bool dirty = !local->synced_at;
  // Only a change not yet pushed is kept: a clean row that looks later comes
  // from a device whose clock runs ahead, and takes the server's copy.
  if (local->updated_at > copy.updated_at && dirty) return std::nullopt;
  auto remote = ReviewSession::from_remote(copy, local->user_id ? local->user_id : user_id);
  ReviewSession row = remote;
  const bool equal = local->updated_at == copy.updated_at;
  if (equal) {
    row = *local;
    row.holder = remote.holder;
    row.holder_seen_at = later(local->holder_seen_at, remote.holder_seen_at);
    row.active_ms = remote.active_ms;
    row.extended_minutes = remote.extended_minutes;
    row.ended_at = remote.ended_at;
    row.ended_by = remote.ended_by;
    row.synced_at = remote.synced_at;
  }
  // The server's copy of this change (equal times; the server may have
  // taken others' extensions or ends into it meanwhile) or a later one wins,
  // but not over what this row studied, extended or ended and has not
  // pushed yet; what the server lacks stays to be pushed.
  if (equal || dirty) join_growing(row, *local);
  if (dirty && !same_growing(row, remote)) row.synced_at.reset();
  return row;
}

namespace {

// Nothing but the holder, which is never pushed, changed since `pushed` was read.
bool unchanged_since(ReviewSession local, const ReviewSession& pushed) {
  local.holder = pushed.holder;
  local.holder_seen_at = pushed.holder_seen_at;
  local.synced_at = pushed.synced_at;
  return local == pushed;
}

// Read and write under one write lock: a change from the page between the
// two would otherwise be overwritten by the merge's save.
support::Result<ReviewSession> absorb_on(Connection& c, const wire::ReviewSession& copy,
                                         const std::optional<std::string>& user_id, const ReviewSession* pushed) {
  auto local = TRY(find_session(c, copy.id.to_string()));
  auto row = merged(local, copy, user_id);
  if (!row) return std::move(*local);
  // The server has seen this push and answered with what it keeps; a server
  // that does not take the larger values would otherwise be sent the row on
  // every pass for ever. The row keeps what it knows beyond the answer.
  if (pushed && local && copy.updated_at >= pushed->updated_at && unchanged_since(*local, *pushed)) {
    row->synced_at = copy.server_updated_at;
  }
  if (!local) {
    TRY(insert_session(c, *row));
    return std::move(*row);
  }
  return save_session(c, *row);
}

}  // namespace

support::Result<ReviewSession> absorb_remote(const KavrenPool& pool, const wire::ReviewSession& copy,
                                             const std::optional<std::string>& user_id, const ReviewSession* pushed) {
  auto conn = TRY(pool.get());
  return retry_busy("session merge", [&] {
    return conn->transaction([&](Connection& c) { return absorb_on(c, copy, user_id, pushed); });
  });
}

support::Result<ReviewSession> absorb_remote(Connection& conn, const wire::ReviewSession& copy,
                                             const models::account::Account& owner) {
  return conn.transaction([&](Connection& c) -> support::Result<ReviewSession> {
    TRY(account::require_stored(c, owner));
    return absorb_on(c, copy, owner.user_id, nullptr);
  });
}

support::Result<std::optional<KavrenReviewSession>> reconcile_open(
    const KavrenPool& pool, const std::optional<std::string>& user_id,
    const std::optional<wire::ReviewSession>& server_session, support::Instant now,
    std::optional<support::Date> reader_local_date) {
  std::optional<ReviewSession> remote;
  if (server_session) {
    auto absorbed = TRY(absorb_remote(pool, *server_session, user_id));
    if (absorbed.is_open()) remote = std::move(absorbed);
  }

  auto conn = TRY(pool.get());
  auto open = TRY(open_rows(*conn, user_id));
  if (remote) {
    std::erase_if(open, [&](const ReviewSession& row) { return row.id == remote->id; });
  }

  const ReviewSession* winner = nullptr;
  for (const auto& row : open) {
    if (!row.synced_at && (!remote || row.started_at > remote->started_at)) {
      winner = &row;
      break;
    }
  }
  bool remote_wins = remote && winner == nullptr;
  if (remote_wins) winner = &*remote;

  for (const auto& row : open) {
    if (winner == nullptr || row.id != winner->id) {
      TRY(end_locally(*conn, row.id, ReviewSessionEndedBy::Superseded, now));
    }
  }
  if (remote && !remote_wins) TRY(end_locally(*conn, remote->id, ReviewSessionEndedBy::Superseded, now));

  if (winner == nullptr) return std::optional<KavrenReviewSession>();
  if (remote_wins) return std::optional(TRY(compose_remote(*conn, *remote, *server_session, reader_local_date)));
  return std::optional(TRY(compose_local(*conn, *winner, now, reader_local_date)));
}

support::Result<KavrenReviewSession> compose_remote(Connection& conn, const ReviewSession& row,
                                                    const wire::ReviewSession& copy,
                                                    std::optional<support::Date> reader_local_date) {
  auto log = TRY(read_log(conn, row.id));
  std::erase_if(log, [](const LogRow& r) { return r.synced_at.has_value(); });

  Derived from;
  for (const auto& id : copy.graded_card_ids) from.graded_card_ids.push_back(id.to_string());
  from.answered = copy.answered;
  from.correct = copy.correct;
  from.streak = copy.streak;
  from.best_streak = copy.best_streak;
  auto derived = Derived::extend(std::move(from), log);

  auto activity = copy.last_activity_at;
  if (row.holder_seen_at) activity = std::max(activity, *row.holder_seen_at);
  if (derived.last_review_at) activity = std::max(activity, *derived.last_review_at);
  bool is_expired = copy.expired || (reader_local_date && *reader_local_date > row.started_local_date);
  return view(row, std::move(derived), activity, is_expired);
}

support::Result<void> apply_holder_refs(const KavrenPool& pool, const std::vector<wire::ReviewSessionRef>& refs) {
  auto conn = TRY(pool.get());
  for (const auto& ref : refs) {
    auto local = TRY(find_session(*conn, ref.id.to_string()));
    if (!local) continue;
    TRY(set_holder(*conn, std::move(*local), ref.holder));
  }
  return support::ok();
}

}  // namespace kavren::srs::session
