// The card replication of a sync pass: cards, reviews, review sessions and
// the scheduling weights, each push before its pull, ending at the first
// failure; and whether the signed-in user has rows the server never got.
#pragma once

#include <string_view>

#include "kavren/models/account.hpp"
#include "kavren/pool.hpp"
#include "kavren/sync/context.hpp"
#include "kavren/sync/progress.hpp"
#include "support/error.hpp"

namespace kavren::flash::replicator {

using models::account::Account;

// The replication for the account the pass read at its start: each synced
// kind in turn, its push before its pull, then the scheduling weights. Every
// row it writes is that account's, and once it is no longer the stored one
// (signed out meanwhile) the stage at hand ends with AccountGone. The error
// of the first stage that failed comes back unchanged.
support::Result<void> sync_cards(const sync::PassContext& pass, const sync::ProgressCallback& progress);
// Guest rows and other users' rows never count; an unpushed deletion does.
support::Result<bool> has_unpushed_rows(const KavrenPool& pool, std::string_view user_id);

}  // namespace kavren::flash::replicator
