/*
 * Joins the local session store to the server's copy of a session. A change is saved first and
 * pushed from a background task, while the heartbeat and the read of the open session wait for the
 * server's answer. A session in an answer goes through the merge before a result is built from it,
 * so the rows and the page agree. The dirty mark, an empty synced_at, as it stood before a change
 * decides between a partial and a full push.
 */
#include "kavren/srs/session/exchange.hpp"

#include "kavren/account.hpp"
#include "kavren/busy.hpp"
#include "kavren/srs/session/merge.hpp"
#include "support/log.hpp"
#include "zintral/endpoints.hpp"

namespace kavren::srs::session {
namespace {

namespace wire = zintral::api::types;

constexpr const char* TARGET = "kavren::srs::session";

// Only what the patch changed; the end carries the local time it was made
// and the extension it was made in, so that the server need not place it by
// this device's clock.
wire::ReviewSessionUpdateParams partial_body(const ReviewSession& saved, const ReviewSessionPatch& patch) {
  wire::ReviewSessionUpdateParams body;
  body.active_ms = patch.active_ms;
  body.holder = patch.holder;
  body.extended_minutes = patch.extended_minutes;
  if (patch.ended_by) {
    // Goes through the text because the local and the wire reasons are separate enums; a new local
    // reason needs the same text on the wire side.
    body.ended_by = *support::json::enum_from_text<wire::ReviewSessionUpdateParamsEndedBy>(
        models::review_session::ended_by_text(*patch.ended_by));
    body.ended_at = saved.ended_at;
    // Set even when the patch left the extension alone: a session extended to 10 minutes earlier
    // and ended now sends 10 with its end.
    body.extended_minutes = saved.extended_minutes;
  }
  body.updated_at = patch.updated_at;
  return body;
}

// The end is tested first, so an ended session reads as ended whoever holds it. No holder counts
// as held by the caller; when "a" asks and the copy names "b", the answer is TakenOver with "b".
HeartbeatOutcome outcome_of(const wire::ReviewSession& copy, const std::string& holder) {
  if (copy.ended_at) return Ended{};
  if (!copy.holder || *copy.holder == holder) return Held{};
  return TakenOver{*copy.holder};
}

}  // namespace

support::Result<KavrenReviewSession> update(const KavrenPool& pool, const Detached& detached, std::string_view id,
                                            ReviewSessionPatch patch, const support::Clock& clock) {
  auto session_id = TRY(session_id_text(id));
  auto applied = TRY(apply_update(pool, session_id, patch, clock));
  // The task may outlive this call, so it owns its pool, push function, row and patch.
  detached.runtime.spawn_blocking_detached([pool, push = detached.push_dirty_sessions, row = applied.row, patch = std::move(patch),
                          was_dirty = applied.was_dirty]() mutable {
    push_update(pool, push, std::move(row), std::move(patch), was_dirty);
  });
  return std::move(applied.view);
}

void push_update(const KavrenPool& pool, const PushDirtySessions& push_dirty_sessions, ReviewSession saved,
                 ReviewSessionPatch patch, bool was_dirty) {
  if (was_dirty) {
    // A partial body would lose the earlier unpushed changes (or the whole
    // session, when it never reached the server): send everything dirty.
    if (push_dirty_sessions) (void)push_dirty_sessions(pool);
    return;
  }
  auto account = account::get_account(pool);
  if (!account.has_value() || !account->has_value()) return;
  const auto& signed_in = **account;

  // The lambda gives TRY a Result to return through, so a bad id and a failed request end in the
  // same log line.
  auto send = [&]() -> support::Result<wire::ReviewSession> {
    auto session_id = TRY(session_id_text(saved.id));
    return zintral::update_review_session({signed_in.token}, session_id, partial_body(saved, patch));
  };
  auto pushed = send();
  if (!pushed.has_value()) {
    LOG_WARN(TARGET, "review session update push: {:#}", pushed.error());
    return;
  }
  // Passing the saved row lets the merge clear the dirty mark when the answer is no older than the
  // push and the page has changed nothing since. Otherwise the ordinary merge rules decide.
  if (auto absorbed = absorb_remote(pool, *pushed, signed_in.user_id, &saved); !absorbed.has_value()) {
    LOG_ERROR(TARGET, "review session update absorb: {:#}", absorbed.error());
  }
}

support::Result<HeartbeatOutcome> heartbeat(const KavrenPool& pool, const PushDirtySessions& push_dirty_sessions,
                                            std::string_view id, std::string holder, int64_t active_ms) {
  auto session_id = TRY(session_id_text(id));
  auto account = TRY(account::get_account(pool));
  if (!account) return HeartbeatOutcome(Offline{});

  // The server must know the session (and its latest changes) before it can
  // arbitrate the holder.
  if (push_dirty_sessions) (void)push_dirty_sessions(pool);

  auto copy = zintral::heartbeat_review_session({account->token}, session_id,
                                                wire::ReviewSessionHeartbeatParams{active_ms, holder});
  if (!copy.has_value()) {
    LOG_WARN(TARGET, "review session heartbeat: {:#}", copy.error());
    return HeartbeatOutcome(Offline{});
  }

  auto row = TRY(absorb_remote(pool, *copy, account->user_id));
  {
    auto conn = TRY(pool.get());
    // The merge keeps a local row with a later unpushed change as it is, so the server's holder
    // has to be written separately. The row is passed by copy, and each try starts from the same
    // values.
    TRY(retry_busy("session holder", [&] { return set_holder(*conn, row, copy->holder); }));
  }
  return outcome_of(*copy, holder);
}

support::Result<OpenSession> open_session(const KavrenPool& pool, const SyncDue& sync_due,
                                          std::optional<support::Date> reader_local_date,
                                          const support::Clock& clock) {
  auto now = clock.now();
  auto account = TRY(account::get_account(pool));
  if (!account) return OpenSession{TRY(local_open_session(pool, reader_local_date, clock)), false};

  auto answer = zintral::get_review_session({account->token});
  if (!answer.has_value()) {
    LOG_WARN(TARGET, "open review session: {:#}; reading the local row", answer.error());
    return OpenSession{TRY(local_open_session(pool, reader_local_date, clock)), false};
  }

  // Asked before the reconcile, so an error from the check returns before any row is merged or
  // ended.
  bool due = sync_due ? TRY(sync_due(pool, *account, answer->feeds)) : false;
  std::optional<std::string> user_id = account->user_id;
  auto session = TRY(reconcile_open(pool, user_id, answer->session, now, reader_local_date));
  // Looked up after the merge, so that an end the server has just reported is already in the rows.
  if (!session) {
    auto conn = TRY(pool.get());
    session = TRY(reopenable_session(*conn, user_id, now, reader_local_date));
  }
  return OpenSession{std::move(session), due};
}

}  // namespace kavren::srs::session
