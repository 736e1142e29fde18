// The cross-process lease: the single row of `sync_lease`, naming the process
// that holds it and when its hold lapses. Advisory: only the work that asks
// for it (the dictionary install) is kept to one process at a time.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include "kavren/pool.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"

namespace kavren::sync {

// True when this call took the lease; false while a live holder keeps it
// (this process included: a hold is not claimed twice). A holder whose
// process has ended is evicted first, whatever its expiry.
support::Result<bool> try_claim_lease(const KavrenPool& pool, std::string_view holder,
                                      std::chrono::nanoseconds ttl,
                                      const support::Clock& clock = support::system_clock());
// Moves the holder's expiry to now + ttl. False when the row no longer names
// the holder: the lease was released, evicted or taken by another process.
support::Result<bool> refresh_lease(const KavrenPool& pool, std::string_view holder, std::chrono::nanoseconds ttl,
                                    const support::Clock& clock = support::system_clock());
// Frees the lease when the holder holds it; otherwise changes nothing.
support::Result<void> release_lease(const KavrenPool& pool, std::string_view holder);
// A live holder has an unexpired lease.
support::Result<bool> lease_held(const KavrenPool& pool, const support::Clock& clock = support::system_clock());

// Refreshes the holder's lease every `every` with `ttl` until `stop` is
// requested or the lease is lost. A failed refresh is the warning "lease
// heartbeat: {}" under `target` and the next one tries again; a lost lease is
// a warning and ends the loop, after which `on_lost` runs so that the work it
// guards can stop.
void keep_lease(const KavrenPool& pool, std::string_view holder, std::chrono::nanoseconds ttl,
                std::chrono::nanoseconds every, std::stop_token stop, const std::function<void()>& on_lost,
                support::Sleeper& sleeper = support::real_sleeper(),
                const support::Clock& clock = support::system_clock(), std::string_view target = "kavren::sync");

}  // namespace kavren::sync
