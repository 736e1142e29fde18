// The dictionary's sync driver: provisioning the artifact under the
// cross-process lease, then walking every language's change feed.
#pragma once

#include <chrono>
#include <string>

#include "kavren/dict/artifact.hpp"
#include "kavren/dict/dictionaries.hpp"
#include "kavren/events.hpp"
#include "kavren/pool.hpp"
#include "kavren/store_health.hpp"
#include "kavren/sync/progress.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"
#include "support/time.hpp"
#include "zintral/caller.hpp"
#include "zintral/host_breaker.hpp"

namespace kavren::dict::replicator {

inline constexpr std::chrono::seconds LEASE_TTL{120};
inline constexpr std::chrono::seconds LEASE_REFRESH{30};

// Over "not enough free space for the dictionary: need …, have …": a full
// disk is the machine's state, not a fault of the program.
class NotEnoughSpace final : public support::Cause {
 public:
  explicit NotEnoughSpace(std::string message) : message_(std::move(message)) {}
  [[nodiscard]] std::string message() const override { return message_; }

 private:
  std::string message_;
};

// What tests change about provisioning; the defaults are the real thing.
struct Provisioning {
  // The artifact's chunks; empty means the server.
  artifact::ArtifactSource source;
  // The refresher's waits, the lock's and the download's pauses.
  support::Sleeper* sleeper = &support::real_sleeper();
  // The lease's times, the download's pace and every request's windows.
  const support::Clock* clock = &support::system_clock();
  // The pass's bound on each host, handed to every request; none: unbounded.
  zintral::HostBreaker* breaker = nullptr;
  // Runs just before the install (a test's window to take the lease away).
  std::function<void()> before_install;
  // Free bytes of the data directory; empty means the file system's count.
  std::function<support::Result<uint64_t>(const std::string& dir)> free_space;
};

// One pass: provisions when the dictionary is not at schema 6, repairs the
// triggers, walks every language; re-provisions at most once when a walk
// asks for the artifact.
support::Result<void> sync_dictionaries(const KavrenPool& pool, StoreHealth& health,
                                        const sync::ProgressCallback& progress, const Provisioning& how = {});

// True when it installed the artifact, false when another process holds the lease.
support::Result<bool> provision_under_lease(const KavrenPool& pool, StoreHealth& health,
                                            const sync::ProgressCallback& progress, events::ProvisionReason reason,
                                            const Provisioning& how = {});

// At the store's open: the dictionary a pass downloaded to replace a damaged
// one that another process had open takes its place, under the lease, unless
// a process still has it open. Nothing here fails the open.
void install_ready_at_open(const KavrenPool& pool, StoreHealth& health);

// Walks every language; true when one asked for the artifact instead.
support::Result<bool> sync_checkpoints(const KavrenPool& pool, const sync::ProgressCallback& progress,
                                       const zintral::Caller& caller = {});

// Moves the language's checkpoint; a failure is logged, never returned.
void set_checkpoint(KavrenPool pool, const Language& language, support::Instant at, const std::string& id);

void track_provision(const KavrenPool& pool, events::ProvisionReason reason, events::ProvisionOutcome outcome,
                     uint64_t seconds);

// "2026-12-15 10:00:00.5 UTC"
std::string checkpoint_text(support::Instant at);

}  // namespace kavren::dict::replicator
