#include "kavren/flash/push_worker.hpp"

#include <mutex>

#include <fmt/format.h>

#include "kavren/account.hpp"
#include "kavren/flash/cards.hpp"
#include "kavren/flash/replicator.hpp"
#include "kavren/health.hpp"
#include "kavren/models/columns.hpp"
#include "kavren/sync/holds.hpp"
#include "kavren/sync/pass_bound.hpp"
#include "support/log.hpp"
#include "zintral/endpoints.hpp"

namespace kavren::flash::push_worker {
namespace {

constexpr const char* TARGET = "kavren::flash::push_worker";

// A card the server refused for good waits here until it changes.
void hold_if_refused(const KavrenPool& pool, const Card& card, const support::Error& error) {
  if (!sync::holds::refused_for_good(error)) return;
  const auto version = sync::holds::card_version(models::store_text(card.updated_at), models::store_text(card.deleted_at));
  if (auto held = sync::holds::refuse(pool, sync::holds::CARD, card.id, version, error.full()); !held) {
    LOG_ERROR(TARGET, "hold refused card failed: {}", held.error().display());
  }
}

}  // namespace

support::Result<std::vector<Card>> list_cards_to_push(const KavrenPool& pool) {
  const auto user_id = TRY(account::current_user_id(pool));
  // Without an account a guest's rows must never go to anyone.
  if (!user_id) return std::vector<Card>{};
  auto conn = TRY(pool.get());
  return conn->query_all<Card>(fmt::format("SELECT {} FROM cards WHERE user_id = ? AND synced_at IS NULL AND NOT {}",
                                           models::card::CARD_COLUMNS, sync::holds::CARD_HELD),
                               *user_id);
}

support::Result<std::vector<Card>> list_cards_to_push(const KavrenPool& pool, std::string_view token) {
  auto conn = TRY(pool.get());
  return conn->query_all<Card>(
      fmt::format("SELECT {} FROM cards WHERE user_id = ({}) AND synced_at IS NULL AND NOT {}",
                  models::card::CARD_COLUMNS, account::USER_OF_TOKEN, sync::holds::CARD_HELD),
      std::string(token));
}

support::Result<void> run(const KavrenPool& pool, std::string_view token) {
  // Listed under the lock: rows another push is sending are listed only once
  // it has settled them.
  const std::lock_guard serial(pool.health().card_push_lock());
  const std::vector<Card> cards = TRY(list_cards_to_push(pool, token));
  LOG_DEBUG(TARGET, "{} cards to push", cards.size());
  size_t left = cards.size();
  bool held = false;  // the pass's breaker stopped this phase
  const auto push_deletion = [&](const Card& card) {
    if (held) return;
    const std::string& id = card.id;
    if (auto sent = zintral::delete_card(token, id); !sent) {
      held = sync::left_for_next_pass(TARGET, "push delete", left, "card", sent.error());
      if (!held) {
        LOG_WARN(TARGET, "push delete: {}", sent.error().display());
        hold_if_refused(pool, card, sent.error());
      }
      return;
    }
    LOG_DEBUG(TARGET, "pushed deleted {}", id);
    if (auto removed = hard_delete_card(pool, id); !removed) {
      LOG_ERROR(TARGET, "hard delete failed: {}", removed.error().display());
    }
  };
  for (const Card& card : cards) {
    if (!card.deleted_at) continue;
    push_deletion(card);
    --left;
  }
  for (const Card& card : cards) {
    if (held) break;
    if (card.deleted_at) continue;
    auto answer = zintral::update_card(token, replicator::card_params(card));
    --left;
    if (!answer) {
      held = sync::left_for_next_pass(TARGET, "push update", left + 1, "card", answer.error());
      if (!held) {
        LOG_WARN(TARGET, "push update: {}", answer.error().display());
        hold_if_refused(pool, card, answer.error());
      }
      continue;
    }
    LOG_DEBUG(TARGET, "pushed updated {}", answer->id.to_string());
    if (auto marked = replicator::settle_pushed_card(pool, card, *answer); !marked) {
      LOG_ERROR(TARGET, "update synced at failed: {}", marked.error().display());
      continue;
    }
    // A deletion sent while this update was under way may have reached the
    // server first; this one must not be the last word.
    if (auto deleted = replicator::is_deleted(pool, card.id); deleted && *deleted) push_deletion(card);
  }
  return support::ok();
}

}  // namespace kavren::flash::push_worker
