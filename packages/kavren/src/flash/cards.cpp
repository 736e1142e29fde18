/*
 * Writes card changes to the local store in transactions and starts the push of dirty cards after
 * local edits. The editing functions borrow a connection in an inner block, commit there, and call
 * the push only after the block has ended, so the connection handle is gone by then. The functions
 * that apply server copies work on the caller's connection and start no push. Those that write
 * over an existing row first compare it with the snapshot they were given and leave it alone if it
 * differs.
 */
#include "kavren/flash/cards.hpp"

#include <utility>

#include "kavren/account.hpp"
#include "kavren/busy.hpp"
#include "kavren/events.hpp"
#include "kavren/onboarding.hpp"
#include "kavren/track.hpp"
#include "support/json.hpp"

namespace kavren::flash {
namespace {

using sqlite::native::Connection;
namespace card = models::card;
namespace wire = zintral::api::types;

// The signed-in and guest cases need separate statements because `user_id = NULL` is never true in
// SQL. Cards already deleted are left out, so a repeated deletion does not give them a new
// deletion time.
constexpr std::string_view SELECT_LIVE_OF_ENTRY_FOR_USER =
    "SELECT id, user_id, entry_id, target_lang, next_review_at, inserted_at, updated_at, deleted_at, synced_at, "
    "notes, original_url, original_page_title, original_sentence, stability, difficulty, last_reviewed_at, status, "
    "accepted_answers FROM cards WHERE user_id = ? AND entry_id = ? AND deleted_at IS NULL";
// Has one placeholder fewer than the statement for a user: the entry id is its first and only
// parameter.
constexpr std::string_view SELECT_LIVE_OF_ENTRY_FOR_GUEST =
    "SELECT id, user_id, entry_id, target_lang, next_review_at, inserted_at, updated_at, deleted_at, synced_at, "
    "notes, original_url, original_page_title, original_sentence, stability, difficulty, last_reviewed_at, status, "
    "accepted_answers FROM cards WHERE user_id IS NULL AND entry_id = ? AND deleted_at IS NULL";
constexpr std::string_view DELETE_CARD = "DELETE FROM cards WHERE id = ?";
// The condition limits all three assignments to guest rows: rows of another account are not
// touched, and a second run finds nothing to change.
constexpr std::string_view ASSIGN_GUEST_CARDS = "UPDATE cards SET user_id = ? WHERE user_id IS NULL";
constexpr std::string_view ASSIGN_GUEST_REVIEWS = "UPDATE reviews SET user_id = ? WHERE user_id IS NULL";
constexpr std::string_view ASSIGN_GUEST_SESSIONS = "UPDATE review_sessions SET user_id = ? WHERE user_id IS NULL";

// The local row of a server copy; `deleted_at` is the caller's to set.
Card from_server_copy(wire::Card copy, std::optional<std::string> user_id) {
  Card c;
  c.id = copy.id.to_string();
  c.user_id = std::move(user_id);
  c.entry_id = copy.entry_id.to_string();
  c.target_lang = std::string(support::json::enum_text(copy.target_lang));
  c.next_review_at = copy.next_review_at;
  c.inserted_at = copy.inserted_at;
  c.updated_at = copy.updated_at;
  // Takes the copy's own time, not the local clock: a copy updated at 10:00 and received at 10:05
  // gets 10:00 in both fields, so the row counts as synced at exactly that version.
  c.synced_at = copy.updated_at;
  c.notes = std::move(copy.notes);
  c.original_url = std::move(copy.original_url);
  c.original_page_title = std::move(copy.original_page_title);
  c.original_sentence = std::move(copy.original_sentence);
  c.stability = copy.stability;
  c.difficulty = copy.difficulty;
  c.last_reviewed_at = copy.last_reviewed_at;
  c.status = card::status_as<card::CardStatus>(copy.status);
  c.accepted_answers = card::AcceptedAnswers{std::move(copy.accepted_answers)};
  return c;
}

// The write, its read-back and the page's record in one transaction: when the
// record cannot be built nothing is committed, so a retry cannot duplicate.
// A store busy past its time-out is tried again (see busy.hpp).
template <class Write>
support::Result<std::pair<Card, KavrenCard>> write_and_load(Connection& conn, Write&& write) {
  // A retry runs the whole callback again, so `write` must bear repetition: it may assign to
  // captured variables but should not move from them or append to them.
  return retry_busy("card edit", [&] {
    return conn.transaction([&](Connection& c) -> support::Result<std::pair<Card, KavrenCard>> {
      Card stored = TRY(write(c));
      // Loaded on the same transaction, so the record reflects the write just made, and before
      // `stored` is moved into the result.
      auto record = TRY(card::load_associations(c, stored));
      return std::pair<Card, KavrenCard>(std::move(stored), std::move(record));
    });
  });
}

}  // namespace

support::Result<KavrenCard> create_card_from_entry(const KavrenPool& pool, Detached detached,
                                                   const models::KavrenEntry& entry, std::string target_lang,
                                                   OriginalContext context, const support::Clock& clock) {
  // The lookup is given the pool itself, so it is done before this function holds a connection of
  // its own.
  auto user_id = TRY(account::current_user_id(pool));
  std::pair<Card, KavrenCard> written;
  {
    auto conn = TRY(pool.get());
    auto capped = context.truncated();
    Card c = card::new_card(clock);
    c.entry_id = entry.id;
    // Copied, not moved, because the parameter is still needed for the event after the commit.
    c.target_lang = target_lang;
    c.user_id = std::move(user_id);
    c.original_url = std::move(capped.url);
    c.original_page_title = std::move(capped.page_title);
    c.original_sentence = std::move(capped.sentence);
    // The card is built once, outside the retry, and passed without a move, so each attempt
    // inserts the same values.
    written = TRY(write_and_load(*conn, [&](Connection& tx) { return card::insert_card(tx, c); }));
  }
  auto& [stored, record] = written;

  // Reached only once the card is committed: a failed insert has already returned, so it neither
  // counts as a first save nor is tracked.
  onboarding::latch(pool, onboarding::Milestone::FirstSave, clock);
  // Depends on the presence of a URL in the stored row, not on its text.
  bool from_web = stored.original_url.has_value();
  track::track(pool, events::CardCreate{stored.id, std::move(target_lang), from_web}, clock);

  start_dirty_cards_push(pool, detached);
  // The name is a structured binding, which a plain return would copy; the move has to be written
  // out.
  return std::move(record);
}

support::Result<KavrenCard> update_card(const KavrenPool& pool, Detached detached, CardInput input,
                                        const support::Clock& clock, const std::optional<std::string>& over) {
  std::pair<Card, KavrenCard> written;
  // Carries the outcome of the check out of the transaction. When `over` is given, each attempt
  // assigns it anew, so a retry does not keep an earlier answer.
  bool kept = false;
  {
    auto conn = TRY(pool.get());
    auto now = clock.now();
    // The check and the write share the transaction's write lock: a sync
    // cannot land between them.
    written = TRY(write_and_load(*conn, [&](Connection& tx) -> support::Result<Card> {
      if (over) {
        auto current = TRY(card::find_card(tx, input.id));
        // An absent note compares as "". With `over` "" and a NULL note the edit goes through;
        // with `over` "a" and a stored "b" the stored card is returned unwritten.
        kept = current.notes.value_or("") != *over;
        if (kept) return current;
      }
      TRY(card::update(tx, card::UpdateCardChangeset{input.id, input.notes, std::nullopt, now}));
      // Read back so that the caller gets the row as stored, not as requested.
      return card::find_card(tx, input.id);
    }));
  }
  // A kept note means that nothing was written, so there is nothing new to push.
  if (!kept) start_dirty_cards_push(pool, detached);
  return std::move(written.second);
}

support::Result<KavrenCard> set_card_sentence(const KavrenPool& pool, Detached detached, std::string id,
                                              std::optional<std::string> sentence, const support::Clock& clock) {
  std::pair<Card, KavrenCard> written;
  {
    auto conn = TRY(pool.get());
    auto now = clock.now();
    // Normalised before the transaction and captured by reference, so a retry writes the same text
    // and time.
    auto normalized = card::normalized_sentence(std::move(sentence));
    written = TRY(write_and_load(*conn, [&](Connection& tx) -> support::Result<Card> {
      // The time comes before the empty optional here, the reverse of UpdateCardChangeset; these
      // braces are filled by position.
      TRY(card::update(tx, card::CardSentenceChangeset{id, normalized, now, std::nullopt}));
      return card::find_card(tx, id);
    }));
  }
  start_dirty_cards_push(pool, detached);
  return std::move(written.second);
}

support::Result<void> delete_card(const KavrenPool& pool, Detached detached, std::string id,
                                  const support::Clock& clock) {
  return delete_cards(pool, detached, {std::move(id)}, clock);
}

support::Result<void> delete_cards(const KavrenPool& pool, Detached detached, const std::vector<std::string>& ids,
                                   const support::Clock& clock) {
  // An empty list succeeds without borrowing a connection or starting a push.
  if (ids.empty()) return support::ok();
  {
    auto conn = TRY(pool.get());
    auto now = clock.now();
    // One transaction for the whole list: an id that fails deletes nothing.
    // A store busy past its time-out is tried again (see busy.hpp).
    TRY(retry_busy("card delete", [&] {
      return conn->transaction([&](Connection& tx) -> support::Result<void> {
        for (const auto& id : ids) {
          TRY(card::update(tx, card::DeleteCardChangeset{id, std::nullopt, now}));
          // The card itself is not used, only a failure to read it. With ids a, b and c, an error
          // at b undoes the deletion of a and c is never reached.
          TRY(card::find_card(tx, id));
        }
        return support::ok();
      });
    }));
  }
  start_dirty_cards_push(pool, detached);
  return support::ok();
}

support::Result<void> delete_card_by_entry_id(const KavrenPool& pool, Detached detached, std::string entry_id,
                                              const support::Clock& clock) {
  auto user_id = TRY(account::current_user_id(pool));
  // Filled inside the transaction but needed after it, to decide on the push. This transaction is
  // not wrapped in retry_busy; a repeated run would append to the ids of the first.
  std::vector<std::string> deleted;
  {
    auto conn = TRY(pool.get());
    // Read and soft-delete in one transaction: all of the entry's cards or none.
    TRY(conn->transaction([&](Connection& tx) -> support::Result<void> {
      auto cards = user_id ? TRY(tx.query_all<Card>(SELECT_LIVE_OF_ENTRY_FOR_USER, *user_id, entry_id))
                           : TRY(tx.query_all<Card>(SELECT_LIVE_OF_ENTRY_FOR_GUEST, entry_id));
      for (const auto& c : cards) {
        // Read for each card, so cards of one entry can get different deletion times, whereas
        // delete_cards gives its whole list a single one.
        auto now = clock.now();
        TRY(card::update(tx, card::DeleteCardChangeset{c.id, std::nullopt, now}));
        TRY(card::find_card(tx, c.id));
        deleted.push_back(c.id);
      }
      return support::ok();
    }));
  }
  // An entry without live cards is a success that starts no push.
  if (!deleted.empty()) start_dirty_cards_push(pool, detached);
  return support::ok();
}

support::Result<void> hard_delete_card(const KavrenPool& pool, const std::string& id) {
  auto conn = TRY(pool.get());
  // Starts no push: once the row is gone, nothing is left in it to carry the deletion.
  TRY(conn->execute(DELETE_CARD, id));
  return support::ok();
}

support::Result<Card> create_card_from_cendra_card(Connection& conn, const models::account::Account& owner,
                                                   wire::Card copy) {
  return conn.transaction([&](Connection& tx) -> support::Result<Card> {
    // Checked inside the transaction that inserts, so the account cannot change between the check
    // and the write.
    TRY(account::require_stored(tx, owner));
    return card::insert_card(tx, from_server_copy(std::move(copy), owner.user_id));
  });
}

support::Result<Card> update_card_from_cendra_card(Connection& conn, const models::account::Account& owner,
                                                   wire::Card copy, const Card& seen) {
  // Taken before `copy` is moved from on the next line; from_server_copy leaves this field unset.
  auto deleted_at = copy.deleted_at;
  Card c = from_server_copy(std::move(copy), owner.user_id);
  c.deleted_at = deleted_at;
  return conn.transaction([&](Connection& tx) -> support::Result<Card> {
    TRY(account::require_stored(tx, owner));
    // Read again under the transaction, because `seen` dates from before it; the comparison then
    // still holds when the row is overwritten.
    auto local = TRY(card::find_card(tx, c.id));
    // Changed since the pull read it: a local edit or grade, to be pushed.
    if (!(local == seen)) return local;
    // The copy is the whole card: a field cleared on another device is cleared here.
    TRY(card::overwrite(tx, c));
    // A deletion the server has not seen yet must still be pushed: the row
    // keeps its deletion time and stays dirty.
    if (local.deleted_at && !c.deleted_at) {
      // The overwrite has just cleared the deletion, so it is put back with its original time, not
      // the current one. A card deleted locally at 09:00 whose copy is live ends up deleted at
      // 09:00; if the copy has a deletion time, that one stands.
      TRY(card::update(tx, card::DeleteCardChangeset{c.id, std::nullopt, *local.deleted_at}));
    }
    // `c` does not hold a deletion restored above, so the answer has to come from the store.
    return card::find_card(tx, c.id);
  });
}

support::Result<void> take_pushed_answer(Connection& conn, wire::Card copy, const Card& pushed) {
  const bool deleted = copy.deleted_at.has_value();
  // The owner comes from the pushed card, so the row stays with whoever it belonged to when it was
  // sent.
  Card c = from_server_copy(std::move(copy), pushed.user_id);
  c.deleted_at = std::nullopt;
  return conn.transaction([&](Connection& tx) -> support::Result<void> {
    // A missing row is an expected outcome here, not an error, hence the optional lookup. It goes
    // by the pushed card's id, so `copy` must be the server's copy of that same card.
    auto local = TRY(card::find_card_if_any(tx, pushed.id));
    // Changed (or removed) since it was sent: the newer local state stays.
    if (!local || !(*local == pushed)) return support::ok();
    if (deleted) {
      // The server already holds this deletion, so the row is removed outright instead of being
      // marked for another push.
      TRY(tx.execute(DELETE_CARD, pushed.id));
    } else {
      TRY(card::overwrite(tx, c));
    }
    return support::ok();
  });
}

support::Result<void> assign_guest_data_to_current_user(const KavrenPool& pool) {
  auto account = TRY(account::get_account(pool));
  if (!account) return support::ok();
  auto conn = TRY(pool.get());
  // A failure in any of the three updates undoes the others, so cards cannot move to the account
  // while their reviews stay with the guest.
  return conn->transaction([&](Connection& tx) -> support::Result<void> {
    TRY(tx.execute(ASSIGN_GUEST_CARDS, account->user_id));
    TRY(tx.execute(ASSIGN_GUEST_REVIEWS, account->user_id));
    TRY(tx.execute(ASSIGN_GUEST_SESSIONS, account->user_id));
    return support::ok();
  });
}

}  // namespace kavren::flash
