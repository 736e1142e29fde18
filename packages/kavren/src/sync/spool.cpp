/*
 * Runs one track::flush unless the user database is marked damaged, and lets no error past the
 * log.
 */
#include "kavren/sync/spool.hpp"

#include "kavren/store_health.hpp"
#include "kavren/track/flush.hpp"
#include "support/log.hpp"

namespace kavren::sync {

void flush_spool(const KavrenPool& pool, StoreHealth& health, zintral::HostBreaker& breaker,
                 const support::Clock& clock) {
  if (health.user_damaged()) return;
  auto flushed = track::flush(pool, health, &breaker, clock);
  if (!flushed.has_value()) {
    LOG_WARN("kavren::sync", "events flush: {}", flushed.error().display());
  } else if (*flushed > 0) {
    // A flush of 0 events logs nothing, so idle passes stay quiet.
    LOG_DEBUG("kavren::sync", "flushed {} events", *flushed);
  }
}

}  // namespace kavren::sync
