// The replicator's pushes of every dirty review and review session, run by
// the detached tasks after a grade or a session change. Without an account
// they send nothing.
//
// Grading and the session operations sit below these workers, so they take
// their pushes as arguments; the bundles here are the ones to pass them.
#pragma once

#include "kavren/pool.hpp"
#include "kavren/srs/grade.hpp"
#include "kavren/srs/session/life_cycle.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"

namespace kavren::flash::replicator {

// Each a pass of its own (push_outside_pass) on `clock`.
support::Result<void> push_dirty_sessions(const KavrenPool& pool,
                                          const support::Clock& clock = support::system_clock());
support::Result<void> push_dirty_reviews(const KavrenPool& pool,
                                         const support::Clock& clock = support::system_clock());

// The pushes a grade starts besides the card's own: the dirty sessions
// before it, the dirty reviews after it. `clock` outlives them.
srs::GradePushes grade_pushes(const support::Clock& clock = support::system_clock());
// Where the session operations start their push of the dirty sessions.
srs::session::Detached session_pushes(support::Runtime& runtime,
                                      const support::Clock& clock = support::system_clock());

}  // namespace kavren::flash::replicator
