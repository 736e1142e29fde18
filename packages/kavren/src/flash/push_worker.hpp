// Sends every dirty card of the signed-in user: deletions first, then
// updates, one request at a time. Failures of single cards are logged.
#pragma once

#include <string_view>
#include <vector>

#include "kavren/pool.hpp"
#include "kavren/models/card.hpp"
#include "support/error.hpp"

namespace kavren::flash::push_worker {

using models::card::Card;

// Fails only when the dirty cards cannot be listed. One run at a time per
// store (KavrenPool::card_push_lock).
support::Result<void> run(const KavrenPool& pool, std::string_view token);
// The current user's dirty cards; none without an account.
support::Result<std::vector<Card>> list_cards_to_push(const KavrenPool& pool);
// The dirty cards of the account whose token this is; none once it is gone.
support::Result<std::vector<Card>> list_cards_to_push(const KavrenPool& pool, std::string_view token);

}  // namespace kavren::flash::push_worker
