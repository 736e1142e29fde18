// Sends the signed-in user's unsynced review sessions, oldest start first,
// one request at a time, and merges each answer into the local row.
#pragma once

#include <string_view>
#include <vector>

#include "kavren/pool.hpp"
#include "kavren/models/review_session.hpp"
#include "kavren/sync/context.hpp"
#include "support/error.hpp"

namespace kavren::flash::session_push_worker {

using models::review_session::ReviewSession;

// Fails only when the sessions cannot be listed.
support::Result<void> run(const sync::PassContext& pass);
// The unsynced sessions of the account whose token this is, by `started_at`;
// none once it is gone.
support::Result<std::vector<ReviewSession>> list_sessions_to_push(const KavrenPool& pool, std::string_view token);

}  // namespace kavren::flash::session_push_worker
