// The pushes that tell the server of local card changes, run in a detached
// task after the change has been written. A push without an account does
// nothing; an unconfirmed change stays dirty for the next sync pass.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "kavren/pool.hpp"
#include "kavren/store_health.hpp"
#include "kavren/models/card.hpp"
#include "kavren/sync/context.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"
#include "support/time.hpp"
#include "zintral/api/types/cards.hpp"

namespace kavren::flash::replicator {

using models::card::Card;

// The card body of create and update requests, from the local row.
zintral::api::types::CardParamsCard card_params(Card card);

// Sets `synced_at` on the row only while its id and `updated_at` still equal
// the pushed card's: a card changed since stays dirty. No row is no error.
support::Result<void> mark_card_synced(const KavrenPool& pool, const Card& pushed, support::Instant at);
// Settles a push on the server's answer: marked synced at its `updated_at`,
// or, when the server kept a later copy than the one sent, that copy written
// over the row (take_pushed_answer).
support::Result<void> settle_pushed_card(const KavrenPool& pool, const Card& pushed,
                                         const zintral::api::types::Card& answer);
// Whether the card is to be deleted on the server: its row is soft-deleted or gone.
support::Result<bool> is_deleted(const KavrenPool& pool, const std::string& card_id);
// Whether the card still has its row here, deleted or not.
support::Result<bool> is_stored(const KavrenPool& pool, const std::string& card_id);
// A push after a change, outside any pass, run as a pass of its own for the
// stored account: with a breaker of its own on `clock`, so that once a host
// has gone quiet the rest waits for the next pass instead of a silence
// window per row; its card pushes take `turns` (the store's
// StoreHealth::card_pushes). Without an account nothing.
support::Result<void> push_outside_pass(const KavrenPool& pool, CardPushTurns& turns, const support::Clock& clock,
                                        const std::function<support::Result<void>(const sync::PassContext&)>& push);

// Sends every dirty card of the signed-in user with the cards push worker,
// deletions first; without an account nothing.
// `turns` are the store's (StoreHealth::card_pushes).
support::Result<void> push_dirty_cards(const KavrenPool& pool, CardPushTurns& turns, const support::Clock& clock);
// The same for the dirty cards that have a review still to push.
support::Result<void> push_reviewed_cards(const KavrenPool& pool, CardPushTurns& turns, const support::Clock& clock);

// Where the card operations send their pushes. Each member runs the function
// of the same name above; a test overrides them to watch what is pushed and when.
class Replicator {
 public:
  // `clock` outlives it: the pushes' windows run on it.
  explicit Replicator(const support::Clock& clock = support::system_clock()) : clock_(clock) {}
  virtual ~Replicator() = default;
  virtual support::Result<void> push_dirty_cards(const KavrenPool& pool, CardPushTurns& turns) const;
  virtual support::Result<void> push_reviewed_cards(const KavrenPool& pool, CardPushTurns& turns) const;

 private:
  const support::Clock& clock_;
};

// The replicator that talks to the server.
const Replicator& server();

}  // namespace kavren::flash::replicator

namespace kavren::flash {

// Where a card operation starts its detached push, the turns of the store's
// pushes it takes, and through what. All must outlive the pushes (the
// runtime's wait_idle() waits for them).
struct Detached {
  support::Runtime& runtime;
  CardPushTurns& card_pushes;
  const replicator::Replicator& replicator = replicator::server();
};

// After a change of any number of cards, one or thousands: the push of every
// dirty card of the store, coalesced (see Runtime::spawn_coalesced), so that at most one runs
// and one waits however many cards change or how fast.
void start_dirty_cards_push(const KavrenPool& pool, Detached detached);

// The key of a store's coalesced push of one kind.
std::string coalesced_push_key(std::string_view kind, const KavrenPool& pool);

}  // namespace kavren::flash
