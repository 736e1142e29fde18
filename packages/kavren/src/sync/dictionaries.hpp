// The dictionary half of the sync pass as the program's modes run it.
#pragma once

#include "kavren/dict/replicator.hpp"
#include "kavren/pool.hpp"
#include "kavren/store_health.hpp"
#include "kavren/sync/failure.hpp"
#include "kavren/sync/progress.hpp"

namespace kavren::sync {

// The dictionary driver; its failure reported under "dictionaries"; then the
// usage-event spool uploaded. Never fails; true when the pass ended with the
// damaged dictionary's replacement waiting for another process to let go of it.
// Without `how.breaker` the pass bounds each host with a breaker of its own.
bool sync_dictionaries(const KavrenPool& pool, StoreHealth& health, const ProgressCallback& progress,
                       const Reporter& reporter, const dict::replicator::Provisioning& how = {});

}  // namespace kavren::sync
