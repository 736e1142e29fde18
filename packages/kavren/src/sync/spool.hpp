// The spool upload as background sync runs it: one flush, its outcome logged.
#pragma once

#include "kavren/pool.hpp"
#include "kavren/store_health.hpp"

namespace kavren::sync {

// Never fails its caller: an error is a warning, a count above 0 a debug line.
void flush_spool(const KavrenPool& pool, StoreHealth& health);

}  // namespace kavren::sync
