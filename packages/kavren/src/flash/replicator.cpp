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

constexpr std::string_view IS_DELETED = "SELECT deleted_at IS NOT NULL FROM cards WHERE id = ?";
constexpr std::string_view MARK_SYNCED = "UPDATE cards SET synced_at = ? WHERE id = ? AND updated_at = ? AND deleted_at IS NULL";

}  // namespace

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
  TRY(conn->execute(MARK_SYNCED, models::store_text(at), pushed.id, models::store_text(pushed.updated_at)));
  return support::ok();
}

support::Result<void> settle_pushed_card(const KavrenPool& pool, const Card& pushed, const wire::Card& answer) {
  if (answer.updated_at <= pushed.updated_at) return mark_card_synced(pool, pushed, answer.updated_at);
  LOG_DEBUG(TARGET, "card {} is newer on the server, taking its copy", pushed.id);
  auto conn = TRY(pool.get());
  return take_pushed_answer(*conn, answer, pushed);
}

support::Result<bool> is_deleted(const KavrenPool& pool, const std::string& card_id) {
  auto conn = TRY(pool.get());
  auto deleted = TRY(conn->query_optional<int64_t>(IS_DELETED, card_id));
  return !deleted || *deleted != 0;
}

namespace {

// The DELETE with the token of the account read by the caller, then the
// removal of the local row.
support::Result<void> send_deletion(const KavrenPool& pool, std::string_view token, const std::string& card_id) {
  auto answer = zintral::delete_card(token, card_id);
  if (!answer.has_value()) {
    LOG_ERROR(TARGET, "sync delete failed: {}", answer.error().display());
    return std::move(answer).error();
  }
  TRY(hard_delete_card(pool, card_id));
  LOG_DEBUG(TARGET, "card delete synced {}", card_id);
  return support::ok();
}

// A create or an update of a card that is deleted by now goes out as the
// deletion, never as a write that could bring the card back to life on the
// server. The same holds after the answer: a deletion sent meanwhile may have
// reached the server first and found nothing to delete.
// `what` is "create" or "update", as the log lines name the write.
template <class Send>
support::Result<void> push_write(const KavrenPool& pool, const Card& card, std::string_view what, Send&& send) {
  auto account = TRY(account::get_account(pool));
  // A guest's card is sent by the first sync pass after sign-in.
  if (!account) return support::ok();
  if (TRY(is_deleted(pool, card.id))) return send_deletion(pool, account->token, card.id);
  auto answer = send(account->token);
  if (!answer.has_value()) {
    LOG_ERROR(TARGET, "sync {} failed: {}", what, answer.error().display());
    return std::move(answer).error();
  }
  TRY(settle_pushed_card(pool, card, *answer));
  if (TRY(is_deleted(pool, card.id))) return send_deletion(pool, account->token, card.id);
  LOG_DEBUG(TARGET, "card {} synced {}", what, card.id);
  return support::ok();
}

}  // namespace

support::Result<void> push_created_card(const KavrenPool& pool, Card card) {
  return push_write(pool, card, "create", [&](std::string_view token) {
    return zintral::create_card(token, card_params(card));
  });
}

support::Result<void> push_updated_card(const KavrenPool& pool, Card card) {
  return push_write(pool, card, "update", [&](std::string_view token) {
    return zintral::update_card(token, card_params(card));
  });
}

support::Result<void> push_deleted_card(const KavrenPool& pool, std::string card_id) {
  auto account = TRY(account::get_account(pool));
  if (!account) return support::ok();
  return send_deletion(pool, account->token, card_id);
}

support::Result<void> push_dirty_cards(const KavrenPool& pool) {
  auto account = TRY(account::get_account(pool));
  if (!account) return support::ok();
  // A bound of its own, as a pass has: once the host has gone quiet the rest
  // waits for the next pass instead of a silence window per card.
  zintral::HostBreaker breaker(support::system_clock());
  const zintral::HostBreaker::Scope scope(breaker);
  return push_worker::run(pool, account->token);
}

support::Result<void> Replicator::push_created_card(const KavrenPool& pool, Card card) const {
  return replicator::push_created_card(pool, std::move(card));
}

support::Result<void> Replicator::push_updated_card(const KavrenPool& pool, Card card) const {
  return replicator::push_updated_card(pool, std::move(card));
}

support::Result<void> Replicator::push_deleted_card(const KavrenPool& pool, std::string card_id) const {
  return replicator::push_deleted_card(pool, std::move(card_id));
}

support::Result<void> Replicator::push_dirty_cards(const KavrenPool& pool) const {
  return replicator::push_dirty_cards(pool);
}

const Replicator& server() {
  static const Replicator instance;
  return instance;
}

}  // namespace kavren::flash::replicator

namespace kavren::flash {

std::string coalesced_push_key(std::string_view kind, const KavrenPool& pool) {
  return fmt::format("{} {}", kind, static_cast<const void*>(&pool.pool()));
}

void start_dirty_cards_push(const KavrenPool& pool, Detached detached) {
  const auto& replicator = detached.replicator;
  // The push lists the dirty rows when it starts, so one run covers every
  // change made before it; a failure leaves them for the next pass.
  detached.runtime.spawn_coalesced(coalesced_push_key("card push", pool),
                                   [pool, &replicator] { (void)replicator.push_dirty_cards(pool); });
}

}  // namespace kavren::flash
