#include "kavren/sync/dictionaries.hpp"

#include "kavren/dict/artifact.hpp"
#include "kavren/health.hpp"
#include "kavren/sync/spool.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"
#include "zintral/host_breaker.hpp"

namespace kavren::sync {

bool sync_dictionaries(const KavrenPool& pool, StoreHealth& health, const ProgressCallback& progress,
                       const Reporter& reporter, const dict::replicator::Provisioning& how) {
  // The lease and the provisioning records are the user database's.
  if (health.user_damaged()) {
    LOG_INFO("kavren::sync", "sync dictionaries skipped: the user database is damaged");
    return false;
  }
  uint64_t damage_seen = health.damage_met();
  zintral::HostBreaker own(*how.clock);
  dict::replicator::Provisioning bounded = how;
  if (!bounded.breaker) bounded.breaker = &own;
  bool waits = false;
  if (auto synced = dict::replicator::sync_dictionaries(pool, health, progress, bounded); !synced) {
    // A shortage of disk is logged at every try and sent to crash reporting
    // once, until a try finds enough space.
    const auto* shortage = synced.error().find<dict::replicator::NotEnoughSpace>();
    const bool repeated = shortage && !health.note_space_shortage_report();
    // A new dictionary waiting for another process to let go of the damaged
    // one is no fault to report at every pass; the log says it each time.
    waits = synced.error().find<dict::artifact::ReadyWaits>() != nullptr;
    report_failure(pool, Subsystem::Dictionaries, synced.error(),
                   repeated || waits ? Reporter{reporter.runtime, {}} : reporter);
  }
  if (health::stop_at_damage(pool, health, damage_seen, reporter)) return waits;
  flush_spool(pool, health, *bounded.breaker, *how.clock);
  return waits;
}

}  // namespace kavren::sync
