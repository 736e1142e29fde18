#include "kavren/sync/pass.hpp"

#include "kavren/flash/sync_cards.hpp"
#include "kavren/sync/spool.hpp"
#include "kavren/user_settings.hpp"
#include "support/clock.hpp"
#include "zintral/host_breaker.hpp"

namespace kavren::sync {
namespace {

bool ahead(const std::optional<support::Instant>& head, const std::optional<support::Instant>& cursor) {
  return head && (!cursor || *cursor < *head);
}

}  // namespace

void sync_flashcards(const KavrenPool& pool, const ProgressCallback& progress, const Reporter& reporter) {
  auto give = [&](SyncProgress record) {
    if (progress) progress(std::move(record));
  };
  // A host that failed this pass is not asked again until the next one.
  zintral::HostBreaker breaker(support::system_clock());
  const zintral::HostBreaker::Scope bound(breaker);
  give(CardsStarted{});
  if (auto cards = flash::replicator::sync_cards(pool, progress); !cards.has_value()) {
    report_failure(pool, Subsystem::Cards, cards.error(), reporter);
  }
  if (auto settings = user_settings::sync(pool); !settings.has_value()) {
    report_failure(pool, Subsystem::Settings, settings.error(), reporter);
  }
  give(CardsCompleted{});
  flush_spool(pool);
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
