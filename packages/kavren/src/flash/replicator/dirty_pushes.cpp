/*
 * Runs the session and review push workers as passes of their own, and wraps them as callbacks for
 * grading and the session operations. Building a bundle sends nothing; a push starts only when its
 * callback is called.
 */
#include "kavren/flash/replicator/dirty_pushes.hpp"

#include "kavren/flash/replicator.hpp"
#include "kavren/flash/review_push_worker.hpp"
#include "kavren/flash/session_push_worker.hpp"

namespace kavren::flash::replicator {

// These send no cards, so they take no turn among the cards' pushes.
support::Result<void> push_dirty_sessions(const KavrenPool& pool, const support::Clock& clock) {
  CardPushTurns none;
  return push_outside_pass(pool, none, clock, session_push_worker::run);
}

support::Result<void> push_dirty_reviews(const KavrenPool& pool, const support::Clock& clock) {
  CardPushTurns none;
  return push_outside_pass(pool, none, clock, review_push_worker::run);
}

srs::GradePushes grade_pushes(const support::Clock& clock) {
  // Order matters: sessions first, reviews second. The lambdas hold `clock` by reference.
  return {[&clock](const KavrenPool& pool) { return push_dirty_sessions(pool, clock); },
          [&clock](const KavrenPool& pool) { return push_dirty_reviews(pool, clock); }};
}

srs::session::Detached session_pushes(support::Runtime& runtime, const support::Clock& clock) {
  return {runtime, [&clock](const KavrenPool& pool) { return push_dirty_sessions(pool, clock); }};
}

}  // namespace kavren::flash::replicator
