// The spool upload as background sync runs it: one flush, its outcome logged.
#pragma once

#include "kavren/pool.hpp"
#include "kavren/store_health.hpp"
#include "support/clock.hpp"
#include "zintral/host_breaker.hpp"

namespace kavren::sync {

// Never fails its caller: an error is a warning, a count above 0 a debug line.
// Its requests go through the pass's `breaker` on `clock`.
void flush_spool(const KavrenPool& pool, StoreHealth& health, zintral::HostBreaker& breaker,
                 const support::Clock& clock);

}  // namespace kavren::sync
