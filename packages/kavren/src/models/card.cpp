/*
 * Turns rows of `cards` into Card values and back, and holds the statements that insert, update
 * and find them. One table, COLUMNS, gives each column a reader, a binder and a presence test; row
 * reads, the insert and the column-by-column updates loop over it, so they share one order. The
 * changeset updates use fixed SQL instead, each with its own order of parameters. Stored converts
 * times, statuses and accepted answers to and from their column text. The text helpers at the end
 * trim and shorten the context kept with a card.
 */
#include "kavren/models/card.hpp"

#include <array>
#include <span>
#include <type_traits>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "kavren/models/columns.hpp"
#include "kavren/utils.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace kavren::models::card {
namespace {

using sqlite::native::Connection;
using sqlite::native::Statement;

// The order of synced_at and updated_at differs between these statements, and both are bound as
// times in text form, so a swap would raise no error. Each update() below must pass its values in
// the order of its own statement.
constexpr std::string_view UPDATE_NOTES = "UPDATE cards SET notes = ?, synced_at = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view UPDATE_SENTENCE =
    "UPDATE cards SET original_sentence = ?, updated_at = ?, synced_at = ? WHERE id = ?";
// The row stays in the table and only gets a deletion time; updated_at is not touched.
constexpr std::string_view UPDATE_DELETED = "UPDATE cards SET synced_at = ?, deleted_at = ? WHERE id = ?";
constexpr std::string_view UPDATE_STATUS =
    "UPDATE cards SET status = ?, next_review_at = ?, updated_at = ?, synced_at = ? WHERE id = ?";
constexpr std::string_view UPDATE_GRADE =
    "UPDATE cards SET status = ?, next_review_at = ?, stability = ?, difficulty = ?, last_reviewed_at = ?, "
    "updated_at = ?, synced_at = ? WHERE id = ?";
// The full-row update's SET list is built per card: absent values are left out.
constexpr std::string_view UPDATE_FULL = "UPDATE cards SET {} WHERE id = ?";

// How a field of each type is read from its column and what is bound for it.
template <class T>
struct Stored {
  static support::Result<T> read(const Statement& st, int at) { return st.column<T>(at); }
  // Returns a reference to the card's own field, so a long text is not copied just to be bound.
  static const T& bound(const T& value) { return value; }
};
template <>
struct Stored<support::Instant> {
  static support::Result<support::Instant> read(const Statement& st, int at) { return read_instant(st, at); }
  static std::string bound(support::Instant value) { return store_text(value); }
};
// An absent time stays absent in text form too, so the presence of the value survives the
// conversion.
template <>
struct Stored<std::optional<support::Instant>> {
  static support::Result<std::optional<support::Instant>> read(const Statement& st, int at) {
    return read_optional_instant(st, at);
  }
  static std::optional<std::string> bound(const std::optional<support::Instant>& value) { return store_text(value); }
};
// Text that names no known status makes the read of the whole card fail, rather than falling back
// to a default.
template <>
struct Stored<CardStatus> {
  static support::Result<CardStatus> read(const Statement& st, int at) {
    return parse_status(TRY(st.column<std::string>(at)));
  }
  static std::string_view bound(CardStatus value) { return status_text(value); }
};
template <>
struct Stored<AcceptedAnswers> {
  static support::Result<AcceptedAnswers> read(const Statement& st, int at) {
    return parse_accepted_answers(TRY(st.column<std::string>(at)));
  }
  static std::string bound(const AcceptedAnswers& value) { return column_text(value); }
};

// One column of `cards` and its field of Card; the table below is the only
// place that pairs them.
struct Column {
  std::string_view name;
  // Here `at` counts result columns from 0, while for bind it counts parameters from 1.
  support::Result<void> (*read)(const Statement& st, int at, Card& card);
  support::Result<void> (*bind)(Statement& st, int at, const Card& card);
  // False for an absent optional value, which the full update leaves alone.
  bool (*present)(const Card& card);
};

template <class T>
constexpr bool is_optional = false;
template <class T>
constexpr bool is_optional<std::optional<T>> = true;

// Builds the table entry for one member of Card. The member's type picks the matching Stored, so a
// field of type CardStatus is converted through its text without being named here. The lambdas
// capture nothing, which lets them become plain function pointers in a constexpr table.
template <auto Field>
constexpr Column column(std::string_view name) {
  using T = std::remove_cvref_t<decltype(std::declval<Card&>().*Field)>;
  return Column{
      name,
      [](const Statement& st, int at, Card& card) -> support::Result<void> {
        card.*Field = TRY(Stored<T>::read(st, at));
        return support::ok();
      },
      [](Statement& st, int at, const Card& card) { return st.bind(at, Stored<T>::bound(card.*Field)); },
      [](const Card& card) {
        // Only optional fields have has_value(), so the choice has to be made at compile time.
        if constexpr (is_optional<T>) return (card.*Field).has_value();
        return true;
      },
  };
}

// The order must match CARD_COLUMNS, which the assertion below checks, because reads and binds go
// by position. A new column needs an entry here, a larger count and its name in CARD_COLUMNS.
constexpr std::array<Column, 18> COLUMNS = {
    column<&Card::id>("id"),
    column<&Card::user_id>("user_id"),
    column<&Card::entry_id>("entry_id"),
    column<&Card::target_lang>("target_lang"),
    column<&Card::next_review_at>("next_review_at"),
    column<&Card::inserted_at>("inserted_at"),
    column<&Card::updated_at>("updated_at"),
    column<&Card::deleted_at>("deleted_at"),
    column<&Card::synced_at>("synced_at"),
    column<&Card::notes>("notes"),
    column<&Card::original_url>("original_url"),
    column<&Card::original_page_title>("original_page_title"),
    column<&Card::original_sentence>("original_sentence"),
    column<&Card::stability>("stability"),
    column<&Card::difficulty>("difficulty"),
    column<&Card::last_reviewed_at>("last_reviewed_at"),
    column<&Card::status>("status"),
    column<&Card::accepted_answers>("accepted_answers"),
};

// Whether `list` names the table's columns, in order, separated by ", ".
constexpr bool names_the_columns(std::string_view list) {
  for (const auto& c : COLUMNS) {
    if (!list.starts_with(c.name)) return false;
    list.remove_prefix(c.name.size());
    // The last name has no separator after it. With "id, user_id, ..." the loop strips "id", then
    // ", ", then "user_id" and so on; an extra name or a trailing ", " leaves text over and fails
    // the final test.
    if (&c != &COLUMNS.back()) {
      if (!list.starts_with(", ")) return false;
      list.remove_prefix(2);
    }
  }
  return list.empty();
}
static_assert(names_the_columns(CARD_COLUMNS), "CARD_COLUMNS must list the card columns in table order");
static_assert(COLUMNS[0].name == "id", "the full update binds the id last, in its WHERE");

const std::string& insert_card_sql() {
  static const std::string sql = [] {
    // The same list serves the insert and RETURNING, so the returned row is in the order that
    // read_card expects.
    return fmt::format("INSERT INTO cards ({0}) VALUES ({1}) RETURNING {0}", CARD_COLUMNS,
                       utils::placeholders(COLUMNS.size()));
  }();
  return sql;
}

const std::string& select_card_by_id_sql() {
  static const std::string sql = fmt::format("SELECT {} FROM cards WHERE id = ? LIMIT 1", CARD_COLUMNS);
  return sql;
}

// Reads the fields from the columns at `at`, in table order.
support::Result<Card> read_at(const Statement& st, const std::array<int, COLUMNS.size()>& at) {
  Card c;
  for (std::size_t i = 0; i < COLUMNS.size(); ++i) TRY(COLUMNS[i].read(st, at[i], c));
  return c;
}

// Trims whole code points, not bytes, and returns a view into `text`. For an ideographic space (3
// bytes), a space, "abc" and a space, begin moves 0, 3, 4 and end moves 8, 7, which leaves "abc".
// Text of white space alone comes out empty.
std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(s, next, length, c);
    // The macro sets c below zero for malformed UTF-8; such bytes count as content and end the
    // trimming.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c = 0;
    // Steps back no further than begin, so the two scans cannot cross.
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

std::string_view status_text(CardStatus status) { return support::json::enum_text(status); }

support::Result<CardStatus> parse_status(std::string_view text) {
  if (auto status = support::json::enum_from_text<CardStatus>(text)) return *status;
  return support::Error(fmt::format("unknown card status {}", text));
}

std::string column_text(const AcceptedAnswers& answers) { return support::json::write(answers); }

support::Result<AcceptedAnswers> parse_accepted_answers(std::string_view text) {
  return support::json::read<AcceptedAnswers>(text);
}

// Card and entry get separate random ids, and the review time is the present, so the card is due
// from the start.
Card new_card(const support::Clock& clock, support::Random& random) {
  Card c;
  c.id = support::Uuid::v4(random).to_string();
  c.entry_id = support::Uuid::v4(random).to_string();
  c.next_review_at = clock.now();
  c.inserted_at = clock.now();
  c.updated_at = clock.now();
  return c;
}

// Fills one parameter per column from `first` on: 1 to 18 when `first` is 1, as in insert_card.
support::Result<void> bind_card(Statement& st, int first, const Card& c) {
  for (std::size_t i = 0; i < COLUMNS.size(); ++i) TRY(COLUMNS[i].bind(st, first + static_cast<int>(i), c));
  return support::ok();
}

// Needs the columns of CARD_COLUMNS to start at result column 0; a query that selects them
// otherwise uses read_card_by_name.
support::Result<Card> read_card(const Statement& st) {
  std::array<int, COLUMNS.size()> at{};
  for (std::size_t i = 0; i < at.size(); ++i) at[i] = static_cast<int>(i);
  return read_at(st, at);
}

// Looks up the position of each column first, so the query may order its columns freely or select
// others beside them. A failed lookup ends the read.
support::Result<Card> read_card_by_name(const Statement& st) {
  std::array<int, COLUMNS.size()> at{};
  for (std::size_t i = 0; i < at.size(); ++i) at[i] = TRY(column_index(st, COLUMNS[i].name));
  return read_at(st, at);
}

support::Result<Card> insert_card(Connection& conn, const Card& card) {
  auto st = TRY(conn.prepare(insert_card_sql()));
  TRY(bind_card(st, 1, card));
  if (!TRY(st.step())) return support::Error::from(sqlite::native::RecordNotFound{});
  // The row is read before the next step, which would move the statement off it.
  auto stored = TRY(read_card(st));
  // Run to completion so that the insert is finished before the statement goes.
  while (TRY(st.step())) {
  }
  return stored;
}

// Every column but the id, which selects the row, and but those `skip` leaves out.
template <class Skip>
support::Result<int64_t> update_columns(Connection& conn, const Card& c, Skip&& skip) {
  // Leaves out the first entry, the id, which is bound last for the WHERE.
  const auto set_columns = std::span(COLUMNS).subspan(1);
  std::string set;
  for (const auto& column : set_columns) {
    if (skip(column)) continue;
    if (!set.empty()) set += ", ";
    set += fmt::format("{} = ?", column.name);
  }
  auto st = TRY(conn.prepare(fmt::format(UPDATE_FULL, set)));
  int i = 0;
  // `skip` is asked again and must answer as it did above, or values would land on the wrong
  // parameters. If only notes and status remain, the SQL is "SET notes = ?, status = ? WHERE id =
  // ?" and they take 1 and 2, the id 3.
  for (const auto& column : set_columns) {
    if (!skip(column)) TRY(column.bind(st, ++i, c));
  }
  TRY(COLUMNS[0].bind(st, ++i, c));
  return st.run();
}

// An absent value keeps what the row holds, so this update cannot clear a column; overwrite can.
support::Result<int64_t> update_full(Connection& conn, const Card& c) {
  return update_columns(conn, c, [&](const Column& column) { return !column.present(c); });
}

// Absent values are written too and clear their columns, so a card without notes erases the stored
// notes. Only an absent user_id or deleted_at leaves the row's own value in place.
support::Result<int64_t> overwrite(Connection& conn, const Card& c) {
  return update_columns(conn, c, [&](const Column& column) {
    return (column.name == "user_id" || column.name == "deleted_at") && !column.present(c);
  });
}

support::Result<int64_t> update(Connection& conn, const UpdateCardChangeset& c) {
  return conn.execute(UPDATE_NOTES, c.notes, store_text(c.synced_at), store_text(c.updated_at), c.id);
}

support::Result<int64_t> update(Connection& conn, const CardSentenceChangeset& c) {
  return conn.execute(UPDATE_SENTENCE, c.original_sentence, store_text(c.updated_at), store_text(c.synced_at), c.id);
}

support::Result<int64_t> update(Connection& conn, const DeleteCardChangeset& c) {
  return conn.execute(UPDATE_DELETED, store_text(c.synced_at), store_text(c.deleted_at), c.id);
}

support::Result<int64_t> update(Connection& conn, const CardStatusChangeset& c) {
  return conn.execute(UPDATE_STATUS, status_text(c.status), store_text(c.next_review_at), store_text(c.updated_at),
                      store_text(c.synced_at), c.id);
}

// Reads the row back after the update, because the changeset carries only part of the card that is
// returned.
support::Result<Card> update(Connection& conn, const GradeCardChangeset& c) {
  TRY(conn.execute(UPDATE_GRADE, status_text(c.status), store_text(c.next_review_at), c.stability, c.difficulty,
                   store_text(c.last_reviewed_at), store_text(c.updated_at), store_text(c.synced_at), c.id));
  return find_card(conn, c.id);
}

// A missing card is an error here; find_card_if_any answers with an empty optional instead.
support::Result<Card> find_card(Connection& conn, std::string_view id) {
  return conn.query_one<Card>(select_card_by_id_sql(), id);
}

support::Result<std::optional<Card>> find_card_if_any(Connection& conn, std::string_view id) {
  return conn.query_optional<Card>(select_card_by_id_sql(), id);
}

OriginalContext OriginalContext::truncated() const {
  return OriginalContext{truncate_chars(url, MAX_URL_CHARS), truncate_chars(page_title, MAX_PAGE_TITLE_CHARS),
                         truncate_chars(sentence, MAX_SENTENCE_CHARS)};
}

// `n` counts characters but resize takes bytes, so prefix_bytes supplies the byte length to cut
// at. When it gives none, the text is returned whole.
std::optional<std::string> truncate_chars(std::optional<std::string> text, std::size_t n) {
  if (!text) return text;
  if (auto cut = support::utf8::prefix_bytes(*text, n)) text->resize(*cut);
  return text;
}

// Trimming comes before the cut, so leading white space does not use up the limit. A sentence of
// white space alone becomes absent rather than an empty string.
std::optional<std::string> normalized_sentence(std::optional<std::string> text) {
  if (!text) return text;
  std::string trimmed(trim_white_space(*text));
  if (trimmed.empty()) return std::nullopt;
  return truncate_chars(std::move(trimmed), MAX_SENTENCE_CHARS);
}

}  // namespace kavren::models::card
