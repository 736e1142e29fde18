#include "kavren/models/card.hpp"

#include <array>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "kavren/models/columns.hpp"
#include "support/uuid.hpp"

namespace kavren::models::card {
namespace {

using sqlite::native::Connection;
using sqlite::native::Statement;

constexpr std::string_view INSERT_CARD =
    "INSERT INTO cards (id, user_id, entry_id, target_lang, next_review_at, inserted_at, updated_at, deleted_at, "
    "synced_at, notes, original_url, original_page_title, original_sentence, stability, difficulty, "
    "last_reviewed_at, status, accepted_answers) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "RETURNING id, user_id, entry_id, target_lang, next_review_at, inserted_at, updated_at, deleted_at, "
    "synced_at, notes, original_url, original_page_title, original_sentence, stability, difficulty, "
    "last_reviewed_at, status, accepted_answers";
constexpr std::string_view SELECT_CARD_BY_ID =
    "SELECT id, user_id, entry_id, target_lang, next_review_at, inserted_at, updated_at, deleted_at, synced_at, "
    "notes, original_url, original_page_title, original_sentence, stability, difficulty, last_reviewed_at, status, "
    "accepted_answers FROM cards WHERE id = ? LIMIT 1";
constexpr std::string_view UPDATE_NOTES = "UPDATE cards SET notes = ?, synced_at = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view UPDATE_SENTENCE =
    "UPDATE cards SET original_sentence = ?, updated_at = ?, synced_at = ? WHERE id = ?";
constexpr std::string_view UPDATE_DELETED = "UPDATE cards SET synced_at = ?, deleted_at = ? WHERE id = ?";
constexpr std::string_view UPDATE_STATUS =
    "UPDATE cards SET status = ?, next_review_at = ?, updated_at = ?, synced_at = ? WHERE id = ?";
constexpr std::string_view UPDATE_GRADE =
    "UPDATE cards SET status = ?, next_review_at = ?, stability = ?, difficulty = ?, last_reviewed_at = ?, "
    "updated_at = ?, synced_at = ? WHERE id = ?";
// The full-row update's SET list is built per card: absent values are left out.
constexpr std::string_view UPDATE_FULL = "UPDATE cards SET {} WHERE id = ?";

constexpr std::array<std::string_view, 18> COLUMN_NAMES = {
    "id",         "user_id",          "entry_id",  "target_lang",         "next_review_at",    "inserted_at",
    "updated_at", "deleted_at",       "synced_at", "notes",               "original_url",      "original_page_title",
    "original_sentence", "stability", "difficulty", "last_reviewed_at",   "status",            "accepted_answers"};

// Reads the 18 fields from the columns at `at[0..17]`.
support::Result<Card> read_at(const Statement& st, const std::array<int, 18>& at) {
  Card c;
  c.id = TRY(st.column<std::string>(at[0]));
  c.user_id = TRY(st.column<std::optional<std::string>>(at[1]));
  c.entry_id = TRY(st.column<std::string>(at[2]));
  c.target_lang = TRY(st.column<std::string>(at[3]));
  c.next_review_at = TRY(read_optional_instant(st, at[4]));
  c.inserted_at = TRY(read_instant(st, at[5]));
  c.updated_at = TRY(read_instant(st, at[6]));
  c.deleted_at = TRY(read_optional_instant(st, at[7]));
  c.synced_at = TRY(read_optional_instant(st, at[8]));
  c.notes = TRY(st.column<std::optional<std::string>>(at[9]));
  c.original_url = TRY(st.column<std::optional<std::string>>(at[10]));
  c.original_page_title = TRY(st.column<std::optional<std::string>>(at[11]));
  c.original_sentence = TRY(st.column<std::optional<std::string>>(at[12]));
  c.stability = TRY(st.column<std::optional<double>>(at[13]));
  c.difficulty = TRY(st.column<std::optional<double>>(at[14]));
  c.last_reviewed_at = TRY(read_optional_instant(st, at[15]));
  c.status = TRY(parse_status(TRY(st.column<std::string>(at[16]))));
  c.accepted_answers = TRY(parse_accepted_answers(TRY(st.column<std::string>(at[17]))));
  return c;
}

// The byte length of the first `n` characters, or none when the text has no more.
std::optional<std::size_t> prefix_bytes(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool lead = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (!lead) continue;
    if (seen == n) return i;
    ++seen;
  }
  return std::nullopt;
}

std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c = 0;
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

Card new_card(const support::Clock& clock, support::Random& random) {
  Card c;
  c.id = support::Uuid::v4(random).to_string();
  c.entry_id = support::Uuid::v4(random).to_string();
  c.next_review_at = clock.now();
  c.inserted_at = clock.now();
  c.updated_at = clock.now();
  return c;
}

support::Result<void> bind_card(Statement& st, int first, const Card& c) {
  int i = first;
  TRY(st.bind(i++, c.id));
  TRY(st.bind(i++, c.user_id));
  TRY(st.bind(i++, c.entry_id));
  TRY(st.bind(i++, c.target_lang));
  TRY(st.bind(i++, store_text(c.next_review_at)));
  TRY(st.bind(i++, store_text(c.inserted_at)));
  TRY(st.bind(i++, store_text(c.updated_at)));
  TRY(st.bind(i++, store_text(c.deleted_at)));
  TRY(st.bind(i++, store_text(c.synced_at)));
  TRY(st.bind(i++, c.notes));
  TRY(st.bind(i++, c.original_url));
  TRY(st.bind(i++, c.original_page_title));
  TRY(st.bind(i++, c.original_sentence));
  TRY(st.bind(i++, c.stability));
  TRY(st.bind(i++, c.difficulty));
  TRY(st.bind(i++, store_text(c.last_reviewed_at)));
  TRY(st.bind(i++, status_text(c.status)));
  TRY(st.bind(i++, column_text(c.accepted_answers)));
  return support::ok();
}

support::Result<Card> read_card(const Statement& st) {
  std::array<int, 18> at{};
  for (int i = 0; i < 18; ++i) at[static_cast<std::size_t>(i)] = i;
  return read_at(st, at);
}

support::Result<Card> read_card_by_name(const Statement& st) {
  std::array<int, 18> at{};
  for (std::size_t i = 0; i < COLUMN_NAMES.size(); ++i) at[i] = TRY(column_index(st, COLUMN_NAMES[i]));
  return read_at(st, at);
}

support::Result<Card> insert_card(Connection& conn, const Card& card) {
  auto st = TRY(conn.prepare(INSERT_CARD));
  TRY(bind_card(st, 1, card));
  if (!TRY(st.step())) return support::Error::from(sqlite::native::RecordNotFound{});
  auto stored = TRY(read_card(st));
  // Run to completion so that the insert is finished before the statement goes.
  while (TRY(st.step())) {
  }
  return stored;
}

support::Result<int64_t> update_full(Connection& conn, const Card& c) {
  std::string set;
  auto add = [&](std::string_view column, bool present) {
    if (!present) return;
    if (!set.empty()) set += ", ";
    set += fmt::format("{} = ?", column);
  };
  add("user_id", c.user_id.has_value());
  add("entry_id", true);
  add("target_lang", true);
  add("next_review_at", c.next_review_at.has_value());
  add("inserted_at", true);
  add("updated_at", true);
  add("deleted_at", c.deleted_at.has_value());
  add("synced_at", c.synced_at.has_value());
  add("notes", c.notes.has_value());
  add("original_url", c.original_url.has_value());
  add("original_page_title", c.original_page_title.has_value());
  add("original_sentence", c.original_sentence.has_value());
  add("stability", c.stability.has_value());
  add("difficulty", c.difficulty.has_value());
  add("last_reviewed_at", c.last_reviewed_at.has_value());
  add("status", true);
  add("accepted_answers", true);

  auto st = TRY(conn.prepare(fmt::format(UPDATE_FULL, set)));
  int i = 0;
  auto bind_present = [&](const auto& value) -> support::Result<void> {
    if constexpr (requires { value.has_value(); }) {
      if (!value.has_value()) return support::ok();
    }
    return st.bind(++i, value);
  };
  TRY(bind_present(c.user_id));
  TRY(bind_present(c.entry_id));
  TRY(bind_present(c.target_lang));
  TRY(bind_present(store_text(c.next_review_at)));
  TRY(bind_present(store_text(c.inserted_at)));
  TRY(bind_present(store_text(c.updated_at)));
  TRY(bind_present(store_text(c.deleted_at)));
  TRY(bind_present(store_text(c.synced_at)));
  TRY(bind_present(c.notes));
  TRY(bind_present(c.original_url));
  TRY(bind_present(c.original_page_title));
  TRY(bind_present(c.original_sentence));
  TRY(bind_present(c.stability));
  TRY(bind_present(c.difficulty));
  TRY(bind_present(store_text(c.last_reviewed_at)));
  TRY(bind_present(status_text(c.status)));
  TRY(bind_present(column_text(c.accepted_answers)));
  TRY(st.bind(++i, c.id));
  return st.run();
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

support::Result<Card> update(Connection& conn, const GradeCardChangeset& c) {
  TRY(conn.execute(UPDATE_GRADE, status_text(c.status), store_text(c.next_review_at), c.stability, c.difficulty,
                   store_text(c.last_reviewed_at), store_text(c.updated_at), store_text(c.synced_at), c.id));
  return find_card(conn, c.id);
}

support::Result<Card> find_card(Connection& conn, std::string_view id) {
  return conn.query_one<Card>(SELECT_CARD_BY_ID, id);
}

OriginalContext OriginalContext::truncated() const {
  return OriginalContext{truncate_chars(url, MAX_URL_CHARS), truncate_chars(page_title, MAX_PAGE_TITLE_CHARS),
                         truncate_chars(sentence, MAX_SENTENCE_CHARS)};
}

std::optional<std::string> truncate_chars(std::optional<std::string> text, std::size_t n) {
  if (!text) return text;
  if (auto cut = prefix_bytes(*text, n)) text->resize(*cut);
  return text;
}

std::optional<std::string> normalized_sentence(std::optional<std::string> text) {
  if (!text) return text;
  std::string trimmed(trim_white_space(*text));
  if (trimmed.empty()) return std::nullopt;
  return truncate_chars(std::move(trimmed), MAX_SENTENCE_CHARS);
}

}  // namespace kavren::models::card
