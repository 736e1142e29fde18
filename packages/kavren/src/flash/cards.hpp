// Changing the user's cards in the local store: creation from a dictionary
// entry, the note and sentence edits, deletions, writing server copies, and
// handing the guest's rows to the account that has just signed in.
//
// A change is committed before it is answered; only then does its detached
// push start, so a failed operation never starts one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kavren/models/account.hpp"
#include "kavren/pool.hpp"
#include "kavren/models/entry.hpp"
#include "kavren/flash/replicator.hpp"
#include "kavren/models/card.hpp"
#include "kavren/models/card/record.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "zintral/api/types/cards.hpp"

namespace kavren::flash {

using models::card::Card;
using models::card::CardInput;
using models::card::KavrenCard;
using models::card::OriginalContext;

// A new learning card of the entry, owned by the current user (none for a
// guest), with the context capped. Creating twice makes two cards.
support::Result<KavrenCard> create_card_from_entry(const KavrenPool& pool, Detached detached,
                                                   const models::KavrenEntry& entry, std::string target_lang,
                                                   OriginalContext context,
                                                   const support::Clock& clock = support::system_clock());
// Sets the note as given (absent writes NULL). With `over` (the note the
// caller's text was typed over, "" for none), only where the stored note is
// still that one: otherwise nothing is written or pushed and the stored
// card is the answer, so a note changed elsewhere is never replaced unseen.
support::Result<KavrenCard> update_card(const KavrenPool& pool, Detached detached, CardInput input,
                                        const support::Clock& clock = support::system_clock(),
                                        const std::optional<std::string>& over = std::nullopt);
// Sets the normalised sentence.
support::Result<KavrenCard> set_card_sentence(const KavrenPool& pool, Detached detached, std::string id,
                                              std::optional<std::string> sentence,
                                              const support::Clock& clock = support::system_clock());

// Soft deletion: the row stays, dirty, until the server confirms it.
support::Result<void> delete_card(const KavrenPool& pool, Detached detached, std::string id,
                                  const support::Clock& clock = support::system_clock());
// The deletion of every id in one transaction: an id that fails deletes
// nothing. One card's deletion has its push; more go out with one coalesced
// push of the store's dirty cards.
support::Result<void> delete_cards(const KavrenPool& pool, Detached detached, const std::vector<std::string>& ids,
                                   const support::Clock& clock = support::system_clock());
// Soft-deletes the current user's live cards of the entry, all or none.
support::Result<void> delete_card_by_entry_id(const KavrenPool& pool, Detached detached, std::string entry_id,
                                              const support::Clock& clock = support::system_clock());
// Removes the row; an id that is not stored is no error.
support::Result<void> hard_delete_card(const KavrenPool& pool, const std::string& id);

// A local card from a new server copy of `owner`'s (the account the sync
// pass started with), synced at the copy's `updated_at`. Nothing is written,
// and the error is AccountGone, once that account is no longer the stored one.
// On the caller's connection (a pull borrows one per page), one commit each.
support::Result<Card> create_card_from_cendra_card(sqlite::native::Connection& conn,
                                                   const models::account::Account& owner,
                                                   zintral::api::types::Card copy);
// Writes a server copy over `seen`, the local card as the pull read it; the
// copy's absent values clear the local ones, and the card becomes `owner`'s.
// A pending local deletion the copy does not carry stays pending. A row that
// changed after the pull read it (an edit, a grade) keeps its local state
// and stays dirty: it is returned unchanged. AccountGone as above.
support::Result<Card> update_card_from_cendra_card(sqlite::native::Connection& conn,
                                                   const models::account::Account& owner,
                                                   zintral::api::types::Card copy, const Card& seen);

// Writes the server's answer to a push over the row, when the server kept a
// later copy of its own (last writer wins on `updated_at`) and the row is
// still `pushed`: otherwise the pushed content would be marked synced and the
// server's copy, already behind the pull's cursor, never read. A copy the
// server has deleted removes the row. A row changed since stays as it is.
support::Result<void> take_pushed_answer(sqlite::native::Connection& conn, zintral::api::types::Card copy,
                                         const Card& pushed);

// Gives every guest card, review and review session to the signed-in account,
// in one transaction; they stay dirty. Without an account nothing changes.
support::Result<void> assign_guest_data_to_current_user(const KavrenPool& pool);

}  // namespace kavren::flash
