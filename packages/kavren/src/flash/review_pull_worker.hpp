// Walks the server's review feed from the cursor and stores every review not
// yet stored here; a stored review is never changed.
#pragma once

#include <optional>
#include <string_view>

#include "kavren/models/account.hpp"
#include "kavren/pool.hpp"
#include "kavren/sync/context.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace kavren::flash::review_pull_worker {

using models::account::Account;

// The largest `updated_at` received; none when nothing came. Rows are stored
// for `account`, the one the pass started with; once it is no longer the
// stored one nothing more is written and the walk ends with AccountGone.
support::Result<std::optional<support::Instant>> run(const sync::PassContext& pass,
                                                     std::optional<support::Instant> since);

}  // namespace kavren::flash::review_pull_worker
