// Sends every dirty card of the signed-in user: deletions first, then
// updates, a few requests at a time. Failures of single cards are logged.
#pragma once

#include <string_view>
#include <vector>

#include "kavren/pool.hpp"
#include "kavren/models/card.hpp"
#include "support/error.hpp"

namespace kavren::flash::push_worker {

using models::card::Card;

// Fails only when the dirty cards cannot be listed. Runs beside another
// push of the same store take turns a batch at a time
// (StoreHealth::card_push_lock), and neither sends what the other settled.
support::Result<void> run(const KavrenPool& pool, std::string_view token);
// The dirty cards of the account whose token this is; none once it is gone.
support::Result<std::vector<Card>> list_cards_to_push(const KavrenPool& pool, std::string_view token);

}  // namespace kavren::flash::push_worker
