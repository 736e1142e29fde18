#include "kavren/sync/dictionaries.hpp"

#include "kavren/sync/spool.hpp"
#include "support/clock.hpp"
#include "zintral/host_breaker.hpp"

namespace kavren::sync {

void sync_dictionaries(const KavrenPool& pool, const ProgressCallback& progress, const Reporter& reporter,
                       const dict::replicator::Provisioning& how) {
  zintral::HostBreaker breaker(support::system_clock());
  const zintral::HostBreaker::Scope bound(breaker);
  if (auto synced = dict::replicator::sync_dictionaries(pool, progress, how); !synced) {
    report_failure(pool, Subsystem::Dictionaries, synced.error(), reporter);
  }
  flush_spool(pool);
}

}  // namespace kavren::sync
