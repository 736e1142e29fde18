// What every stage of one sync pass is given, so that no stage reads any of
// it again on its own: the store, the account the pass started with (its
// token sends every request; every row is written for it), the pass's bound
// on each host, its clock, the turns its card pushes take with the store's
// other pushes (its owner's, handed on), and the store's damage count when
// the pass last looked at it.
#pragma once

#include <cstdint>

#include "kavren/models/account.hpp"
#include "kavren/pool.hpp"
#include "kavren/store_health.hpp"
#include "support/clock.hpp"
#include "zintral/caller.hpp"
#include "zintral/host_breaker.hpp"

namespace kavren::sync {

struct PassContext {
  const KavrenPool& pool;
  const models::account::Account& account;
  zintral::HostBreaker& breaker;
  const support::Clock& clock;
  CardPushTurns& card_pushes;
  // StoreHealth::damage_met() as the pass last saw it (stop_at_damage moves it on).
  uint64_t& damage_seen;

  // What each of the pass's requests is sent with.
  [[nodiscard]] zintral::Caller caller() const { return {account.token, &breaker, &clock}; }
};

}  // namespace kavren::sync
