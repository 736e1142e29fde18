// The sync pass as the program's modes run it: the card replication, the
// settings exchange, their failure reports and the spool upload, between the
// progress records CardsStarted and CardsCompleted.
#pragma once

#include <functional>
#include <mutex>

#include "kavren/models/account.hpp"
#include "kavren/pool.hpp"
#include "kavren/store_health.hpp"
#include "kavren/sync/context.hpp"
#include "kavren/sync/failure.hpp"
#include "kavren/sync/progress.hpp"
#include "support/error.hpp"
#include "zintral/api/types/review_sessions.hpp"

namespace kavren::sync {

// One pass at a time in a process. A pass asked for while another runs is
// not run beside it: the running call runs it once afterwards, however many
// times it was asked for meanwhile (the latest request's pass). A pass that
// throws ends the call with its exception and drops what was asked for
// meanwhile; the queue is idle again, so the next request runs.
class PassQueue {
 public:
  // Runs `pass` now, then what was asked for meanwhile; or, while another
  // call is running passes, hands `pass` to it and returns at once.
  void run(std::function<void()> pass);

 private:
  std::mutex mutex_;
  bool running_ = false;
  std::function<void()> next_;
};

// Never fails: every failure is reported and dropped. `clock` is the pass's
// time: its requests' windows, the holds' due times. Every request goes
// through `breaker`; a caller whose pass has more parts (the dictionary)
// hands them all the same one.
void sync_flashcards(const KavrenPool& pool, StoreHealth& health, const ProgressCallback& progress,
                     const Reporter& reporter, const support::Clock& clock, zintral::HostBreaker& breaker);

// A feed head later than its cursor (or a head without a cursor) answers
// true without the database; otherwise whether unpushed rows exist.
support::Result<bool> sync_due(const KavrenPool& pool, const models::account::Account& account,
                               const zintral::api::types::FeedHeads& heads);

}  // namespace kavren::sync
