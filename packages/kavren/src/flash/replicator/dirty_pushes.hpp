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
#include "support/error.hpp"
#include "support/runtime.hpp"

namespace kavren::flash::replicator {

support::Result<void> push_dirty_sessions(const KavrenPool& pool);
support::Result<void> push_dirty_reviews(const KavrenPool& pool);

// The pushes a grade starts besides the card's own: the dirty sessions
// before it, the dirty reviews after it.
srs::GradePushes grade_pushes();
// Where the session operations start their push of the dirty sessions.
srs::session::Detached session_pushes(support::Runtime& runtime);

}  // namespace kavren::flash::replicator
