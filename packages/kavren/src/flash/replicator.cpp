/*
 * Turns local cards into request bodies, settles the server's answers on their rows, and starts
 * card pushes outside a sync pass. A change calls start_dirty_cards_push, whose coalesced task
 * goes through a Replicator to the free function of the same name, then through push_cards to
 * push_outside_pass. That builds the context push_worker::run works with: the stored account, a
 * fresh breaker and the store's shared turns.
 */
#include "kavren/flash/replicator.hpp"

#include "kavren/account.hpp"
#include "kavren/flash/cards.hpp"
#include "kavren/flash/push_worker.hpp"
#include "kavren/models/columns.hpp"
#include "support/log.hpp"
#include "zintral/endpoints.hpp"
#include "zintral/host_breaker.hpp"

namespace kavren::flash::replicator {
namespace {

namespace wire = zintral::api::types;

constexpr const char* TARGET = "kavren::flash::replicator";

// Gives 0 or 1 for a stored row and no row at all for an unknown id; is_deleted needs that
// difference.
constexpr std::string_view IS_DELETED = "SELECT deleted_at IS NOT NULL FROM cards WHERE id = ?";
constexpr std::string_view IS_STORED = "SELECT count(*) FROM cards WHERE id = ?";
// The `deleted_at` test keeps a row deleted during the push from being marked as sent, even where
// its `updated_at` still matches.
constexpr std::string_view MARK_SYNCED = "UPDATE cards SET synced_at = ? WHERE id = ? AND updated_at = ? AND deleted_at IS NULL";

}  // namespace

// Takes the card by value because its strings are moved out. A caller that settles the push
// afterwards must pass a copy, since settling reads the card's id and `updated_at`.
wire::CardParamsCard card_params(Card card) {
  wire::LocalCard local;
  local.id = std::move(card.id);
  local.entry_id = std::move(card.entry_id);
  local.target_lang = std::move(card.target_lang);
  local.accepted_answers = std::move(card.accepted_answers.answers);
  local.notes = std::move(card.notes);
  local.original_url = std::move(card.original_url);
  local.original_page_title = std::move(card.original_page_title);
  local.original_sentence = std::move(card.original_sentence);
  local.stability = card.stability;
  local.difficulty = card.difficulty;
  local.inserted_at = card.inserted_at;
  local.updated_at = card.updated_at;
  local.next_review_at = card.next_review_at;
  local.last_reviewed_at = card.last_reviewed_at;
  local.status = models::card::status_as<wire::LocalCardStatus>(card.status);
  return wire::CardParamsCard::from(std::move(local));
}

support::Result<void> mark_card_synced(const KavrenPool& pool, const Card& pushed, support::Instant at) {
  auto conn = TRY(pool.get());
  // The stamps are compared as text, so `updated_at` has to go through store_text here; another
  // format of the same instant would match no row.
  TRY(conn->execute(MARK_SYNCED, models::store_text(at), pushed.id, models::store_text(pushed.updated_at)));
  return support::ok();
}

support::Result<void> settle_pushed_card(const KavrenPool& pool, const Card& pushed, const wire::Card& answer) {
  // Equal stamps count as agreement: for a card sent with 10:00, an answer of 10:00 or 09:59 marks
  // the row, and 10:01 takes the server's copy.
  if (answer.updated_at <= pushed.updated_at) return mark_card_synced(pool, pushed, answer.updated_at);
  LOG_DEBUG(TARGET, "card {} is newer on the server, taking its copy", pushed.id);
  auto conn = TRY(pool.get());
  return take_pushed_answer(*conn, answer, pushed);
}

support::Result<bool> is_deleted(const KavrenPool& pool, const std::string& card_id) {
  auto conn = TRY(pool.get());
  auto deleted = TRY(conn->query_optional<int64_t>(IS_DELETED, card_id));
  // A missing row yields no value and counts as deleted; a stored row with a null `deleted_at`
  // yields 0 and does not.
  return !deleted || *deleted != 0;
}

support::Result<bool> is_stored(const KavrenPool& pool, const std::string& card_id) {
  auto conn = TRY(pool.get());
  return TRY(conn->query_one<int64_t>(IS_STORED, card_id)) > 0;
}

namespace {

support::Result<void> push_cards(const KavrenPool& pool, CardPushTurns& turns, const support::Clock& clock,
                                 push_worker::Cards which) {
  return push_outside_pass(pool, turns, clock,
                           [which](const sync::PassContext& pass) { return push_worker::run(pass, which); });
}

}  // namespace

support::Result<void> push_outside_pass(const KavrenPool& pool, CardPushTurns& turns, const support::Clock& clock,
                                        const std::function<support::Result<void>(const sync::PassContext&)>& push) {
  auto account = TRY(account::get_account(pool));
  if (!account) return support::ok();
  // The breaker and the counter below live only for this call, so `push` must be done with the
  // context when it returns.
  zintral::HostBreaker breaker(clock);
  // No damage stop: a push writes only what the server settled.
  uint64_t damage_seen = 0;
  return push(sync::PassContext{pool, *account, breaker, clock, turns, damage_seen});
}

support::Result<void> push_dirty_cards(const KavrenPool& pool, CardPushTurns& turns, const support::Clock& clock) {
  return push_cards(pool, turns, clock, push_worker::Cards::All);
}

support::Result<void> push_reviewed_cards(const KavrenPool& pool, CardPushTurns& turns, const support::Clock& clock) {
  return push_cards(pool, turns, clock, push_worker::Cards::Reviewed);
}

support::Result<void> Replicator::push_dirty_cards(const KavrenPool& pool, CardPushTurns& turns) const {
  // The qualification is needed: inside the class the bare name finds this two-argument member,
  // which hides the free function.
  return replicator::push_dirty_cards(pool, turns, clock_);
}

support::Result<void> Replicator::push_reviewed_cards(const KavrenPool& pool, CardPushTurns& turns) const {
  return replicator::push_reviewed_cards(pool, turns, clock_);
}

const Replicator& server() {
  // Built on the first call and kept until the program exits, so detached tasks may hold a
  // reference to it.
  static const Replicator instance;
  return instance;
}

}  // namespace kavren::flash::replicator

namespace kavren::flash {

std::string coalesced_push_key(std::string_view kind, const KavrenPool& pool) {
  // The address of the underlying pool tells stores apart, and `kind` keeps different pushes of
  // one store from being merged.
  return fmt::format("{} {}", kind, static_cast<const void*>(&pool.pool()));
}

void start_dirty_cards_push(const KavrenPool& pool, Detached detached) {
  // `detached` is gone once this returns, so the task captures the objects its members refer to,
  // not the parameter itself.
  const auto& replicator = detached.replicator;
  // The push lists the dirty rows when it starts, so one run covers every
  // change made before it, one card's or thousands'; a failure leaves them
  // for the next pass.
  detached.runtime.spawn_coalesced(
      coalesced_push_key("card push", pool),
      [pool, &replicator, &turns = detached.card_pushes] { (void)replicator.push_dirty_cards(pool, turns); });
}

}  // namespace kavren::flash
