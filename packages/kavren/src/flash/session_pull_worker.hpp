// Walks the server's review-session feed from the cursor and merges every
// session into the local rows.
#pragma once

#include <optional>
#include <string_view>

#include "kavren/models/account.hpp"
#include "kavren/pool.hpp"
#include "kavren/sync/context.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace kavren::flash::session_pull_worker {

using models::account::Account;

// The largest `server_updated_at` received; none when nothing came, or when
// a session could not be merged here, so that the next pass reads it again.
// Sessions are merged for `account`, the one the pass started with; once it
// is no longer the stored one the walk ends with AccountGone.
support::Result<std::optional<support::Instant>> run(const sync::PassContext& pass,
                                                     std::optional<support::Instant> since);

}  // namespace kavren::flash::session_pull_worker
