// The card replication of a sync pass: cards, reviews, review sessions and
// the scheduling weights, each push before its pull, ending at the first
// failure; and whether the signed-in user has rows the server never got.
#pragma once

#include <string_view>

#include "kavren/models/account.hpp"
#include "kavren/pool.hpp"
#include "kavren/sync/progress.hpp"
#include "support/error.hpp"

namespace kavren::flash::replicator {

using models::account::Account;

// Reads the account once; without one it sends nothing. The error of the
// first stage that failed comes back unchanged.
support::Result<void> sync_cards(const KavrenPool& pool, const sync::ProgressCallback& progress);
// The replication for the account a pass read at its start: every row it
// writes is that account's, and once it is no longer the stored one (signed
// out meanwhile) the stage at hand ends with AccountGone.
support::Result<void> sync_cards(const KavrenPool& pool, const models::account::Account& account,
                                 const sync::ProgressCallback& progress);
// Guest rows and other users' rows never count; an unpushed deletion does.
support::Result<bool> has_unpushed_rows(const KavrenPool& pool, std::string_view user_id);

}  // namespace kavren::flash::replicator
