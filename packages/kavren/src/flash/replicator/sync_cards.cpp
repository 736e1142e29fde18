#include "kavren/flash/sync_cards.hpp"

#include <fmt/format.h>

#include "kavren/account.hpp"
#include "kavren/flash/pull_worker.hpp"
#include "kavren/flash/push_worker.hpp"
#include "kavren/flash/review_pull_worker.hpp"
#include "kavren/flash/review_push_worker.hpp"
#include "kavren/flash/session_pull_worker.hpp"
#include "kavren/flash/session_push_worker.hpp"
#include "kavren/srs/parameters.hpp"
#include "kavren/sync/holds.hpp"
#include "meklo/build_settings.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"

namespace kavren::flash::replicator {
namespace {

constexpr const char* TARGET = "kavren::flash::replicator";

// One kind of row the pass keeps in agreement with the server: how its rows
// go out, how its feed comes in from the cursor the account keeps for it,
// and where that cursor is stored. Its rows to push, held ones left out,
// are listed by the push itself (sync::holds).
struct SyncedKind {
  const char* synced;  // the debug line once its push and pull are done
  support::Result<void> (*push)(const KavrenPool&, std::string_view token);
  support::Result<std::optional<support::Instant>> (*pull)(const KavrenPool&, const Account&,
                                                           std::optional<support::Instant> since);
  std::optional<support::Instant> Account::*cursor;
  support::Result<Account> (*store_cursor)(const KavrenPool&, Account, support::Instant);
};

constexpr SyncedKind KINDS[] = {
    {"cards synced", push_worker::run, pull_worker::run, &Account::synced_at, account::update_account_synced_at},
    {"reviews synced", review_push_worker::run, review_pull_worker::run, &Account::reviews_synced_at,
     account::update_account_reviews_synced_at},
    {"review sessions synced", session_push_worker::run, session_pull_worker::run,
     &Account::review_sessions_synced_at, account::update_account_review_sessions_synced_at},
};

}  // namespace

support::Result<void> sync_cards(const sync::PassContext& pass, const sync::ProgressCallback& progress) {
  const KavrenPool& pool = pass.pool;
  const Account& account = pass.account;
  if (auto released = sync::holds::release_due(pool, pass.clock.now(), meklo::build_settings::VERSION); !released) {
    LOG_WARN(TARGET, "held rows not released: {}", released.error().display());
  }
  for (const SyncedKind& kind : KINDS) {
    TRY(kind.push(pool, account.token));
    // The stored cursor is never cleared: a pull that brings nothing leaves it.
    if (auto at = TRY(kind.pull(pool, account, account.*kind.cursor))) TRY(kind.store_cursor(pool, account, *at));
    LOG_DEBUG(TARGET, "{}", kind.synced);
    if (&kind == &KINDS[0] && progress) progress(sync::CardsPulled{});
  }
  TRY(srs::parameters::pull(pool, account));
  LOG_DEBUG(TARGET, "fsrs parameters synced");
  return support::ok();
}

support::Result<bool> has_unpushed_rows(const KavrenPool& pool, std::string_view user_id) {
  auto conn = TRY(pool.get());
  return TRY(sync::holds::count_to_push(*conn, std::string(user_id))) > 0;
}

}  // namespace kavren::flash::replicator
