// The replicator's pushes of every dirty review and review session, run by
// the detached tasks after a grade or a session change. Without an account
// they send nothing.
#pragma once

#include "kavren/pool.hpp"
#include "support/error.hpp"

namespace kavren::flash::replicator {

support::Result<void> push_dirty_sessions(const KavrenPool& pool);
support::Result<void> push_dirty_reviews(const KavrenPool& pool);

}  // namespace kavren::flash::replicator
