/*
 * Joins card rows with the dictionary trees of their entries, matching a card's entry_id to the
 * uuid column of dict.entries. The single-card path fetches one row and fails when there is none.
 * The batch path gathers the distinct uuids, queries them in chunks, loads the trees in one call
 * and hands the results out in card order. Both finish in KavrenCard::from. The queries name the
 * dict schema, so the connection must have a database under that name.
 */
#include "kavren/models/card/record.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "kavren/dict/load.hpp"
#include "kavren/utils.hpp"

namespace kavren::models::card {
namespace {

using sqlite::native::Connection;

// Well below SQLite's smallest limit on bound parameters (999).
constexpr std::size_t IN_LIST_CHUNK = 900;

// Both selects carry the six column names that read_entry_by_name looks for.
constexpr std::string_view SELECT_ENTRY_BY_UUID =
    "SELECT id, uuid, lang, headword, updated_at, frequency_rank FROM dict.entries WHERE uuid = ? LIMIT 1";
constexpr std::string_view SELECT_ENTRIES_BY_UUID =
    "SELECT id, uuid, lang, headword, updated_at, frequency_rank FROM dict.entries WHERE uuid IN ({})";

}  // namespace

KavrenCard KavrenCard::from(Card card, models::KavrenEntry entry) {
  KavrenCard k;
  k.id = std::move(card.id);
  k.entry_id = std::move(card.entry_id);
  k.lang = std::move(entry.lang);
  k.headword = std::move(entry.headword);
  k.frequency_rank = entry.frequency_rank;
  k.inflections = std::move(entry.inflections);
  k.senses = std::move(entry.senses);
  k.pronunciations = std::move(entry.pronunciations);
  k.spellings = std::move(entry.spellings);
  k.target_lang = std::move(card.target_lang);
  k.status = card.status;
  k.next_review_at = card.next_review_at;
  k.inserted_at = card.inserted_at;
  k.updated_at = card.updated_at;
  k.synced_at = card.synced_at;
  k.notes = std::move(card.notes);
  k.accepted_answers = std::move(card.accepted_answers);
  k.original_url = std::move(card.original_url);
  k.original_page_title = std::move(card.original_page_title);
  k.original_sentence = std::move(card.original_sentence);
  k.stability = card.stability;
  k.difficulty = card.difficulty;
  k.last_reviewed_at = card.last_reviewed_at;
  return k;
}

support::Result<KavrenCard> load_associations(Connection& conn, Card card) {
  // The row turns the card's uuid into the numeric id that the tree loader takes; entry_id is read
  // here, before the card is moved away below.
  auto row = TRY(conn.query_one<models::Entry>(SELECT_ENTRY_BY_UUID, card.entry_id));
  auto tree = TRY(dict::load_kavren_entry(conn, row.id));
  return KavrenCard::from(std::move(card), std::move(tree));
}

support::Result<std::vector<KavrenCard>> load_associations_for_cards(Connection& conn, std::vector<Card> cards) {
  // Each entry once, in first-seen order; the result follows the cards anyway.
  std::vector<std::string> uuids;
  std::unordered_set<std::string> seen;
  for (const auto& c : cards) {
    if (seen.insert(c.entry_id).second) uuids.push_back(c.entry_id);
  }

  std::vector<models::Entry> rows;
  // With 2,000 distinct uuids the chunks are 900, 900 and 200; with no cards the loop is skipped
  // and rows stays empty.
  for (std::size_t start = 0; start < uuids.size(); start += IN_LIST_CHUNK) {
    std::size_t n = std::min(IN_LIST_CHUNK, uuids.size() - start);
    auto st = TRY(conn.prepare(fmt::format(SELECT_ENTRIES_BY_UUID, utils::placeholders(n))));
    // SQLite numbers bound parameters from 1, hence i + 1.
    for (std::size_t i = 0; i < n; ++i) TRY(st.bind(static_cast<int>(i + 1), uuids[start + i]));
    while (TRY(st.step())) rows.push_back(TRY(st.row<models::Entry>()));
  }
  // Trees are matched to rows by position below, so trees[i] has to belong to rows[i].
  auto trees = TRY(dict::load_kavren_entries(conn, rows));

  // Keyed by the row's uuid, the value the cards were matched on.
  std::unordered_map<std::string, models::KavrenEntry> by_uuid;
  for (std::size_t i = 0; i < rows.size(); ++i) by_uuid.insert_or_assign(rows[i].uuid, std::move(trees[i]));

  std::vector<KavrenCard> out;
  out.reserve(cards.size());
  for (auto& c : cards) {
    auto it = by_uuid.find(c.entry_id);
    if (it == by_uuid.end()) continue;
    // The tree is copied, not moved, because a later card may share the same entry.
    out.push_back(KavrenCard::from(std::move(c), it->second));
  }
  return out;
}

}  // namespace kavren::models::card
