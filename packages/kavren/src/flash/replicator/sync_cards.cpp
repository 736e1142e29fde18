#include "kavren/flash/replicator/sync_cards.hpp"

#include <set>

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
#include "kavren/user_settings.hpp"
#include "meklo/build_settings.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"

namespace kavren::flash::replicator {
namespace {

constexpr const char* TARGET = "kavren::flash::replicator";

// One kind the pass keeps in agreement with the server, and the subsystem
// its failures are reported under. A kind with a feed pushes its rows (held
// ones left out, sync::holds), then walks its feed from the cursor the
// account keeps for it; one without (the scheduling weights, the settings)
// has an exchange of its own.
struct SyncedKind {
  const char* synced;  // the debug line once it is done
  sync::Subsystem subsystem;
  support::Result<void> (*push)(const sync::PassContext&, std::string_view token) = nullptr;
  support::Result<std::optional<support::Instant>> (*pull)(const KavrenPool&, const Account&,
                                                           std::optional<support::Instant> since) = nullptr;
  std::optional<support::Instant> Account::*cursor = nullptr;
  support::Result<Account> (*store_cursor)(const KavrenPool&, Account, support::Instant) = nullptr;
  support::Result<void> (*exchange)(const KavrenPool&, const Account&) = nullptr;
};

constexpr SyncedKind KINDS[] = {
    // The pass leaves to a push beside it the cards that push sends, so that
    // its pull does not wait behind them.
    {"cards synced", sync::Subsystem::Cards,
     [](const sync::PassContext& pass, std::string_view token) {
       return push_worker::run(pass.pool, pass.health.card_pushes(), token, push_worker::Cards::Unclaimed);
     },
     pull_worker::run, &Account::synced_at, account::update_account_synced_at},
    {"reviews synced", sync::Subsystem::Cards,
     [](const sync::PassContext& pass, std::string_view token) { return review_push_worker::run(pass.pool, token); },
     review_pull_worker::run, &Account::reviews_synced_at, account::update_account_reviews_synced_at},
    {"review sessions synced", sync::Subsystem::Cards,
     [](const sync::PassContext& pass, std::string_view token) { return session_push_worker::run(pass.pool, token); },
     session_pull_worker::run, &Account::review_sessions_synced_at, account::update_account_review_sessions_synced_at},
    {"fsrs parameters synced", sync::Subsystem::Cards, nullptr, nullptr, nullptr, nullptr, srs::parameters::pull},
    {"settings synced", sync::Subsystem::Settings, nullptr, nullptr, nullptr, nullptr,
     [](const KavrenPool& pool, const Account& account) {
       return user_settings::sync_with(pool, account.token, false);
     }},
};

support::Result<void> run_kind(const sync::PassContext& pass, const SyncedKind& kind) {
  const KavrenPool& pool = pass.pool;
  const Account& account = pass.account;
  {
    auto conn = TRY(pool.get());
    TRY(account::require_stored(*conn, account));
  }
  if (kind.exchange) return kind.exchange(pool, account);
  TRY(kind.push(pass, account.token));
  // The stored cursor is never cleared: a pull that brings nothing leaves it.
  if (auto at = TRY(kind.pull(pool, account, account.*kind.cursor))) TRY(kind.store_cursor(pool, account, *at));
  return support::ok();
}

}  // namespace

bool sync_kinds(const sync::PassContext& pass, const sync::ProgressCallback& progress, const KindFailed& failed,
                const std::function<bool()>& damaged) {
  if (auto released = sync::holds::release_due(pass.pool, pass.clock.now(), meklo::build_settings::VERSION);
      !released) {
    LOG_WARN(TARGET, "held rows not released: {}", released.error().display());
  }
  std::set<sync::Subsystem> stopped;
  for (const SyncedKind& kind : KINDS) {
    if (stopped.contains(kind.subsystem)) continue;
    if (auto done = run_kind(pass, kind); !done) {
      // The first failure ends its subsystem's later kinds, not the others'.
      stopped.insert(kind.subsystem);
      failed(kind.subsystem, done.error());
      // Signed out meanwhile: nothing more is for this account.
      if (done.error().find<account::AccountGone>()) return true;
    } else {
      LOG_DEBUG(TARGET, "{}", kind.synced);
      if (&kind == &KINDS[0] && progress) progress(sync::CardsPulled{});
    }
    if (damaged()) return false;
  }
  return true;
}

support::Result<bool> has_unpushed_rows(const KavrenPool& pool, std::string_view user_id) {
  auto conn = TRY(pool.get());
  return TRY(sync::holds::count_to_push(*conn, std::string(user_id))) > 0;
}

}  // namespace kavren::flash::replicator
