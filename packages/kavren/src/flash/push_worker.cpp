#include "kavren/flash/push_worker.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kavren/account.hpp"
#include "kavren/flash/cards.hpp"
#include "kavren/flash/replicator.hpp"
#include "kavren/models/columns.hpp"
#include "kavren/store_health.hpp"
#include "kavren/sync/holds.hpp"
#include "kavren/sync/pass_bound.hpp"
#include "support/log.hpp"
#include "support/scope.hpp"
#include "zintral/endpoints.hpp"

namespace kavren::flash::push_worker {
namespace {

namespace wire = zintral::api::types;

constexpr const char* TARGET = "kavren::flash::push_worker";
// Requests of one push under way at once: the background share of a host's
// places (the HTTP client lets no more through), so 3,000 cards cost a
// quarter of the round trips they cost one at a time.
constexpr size_t IN_FLIGHT = 4;

// A card the server refused for good waits here until it changes. One no
// longer here (a push beside this one settled its deletion) has nothing to
// wait: a hold of it would stay for ever.
void hold_if_refused(const KavrenPool& pool, const Card& card, const support::Error& error, support::Instant now) {
  if (!sync::holds::refused_for_good(error)) return;
  if (auto kept = replicator::is_stored(pool, card.id); !kept || !*kept) return;
  const auto version = sync::holds::card_version(models::store_text(card.updated_at), models::store_text(card.deleted_at));
  if (auto held = sync::holds::refuse(pool, sync::holds::CARD, card.id, version, error.full(), now); !held) {
    LOG_ERROR(TARGET, "hold refused card failed: {}", held.error().display());
  }
}

}  // namespace

support::Result<std::vector<Card>> list_cards_to_push(const KavrenPool& pool, std::string_view token) {
  return sync::holds::cards_to_push(pool, token);
}

namespace {

// `send` of every card at once, one on this thread; the answers in the
// cards' order. A thread that cannot be started sends on this one.
template <class Answer, class Send>
std::vector<Answer> send_all(std::span<const Card> cards, Send&& send) {
  std::vector<std::optional<Answer>> answers(cards.size());
  {
    std::vector<std::jthread> others;
    for (size_t i = 1; i < cards.size(); ++i) {
      auto one = [&, i] { answers[i].emplace(send(cards[i])); };
      try {
        others.emplace_back(one);
      } catch (const std::system_error&) {
        one();
      }
    }
    if (!cards.empty()) answers[0].emplace(send(cards[0]));
  }
  std::vector<Answer> out;
  out.reserve(answers.size());
  for (auto& a : answers) out.push_back(std::move(*a));
  return out;
}

}  // namespace

support::Result<void> run(const sync::PassContext& pass, Cards which) {
  const KavrenPool& pool = pass.pool;
  const std::string_view token = pass.account.token;
  const zintral::Caller caller = pass.caller();
  CardPushTurns& turns = pass.card_pushes;
  std::vector<Card> cards = TRY(list_cards_to_push(pool, token));
  // Cards with a review still to push: the server takes a review only once
  // it has its card, so these are never left to another push.
  std::set<std::string> reviewed;
  if (which != Cards::All) {
    for (auto& r : TRY(sync::holds::reviews_to_push(pool, token))) reviewed.insert(std::move(r.card_id));
  }
  if (which == Cards::Reviewed) std::erase_if(cards, [&](const Card& c) { return !reviewed.contains(c.id); });
  // Claimed by this run, let go batch by batch as they are settled.
  std::set<std::string> mine;
  if (which != Cards::Reviewed) {
    std::vector<std::string> ids;
    ids.reserve(cards.size());
    for (const Card& c : cards) ids.push_back(c.id);
    for (auto& id : turns.claim(ids)) mine.insert(std::move(id));
    if (which == Cards::Unclaimed) {
      std::erase_if(cards, [&](const Card& c) { return !mine.contains(c.id) && !reviewed.contains(c.id); });
    }
  }
  const support::ScopeExit let_go([&] {
    const std::vector<std::string> rest(mine.begin(), mine.end());
    turns.release(rest);
  });
  const auto settled = [&](std::span<const Card> batch) {
    std::vector<std::string> ids;
    for (const Card& c : batch) {
      if (auto it = mine.find(c.id); it != mine.end()) ids.push_back(std::move(mine.extract(it).value()));
    }
    turns.release(ids);
  };
  LOG_DEBUG(TARGET, "{} cards to push", cards.size());
  std::vector<Card> deletions, updates;
  for (const Card& card : cards) (card.deleted_at ? deletions : updates).push_back(card);
  // Cards not yet sent or settled, for the line that ends a held phase.
  size_t left = cards.size();
  bool held = false;  // the pass's breaker stopped this phase
  const auto delete_one = [&](const Card& card) { return zintral::delete_card(caller, card.id); };
  const auto update_one = [&](const Card& card) { return zintral::update_card(caller, replicator::card_params(card)); };
  // One failed request: logged, and held here for good when refused so.
  const auto failed = [&](const Card& card, std::string_view what, const support::Error& error) {
    LOG_WARN(TARGET, "{}: {}", what, error.display());
    hold_if_refused(pool, card, error, pass.clock.now());
  };
  const auto deleted = [&](const Card& card) {
    LOG_DEBUG(TARGET, "pushed deleted {}", card.id);
    if (auto removed = hard_delete_card(pool, card.id); !removed) {
      LOG_ERROR(TARGET, "hard delete failed: {}", removed.error().display());
    }
  };

  // A few requests at once, the turn held for one batch only: a push beside
  // this one (the pass's, a grade's, the one after a change) waits for one
  // batch, never for the whole run, and sends nothing this one has settled.
  // `deletion` picks the phase; `settle` takes each answer that was sent.
  const auto phase = [&](const std::vector<Card>& listed, bool deletion, std::string_view what, auto send,
                         auto settle) {
    const std::span<const Card> all(listed);
    for (size_t start = 0; start < listed.size() && !held; start += IN_FLIGHT) {
      const auto listed_batch = all.subspan(start, std::min(IN_FLIGHT, listed.size() - start));
      const std::lock_guard turn(turns);
      const support::ScopeExit done([&] { settled(listed_batch); });
      // Read again under the lock: a push beside this one may have settled
      // them, or they changed since they were listed (a card brought back
      // goes out as an update with the next push).
      auto read = sync::holds::cards_to_push(pool, token, listed_batch);
      if (!read) {
        LOG_WARN(TARGET, "{}: {}", what, read.error().display());
        left -= listed_batch.size();
        continue;
      }
      std::vector<Card> batch;
      for (Card& c : *read) {
        if (c.deleted_at.has_value() == deletion) batch.push_back(std::move(c));
      }
      left -= listed_batch.size() - batch.size();
      auto answers = send_all<decltype(send(std::declval<const Card&>()))>(batch, send);
      std::optional<support::Error> held_by;
      size_t held_here = 0;
      for (size_t i = 0; i < batch.size(); ++i) {
        if (!answers[i] && zintral::held_back(answers[i].error())) {
          if (!held_by) held_by = answers[i].error();
          ++held_here;
          continue;
        }
        --left;
        if (!answers[i]) {
          failed(batch[i], what, answers[i].error());
          continue;
        }
        settle(batch[i], answers[i]);
      }
      if (held_by) held = sync::left_for_next_pass(TARGET, what, left, "card", *held_by);
    }
  };
  phase(deletions, true, "push delete", delete_one, [&](const Card& card, const auto&) { deleted(card); });
  phase(updates, false, "push update", update_one, [&](const Card& card, const auto& sent) {
    const wire::Card& answer = *sent;
    LOG_DEBUG(TARGET, "pushed updated {}", answer.id.to_string());
    if (auto marked = replicator::settle_pushed_card(pool, card, answer); !marked) {
      LOG_ERROR(TARGET, "update synced at failed: {}", marked.error().display());
      return;
    }
    // A deletion sent while this update was under way may have reached the
    // server first; this one must not be the last word.
    if (auto gone = replicator::is_deleted(pool, card.id); gone && *gone) {
      if (auto sent = delete_one(card); sent) {
        deleted(card);
      } else if (!zintral::held_back(sent.error())) {
        failed(card, "push delete", sent.error());
      }
    }
  });
  return support::ok();
}

}  // namespace kavren::flash::push_worker
