#include "kavren/flash/replicator/dirty_pushes.hpp"

#include "kavren/account.hpp"
#include "kavren/flash/review_push_worker.hpp"
#include "kavren/flash/session_push_worker.hpp"

namespace kavren::flash::replicator {

support::Result<void> push_dirty_sessions(const KavrenPool& pool) {
  auto account = TRY(account::get_account(pool));
  if (!account) return support::ok();
  return session_push_worker::run(pool, account->token);
}

support::Result<void> push_dirty_reviews(const KavrenPool& pool) {
  auto account = TRY(account::get_account(pool));
  if (!account) return support::ok();
  return review_push_worker::run(pool, account->token);
}

srs::GradePushes grade_pushes() { return {push_dirty_sessions, push_dirty_reviews}; }

srs::session::Detached session_pushes(support::Runtime& runtime) { return {runtime, push_dirty_sessions}; }

}  // namespace kavren::flash::replicator
