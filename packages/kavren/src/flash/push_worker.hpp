// Sends every dirty card of the signed-in user: deletions first, then
// updates, a few requests at a time. Failures of single cards are logged.
#pragma once

#include <string_view>
#include <vector>

#include "kavren/pool.hpp"
#include "kavren/store_health.hpp"
#include "kavren/models/card.hpp"
#include "kavren/sync/context.hpp"
#include "support/error.hpp"

namespace kavren::flash::push_worker {

using models::card::Card;

// Which of the dirty cards a push sends.
enum class Cards {
  // Every one, in turns with the pushes beside it (one after a change).
  All,
  // Those no push beside this one has claimed, and those with a review
  // still to push (the pass's: it goes on to its pull while another push
  // sends the rest, and never sends a review ahead of its card).
  Unclaimed,
  // Those with a review still to push, claimed or not (a grade's: the
  // server takes a review only once it has its card).
  Reviewed,
};

// Fails only when the dirty cards cannot be listed. Runs beside another
// push of the same store take the pass's card push turns a batch at a time
// (StoreHealth::card_pushes), and neither sends what the other settled.
// Every request goes out with the pass's caller (its token, breaker and clock).
support::Result<void> run(const sync::PassContext& pass, Cards which = Cards::All);
// The dirty cards of the account whose token this is; none once it is gone.
support::Result<std::vector<Card>> list_cards_to_push(const KavrenPool& pool, std::string_view token);

}  // namespace kavren::flash::push_worker
