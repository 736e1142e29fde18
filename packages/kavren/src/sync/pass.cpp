#include "kavren/sync/pass.hpp"

#include <utility>

#include "kavren/account.hpp"
#include "kavren/flash/replicator/sync_cards.hpp"
#include "kavren/health.hpp"
#include "kavren/sync/holds.hpp"
#include "kavren/sync/spool.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"
#include "support/scope.hpp"
#include "zintral/host_breaker.hpp"

namespace kavren::sync {
namespace {

constexpr const char* PASS_TARGET = "kavren::sync";

bool ahead(const std::optional<support::Instant>& head, const std::optional<support::Instant>& cursor) {
  return head && (!cursor || *cursor < *head);
}

// Rows that sync now holds back are reported once each: retrying them on
// every pass would not help, and saying nothing would hide them.
void report_held(const KavrenPool& pool, const Reporter& reporter) {
  auto held = holds::take_unreported(pool);
  if (!held.has_value()) {
    LOG_WARN(PASS_TARGET, "sync held rows: {}", held.error().display());
    return;
  }
  for (const auto& h : *held) {
    const bool feed = h.kind.find('/') != std::string::npos;
    support::Error error(
        feed ? fmt::format("{} entry {} could not be written here on {} passes and is skipped: {}", h.kind, h.id,
                           holds::FEED_FAILURES, h.error)
             : fmt::format("the server refused {} {} for good; it is kept here: {}", h.kind, h.id, h.error));
    report_failure(pool, Subsystem::Cards, error, reporter);
  }
}

}  // namespace

void PassQueue::run(std::function<void()> pass) {
  {
    std::lock_guard lock(mutex_);
    if (running_) {
      next_ = std::move(pass);
      return;
    }
    running_ = true;
  }
  // Declared first, so it is dropped after the guard has let go of the lock.
  std::function<void()> dropped;
  const support::ScopeFail idle([this, &dropped] {
    std::lock_guard lock(mutex_);
    running_ = false;
    dropped = std::exchange(next_, nullptr);
  });
  for (;;) {
    pass();
    std::lock_guard lock(mutex_);
    if (!next_) {
      running_ = false;
      return;
    }
    pass = std::move(next_);
    next_ = nullptr;
  }
}

void sync_flashcards(const KavrenPool& pool, StoreHealth& health, const ProgressCallback& progress,
                     const Reporter& reporter, const support::Clock& clock, zintral::HostBreaker& breaker) {
  auto give = [&](SyncProgress record) {
    if (progress) progress(std::move(record));
  };
  if (health.user_damaged()) {
    LOG_INFO(PASS_TARGET, "sync cards skipped: the user database is damaged");
    return;
  }
  uint64_t damage_seen = health.damage_met();
  give(CardsStarted{});
  // The account is read once: every stage, its writes and the failure
  // reports are for the account the pass started with.
  auto account = account::get_account(pool);
  const std::optional<std::string> token =
      account.has_value() && *account ? std::optional<std::string>((*account)->token) : std::nullopt;
  const auto report = [&](Subsystem subsystem, const support::Error& error) {
    // Signed out (or signed in anew) while the pass ran: nothing failed.
    if (error.find<account::AccountGone>()) {
      LOG_INFO(PASS_TARGET, "sync {} ended: the account signed out during the pass", subsystem_text(subsystem));
      return;
    }
    report_failure(pool, subsystem, error, reporter, token);
  };
  // A damaged user database takes no more of this pass's writes.
  const auto damaged = [&] { return health::stop_at_damage(pool, health, damage_seen, reporter); };
  bool whole = true;
  if (!account.has_value()) {
    report(Subsystem::Cards, account.error());
  } else if (!*account) {
    LOG_DEBUG("kavren::flash::replicator", "no account for card sync");
  } else {
    const PassContext pass{pool, **account, breaker, clock, health.card_pushes(), damage_seen};
    whole = flash::replicator::sync_kinds(pass, progress, report, damaged);
  }
  if (!whole || damaged()) return give(CardsCompleted{});
  report_held(pool, reporter);
  give(CardsCompleted{});
  flush_spool(pool, health, breaker, clock);
}

support::Result<bool> sync_due(const KavrenPool& pool, const models::account::Account& account,
                               const zintral::api::types::FeedHeads& heads) {
  if (ahead(heads.cards, account.synced_at) || ahead(heads.reviews, account.reviews_synced_at) ||
      ahead(heads.review_sessions, account.review_sessions_synced_at)) {
    return true;
  }
  return flash::replicator::has_unpushed_rows(pool, account.user_id);
}

}  // namespace kavren::sync
