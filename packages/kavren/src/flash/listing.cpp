/*
 * Reads one owner's stored cards as counts, pages or a single card. For a page, filter() turns the
 * owner, status and cursor into condition text plus values; the text is formatted into a fixed SQL
 * template and run_page binds the values. card_page then cuts the surplus row, derives the next
 * cursor and loads the associations. Binding is by position, so a condition and its value must be
 * added in the same order throughout.
 */
#include "kavren/flash/listing.hpp"

#include <fmt/format.h>

#include "kavren/account.hpp"
#include "kavren/models/columns.hpp"
#include "kavren/utils.hpp"

namespace kavren::flash {
namespace {

using sqlite::native::Connection;
namespace card = models::card;

// Two statements are needed because `user_id = NULL` is never true in SQL: the cards of a guest
// can only be matched with IS NULL.
constexpr std::string_view COUNT_BY_STATUS_FOR_USER =
    "SELECT COUNT(*) FROM cards WHERE deleted_at IS NULL AND status = ? AND user_id = ?";
constexpr std::string_view COUNT_BY_STATUS_FOR_GUEST =
    "SELECT COUNT(*) FROM cards WHERE deleted_at IS NULL AND status = ? AND user_id IS NULL";

// {0}: the conditions after the owner's.
constexpr std::string_view PLAIN_PAGE =
    "SELECT id, user_id, entry_id, target_lang, next_review_at, inserted_at, updated_at, deleted_at, synced_at, "
    "notes, original_url, original_page_title, original_sentence, stability, difficulty, last_reviewed_at, status, "
    "accepted_answers FROM cards WHERE deleted_at IS NULL AND {0}{1} "
    "ORDER BY inserted_at DESC, id DESC LIMIT ?";
// UNION, unlike UNION ALL, drops duplicates, so an entry matching by headword and by a spelling
// still lists its card once. A spelling's rowid carries the entry id above its low 16 bits: 327683
// is 5 * 65536 + 3, so it belongs to entry 5.
constexpr std::string_view SEARCH_PAGE =
    "WITH matched_entries (entry_uuid) AS ("
    "SELECT entries.uuid FROM dict.entries JOIN dict.entries_fts ON entries.id = entries_fts.rowid "
    "WHERE entries_fts.headword MATCH ? "
    "UNION "
    "SELECT entries.uuid FROM dict.entries JOIN dict.spellings_fts ON entries.id = (spellings_fts.rowid >> 16) "
    "WHERE spellings_fts.text MATCH ?) "
    "SELECT cards.id, cards.user_id, cards.entry_id, cards.target_lang, cards.next_review_at, cards.inserted_at, "
    "cards.updated_at, cards.deleted_at, cards.synced_at, cards.notes, cards.original_url, "
    "cards.original_page_title, cards.original_sentence, cards.stability, cards.difficulty, "
    "cards.last_reviewed_at, cards.status, cards.accepted_answers, matched_entries.entry_uuid "
    "FROM cards JOIN matched_entries ON cards.entry_id = matched_entries.entry_uuid "
    "WHERE cards.deleted_at IS NULL AND {0}{1} "
    "ORDER BY cards.inserted_at DESC, cards.id DESC LIMIT ?";
constexpr std::string_view SELECT_CARD =
    "SELECT id, user_id, entry_id, target_lang, next_review_at, inserted_at, updated_at, deleted_at, synced_at, "
    "notes, original_url, original_page_title, original_sentence, stability, difficulty, last_reviewed_at, status, "
    "accepted_answers FROM cards WHERE id = ? LIMIT 1";

// The WHERE conditions after `deleted_at` and their bound values, in order.
struct Filter {
  // Never empty and without a leading AND, since the templates put it straight after their own
  // AND.
  std::string owner;
  // Empty, or starting with " AND ", so it can follow `owner` directly.
  std::string rest;
  std::vector<std::string> values;
};

// `table` is a column prefix with its dot ("cards.") or empty. It becomes part of the SQL text, so
// it must be fixed text; whatever comes from the caller goes through `values`.
Filter filter(std::string_view table, const std::optional<std::string>& user_id,
              const std::optional<card::CardStatus>& status, const std::optional<card::CardCursor>& after) {
  Filter f;
  if (user_id) {
    f.owner = fmt::format("{}user_id = ?", table);
    f.values.push_back(*user_id);
  } else {
    f.owner = fmt::format("{}user_id IS NULL", table);
  }
  if (status) {
    f.rest += fmt::format(" AND {}status = ?", table);
    f.values.emplace_back(card::status_text(*status));
  }
  if (after) {
    // Mirrors the ORDER BY, with the id settling equal times. After a cursor at 10:00 with id "b",
    // a card at 10:00 with id "a" follows and one with id "c" does not, while a card at 09:59
    // follows whatever its id. The time fills two placeholders, so it is pushed twice.
    f.rest += fmt::format(" AND ({0}inserted_at < ? OR ({0}inserted_at = ? AND {0}id < ?))", table);
    auto inserted_at = models::store_text(after->inserted_at);
    f.values.push_back(inserted_at);
    f.values.push_back(inserted_at);
    f.values.push_back(after->id);
  }
  return f;
}

// Parameters count from 1: `leading` first, then the filter's values, then the limit. A search by
// a user with a status binds the match text at 1 and 2, the user at 3, the status at 4 and the
// limit at 5.
support::Result<std::vector<card::Card>> run_page(Connection& conn, std::string_view sql,
                                                  const std::vector<std::string>& leading, const Filter& f,
                                                  int64_t limit, bool by_name) {
  auto st = TRY(conn.prepare(sql));
  int index = 0;
  for (const auto& v : leading) TRY(st.bind(++index, v));
  for (const auto& v : f.values) TRY(st.bind(++index, v));
  TRY(st.bind(++index, limit));
  std::vector<card::Card> cards;
  while (TRY(st.step())) cards.push_back(by_name ? TRY(card::read_card_by_name(st)) : TRY(card::read_card(st)));
  return cards;
}

}  // namespace

support::Result<card::CardCounts> count_cards(const KavrenPool& pool) {
  // Looked up once, so all three counts are of the same owner.
  auto user_id = TRY(account::current_user_id(pool));
  auto conn = TRY(pool.get());
  auto count = [&](card::CardStatus status) -> support::Result<int64_t> {
    if (user_id) return conn->query_one<int64_t>(COUNT_BY_STATUS_FOR_USER, card::status_text(status), *user_id);
    return conn->query_one<int64_t>(COUNT_BY_STATUS_FOR_GUEST, card::status_text(status));
  };
  card::CardCounts counts;
  counts.learning = TRY(count(card::CardStatus::Learning));
  counts.later = TRY(count(card::CardStatus::Later));
  counts.known = TRY(count(card::CardStatus::Known));
  return counts;
}

support::Result<card::CardPage> paginate_cards(const KavrenPool& pool, std::optional<std::string> query,
                                               std::optional<card::CardStatus> status,
                                               std::optional<card::CardCursor> after,
                                               std::optional<int32_t> per_page) {
  int32_t size = per_page.value_or(DEFAULT_PAGE_SIZE);
  // SQLite reads a negative LIMIT as no limit at all.
  if (size < 0) return support::Error(fmt::format("page size {} is negative", size));
  auto user_id = TRY(account::current_user_id(pool));
  auto conn = TRY(pool.get());
  // One row more than asked for shows whether another page exists. Widening before the addition
  // keeps the largest int32_t size from overflowing.
  int64_t limit = int64_t{size} + 1;

  std::vector<card::Card> cards;
  if (query && !query->empty()) {
    // One phrase, bound, its last token a prefix: quotes in the text are searched as themselves.
    std::string match = utils::fts_phrase(*query) + "*";
    auto f = filter("cards.", user_id, status, after);
    // The match text is passed twice, once for the headword index and once for the spelling index.
    cards = TRY(run_page(*conn, fmt::format(SEARCH_PAGE, f.owner, f.rest), {match, match}, f, limit, true));
  } else {
    auto f = filter("", user_id, status, after);
    cards = TRY(run_page(*conn, fmt::format(PLAIN_PAGE, f.owner, f.rest), {}, f, limit, false));
  }
  return card_page(*conn, std::move(cards), size);
}

// With size 20, 21 cards lose the last one and the cursor names the 20th; 20 cards or fewer give
// no cursor. Only one card is ever cut, so a longer list would come out too long.
support::Result<card::CardPage> card_page(Connection& conn, std::vector<card::Card> cards, int32_t size) {
  card::CardPage page;
  if (!cards.empty() && static_cast<int64_t>(cards.size()) > int64_t{size}) {
    cards.pop_back();
    // The cursor is the last card kept, not the one cut, because the next page starts strictly
    // after it. At size 0 the cut leaves nothing to point at, so there is no cursor.
    if (!cards.empty()) page.next_cursor = card::CardCursor{cards.back().inserted_at, cards.back().id};
  }
  page.entries = TRY(card::load_associations_for_cards(conn, std::move(cards)));
  return page;
}

support::Result<card::KavrenCard> get_card(const KavrenPool& pool, std::string_view id) {
  auto conn = TRY(pool.get());
  auto c = TRY(conn->query_one<card::Card>(SELECT_CARD, id));
  return card::load_associations(*conn, std::move(c));
}

}  // namespace kavren::flash
