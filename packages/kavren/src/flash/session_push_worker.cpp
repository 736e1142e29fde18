/*
 * Takes one listing of the unsynced sessions and works through it in order, so a row that becomes
 * unsynced during the loop is not seen by this call. A failed request either ends the loop or
 * skips that one session, as the sync holds code decides. Neither outcome, nor a failed merge or
 * hold, reaches the caller as an error.
 */
#include "kavren/flash/session_push_worker.hpp"

#include <fmt/format.h>

#include "kavren/account.hpp"
#include "kavren/models/columns.hpp"
#include "kavren/srs/session/merge.hpp"
#include "kavren/sync/holds.hpp"
#include "kavren/sync/pass_bound.hpp"
#include "support/log.hpp"
#include "zintral/endpoints.hpp"

namespace kavren::flash::session_push_worker {
namespace {

constexpr const char* TARGET = "kavren::flash::session_push_worker";

}  // namespace

support::Result<std::vector<ReviewSession>> list_sessions_to_push(const KavrenPool& pool, std::string_view token) {
  return sync::holds::sessions_to_push(pool, token);
}

support::Result<void> run(const sync::PassContext& pass) {
  const KavrenPool& pool = pass.pool;
  const std::vector<ReviewSession> sessions = TRY(list_sessions_to_push(pool, pass.account.token));
  LOG_DEBUG(TARGET, "{} review sessions to push", sessions.size());
  for (size_t i = 0; i < sessions.size(); ++i) {
    const ReviewSession& session = sessions[i];
    auto answer = zintral::update_review_session(pass.caller(), session.id, session.to_update_params());
    if (!answer) {
      // The count includes the session that just failed: with 5 sessions and a failure at i = 2 it
      // is 3.
      if (sync::left_for_next_pass(TARGET, "push review session", sessions.size() - i, "review session",
                                   answer.error())) {
        break;
      }
      LOG_WARN(TARGET, "push review session {}: {}", session.id, answer.error().display());
      // Refused for good: it waits here until it changes.
      if (sync::holds::refused_for_good(answer.error())) {
        // The hold is stored with the updated_at of the copy that was sent. If storing it fails,
        // that is only logged and the loop goes on.
        if (auto held = sync::holds::refuse(pool, sync::holds::SESSION, session.id,
                                            models::store_text(session.updated_at), answer.error().full(),
                                            pass.clock.now());
            !held) {
          LOG_ERROR(TARGET, "hold refused session failed: {}", held.error().display());
        }
      }
      continue;
    }
    LOG_DEBUG(TARGET, "pushed review session {}", session.id);
    // The row as it was sent goes along with the answer, for the merge to compare against.
    if (auto merged = srs::session::absorb_remote(pool, *answer, session.user_id, &session); !merged) {
      LOG_ERROR(TARGET, "review session absorb failed: {}", merged.error().display());
    }
  }
  return support::ok();
}

}  // namespace kavren::flash::session_push_worker
