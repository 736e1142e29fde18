/*
 * Reads entry blobs and card rows by id and turns them into the models that callers show. Both
 * bulk paths work alike: ids are bound in chunks to an IN list, the rows found are gathered in a
 * map, and the caller's list is then walked against that map, so the order of the database's rows
 * does not matter. A single entry goes from UUID to row id to blob on one connection. Cards are a
 * separate step over entries already decoded, and the first error ends a call.
 */
#include "kavren/dict/load.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "kavren/account.hpp"
#include "kavren/dict/blob.hpp"
#include "kavren/utils.hpp"
#include "support/time.hpp"

namespace kavren::dict {

namespace {

using sqlite::native::Connection;

// Well below SQLite's smallest limit on bound parameters (999).
constexpr std::size_t IN_LIST_CHUNK = 900;

constexpr std::string_view SELECT_BLOB = "SELECT blob FROM dict.entry_blobs WHERE entry_id = ? LIMIT 1";
constexpr std::string_view SELECT_BLOBS = "SELECT entry_id, blob FROM dict.entry_blobs WHERE entry_id IN ({})";
constexpr std::string_view SELECT_ENTRY_BY_UUID =
    "SELECT id, uuid, lang, headword, updated_at, frequency_rank FROM dict.entries WHERE uuid = ? LIMIT 1";
// The first gap takes the owner condition, the second the placeholders for the ids. read_card
// reads the columns by position, so a change of their order here must be made there too.
constexpr std::string_view SELECT_CARDS =
    "SELECT id, entry_id, status, inserted_at, notes, original_url, original_page_title, original_sentence "
    "FROM cards WHERE {} AND entry_id IN ({}) AND deleted_at IS NULL";

// The entry id travels beside the card because it becomes the key that attach_cards_to_entries
// looks the card up by.
struct CardRow {
  std::string entry_id;
  models::KavrenEntryCard card;
};

support::Result<CardRow> read_card(const sqlite::native::Statement& st) {
  CardRow row;
  row.card.id = TRY(st.column<std::string>(0));
  row.entry_id = TRY(st.column<std::string>(1));
  row.card.status = TRY(st.column<std::string>(2));
  auto inserted_at = TRY(st.column<std::string>(3));
  // The card's id is read before this, so that a time that does not parse can be reported with the
  // card it belongs to.
  row.card.inserted_at = TRY(support::parse_store_text(inserted_at).with_context(
      [&] { return fmt::format("card {}: inserted_at", row.card.id); }));
  row.card.notes = TRY(st.column<std::optional<std::string>>(4));
  row.card.original_url = TRY(st.column<std::optional<std::string>>(5));
  row.card.original_page_title = TRY(st.column<std::optional<std::string>>(6));
  row.card.original_sentence = TRY(st.column<std::optional<std::string>>(7));
  return row;
}

}  // namespace

support::Result<models::KavrenEntry> load_kavren_entry(Connection& conn, int64_t entry_row_id) {
  auto blob = TRY(conn.query_one<std::vector<uint8_t>>(SELECT_BLOB, entry_row_id));
  return decode_entry(conn, blob);
}

// Gathers the blobs of all rows before decoding the first one. An id that appears twice in `rows`
// is decoded twice from the same blob, and an empty `rows` runs no query and gives an empty list.
support::Result<std::vector<models::KavrenEntry>> load_kavren_entries(Connection& conn,
                                                                      const std::vector<models::Entry>& rows) {
  std::unordered_map<int64_t, std::vector<uint8_t>> blobs;
  // One bound parameter per id, in chunks below the database's limit.
  for (std::size_t start = 0; start < rows.size(); start += IN_LIST_CHUNK) {
    // 2000 rows make chunks of 900, 900 and 200; the statement is prepared anew for each, as its
    // number of placeholders follows n.
    std::size_t n = std::min(IN_LIST_CHUNK, rows.size() - start);
    auto st = TRY(conn.prepare(fmt::format(SELECT_BLOBS, utils::placeholders(n))));
    for (std::size_t i = 0; i < n; ++i) TRY(st.bind(static_cast<int>(i + 1), rows[start + i].id));
    while (TRY(st.step())) {
      auto id = TRY(st.column<int64_t>(0));
      blobs.insert_or_assign(id, TRY(st.column<std::vector<uint8_t>>(1)));
    }
  }
  std::vector<models::KavrenEntry> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto it = blobs.find(row.id);
    if (it == blobs.end()) return support::Error(fmt::format("missing blob for entry {}", row.uuid));
    out.push_back(TRY(decode_entry(conn, it->second)));
  }
  return out;
}

support::Result<models::KavrenEntry> get_entry(Connection& conn, std::string_view uuid) {
  auto row = TRY(conn.query_one<models::Entry>(SELECT_ENTRY_BY_UUID, uuid));
  return load_kavren_entry(conn, row.id);
}

support::Result<models::KavrenEntry> get_entry(const KavrenPool& pool, std::string_view uuid) {
  auto conn = TRY(pool.get());
  return get_entry(*conn, uuid);
}

// The entries are changed only after every query has succeeded, so an error leaves the cards they
// had.
support::Result<void> attach_cards_to_entries(const KavrenPool& pool, std::vector<models::KavrenEntry>& entries) {
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (const auto& e : entries) ids.push_back(e.id);

  const std::optional<std::string> user_id = TRY(account::current_user_id(pool));

  std::unordered_map<std::string, models::KavrenEntryCard> cards;
  {
    auto conn = TRY(pool.get());
    const std::string_view owner = account::owner_condition(user_id);
    for (std::size_t start = 0; start < ids.size(); start += IN_LIST_CHUNK) {
      std::size_t n = std::min(IN_LIST_CHUNK, ids.size() - start);
      auto st = TRY(conn->prepare(fmt::format(SELECT_CARDS, owner, utils::placeholders(n))));
      int index = 0;
      // The owner condition stands before the IN list, so its parameter takes index 1 and the ids
      // follow from 2; without a user they start at 1. A full chunk with a user binds 901
      // parameters, still below 999.
      if (user_id) TRY(st.bind(++index, *user_id));
      for (std::size_t i = 0; i < n; ++i) TRY(st.bind(++index, ids[start + i]));
      while (TRY(st.step())) {
        auto row = TRY(read_card(st));
        // One card is held per entry: a later row for the same entry replaces the earlier one.
        cards.insert_or_assign(std::move(row.entry_id), std::move(row.card));
      }
    }
  }

  for (auto& e : entries) {
    auto it = cards.find(e.id);
    // Assigned for entries without a match as well, which clears a card set before. The card is
    // copied, not moved, so an entry listed twice gets it both times.
    e.card = it == cards.end() ? std::nullopt : std::optional(it->second);
  }
  return support::ok();
}

}  // namespace kavren::dict
