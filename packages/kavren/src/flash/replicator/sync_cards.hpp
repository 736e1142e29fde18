// The synced kinds of a sync pass as one loop over a table; and whether the
// signed-in user has rows the server never got.
#pragma once

#include <functional>
#include <string_view>

#include "kavren/models/account.hpp"
#include "kavren/pool.hpp"
#include "kavren/sync/context.hpp"
#include "kavren/sync/failure.hpp"
#include "kavren/sync/progress.hpp"
#include "support/error.hpp"

namespace kavren::flash::replicator {

using models::account::Account;

// A kind's failure, under the subsystem it is reported under.
using KindFailed = std::function<void(sync::Subsystem, const support::Error&)>;

// Every synced kind for the account the pass read at its start, in turn:
// cards, reviews and review sessions (each push before its pull), the
// scheduling weights, the settings. Before each kind the account is checked
// to be still the stored one; every row a kind writes is that account's, and
// once it signed out the kind at hand ends with AccountGone and nothing more
// runs. A failure goes to `failed` and ends the later kinds of its subsystem
// only. `damaged` is asked after each kind: true (the store took damage)
// ends the loop, and then it returns false.
bool sync_kinds(const sync::PassContext& pass, const sync::ProgressCallback& progress, const KindFailed& failed,
                const std::function<bool()>& damaged);
// Guest rows and other users' rows never count; an unpushed deletion does.
support::Result<bool> has_unpushed_rows(const KavrenPool& pool, std::string_view user_id);

}  // namespace kavren::flash::replicator
