// The local flashcard row and what carries it into and out of the store: its
// status and accepted answers with their column texts, the partial updates
// the card operations write, and the small records of card listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/native/connection.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/random.hpp"
#include "support/time.hpp"

namespace kavren::models::card {

enum class CardStatus { Learning, Later, Known };
constexpr auto json_enum(support::json::tag<CardStatus>) {
  return support::json::texts<CardStatus>("learning", "later", "known");
}
std::string_view status_text(CardStatus status);
// Exactly one of the three texts; any other fails with "unknown card status {}".
support::Result<CardStatus> parse_status(std::string_view text);
// The same status in another enumeration of the three (the server API's).
template <class To, class From>
constexpr To status_as(From status) {
  switch (status) {
    case From::Learning: return To::Learning;
    case From::Later: return To::Later;
    case From::Known: return To::Known;
  }
  return To::Learning;
}

// Typed answers that count as right; stored as a compact JSON array of texts.
struct AcceptedAnswers {
  std::vector<std::string> answers;
  bool operator==(const AcceptedAnswers&) const = default;
};
std::string column_text(const AcceptedAnswers& answers);
// The whole text must be a JSON array of strings; else the JSON reader's error.
support::Result<AcceptedAnswers> parse_accepted_answers(std::string_view text);

// One row of `cards`; the field order is the column order of every full
// select, insert and full update.
struct Card {
  std::string id;
  std::optional<std::string> user_id;  // absent: a guest's card
  std::string entry_id;
  std::string target_lang = "eng";
  std::optional<support::Instant> next_review_at;
  support::Instant inserted_at;
  support::Instant updated_at;
  std::optional<support::Instant> deleted_at;
  std::optional<support::Instant> synced_at;  // absent: unsent changes
  std::optional<std::string> notes;
  std::optional<std::string> original_url;
  std::optional<std::string> original_page_title;
  std::optional<std::string> original_sentence;
  std::optional<double> stability;
  std::optional<double> difficulty;
  std::optional<support::Instant> last_reviewed_at;
  CardStatus status = CardStatus::Learning;
  AcceptedAnswers accepted_answers;
  bool operator==(const Card&) const = default;
};

// A new card: fresh UUIDs for `id` and the placeholder `entry_id`, due,
// inserted and updated now (three clock reads, in that order), learning.
Card new_card(const support::Clock& clock = support::system_clock(),
              support::Random& random = support::system_random());

// ---- changesets: each sets exactly its columns on the row with its id ------

struct UpdateCardChangeset {
  std::string id;
  std::optional<std::string> notes;
  std::optional<support::Instant> synced_at;
  support::Instant updated_at;
  bool operator==(const UpdateCardChangeset&) const = default;
};

struct CardSentenceChangeset {
  std::string id;
  std::optional<std::string> original_sentence;
  support::Instant updated_at;
  std::optional<support::Instant> synced_at;
  bool operator==(const CardSentenceChangeset&) const = default;
};

struct DeleteCardChangeset {
  std::string id;
  std::optional<support::Instant> synced_at;
  support::Instant deleted_at;
  bool operator==(const DeleteCardChangeset&) const = default;
};

struct CardStatusChangeset {
  std::string id;
  CardStatus status = CardStatus::Learning;
  std::optional<support::Instant> next_review_at;
  support::Instant updated_at;
  std::optional<support::Instant> synced_at;
  bool operator==(const CardStatusChangeset&) const = default;
};

struct GradeCardChangeset {
  std::string id;
  CardStatus status = CardStatus::Learning;
  std::optional<support::Instant> next_review_at;
  std::optional<double> stability;
  std::optional<double> difficulty;
  std::optional<support::Instant> last_reviewed_at;
  support::Instant updated_at;
  std::optional<support::Instant> synced_at;
  bool operator==(const GradeCardChangeset&) const = default;
};

// ---- statements --------------------------------------------------------------

// The 18 columns in field order, for selects of whole rows.
inline constexpr std::string_view CARD_COLUMNS =
    "id, user_id, entry_id, target_lang, next_review_at, inserted_at, updated_at, deleted_at, synced_at, notes, "
    "original_url, original_page_title, original_sentence, stability, difficulty, last_reviewed_at, status, "
    "accepted_answers";

// Binds the 18 columns of `card` to parameters first, first + 1, ...
support::Result<void> bind_card(sqlite::native::Statement& st, int first, const Card& card);
// A row of the 18 columns in field order.
support::Result<Card> read_card(const sqlite::native::Statement& st);
// A row that carries the 18 column names, in any order, among others.
support::Result<Card> read_card_by_name(const sqlite::native::Statement& st);

// All 18 columns; the stored row read back by the same statement.
support::Result<Card> insert_card(sqlite::native::Connection& conn, const Card& card);
// Every column but `id`, except that an absent optional value keeps the
// stored one; the number of rows changed.
support::Result<int64_t> update_full(sqlite::native::Connection& conn, const Card& card);
// Every column but `id`, an absent optional value written as NULL, except
// that an absent owner or deletion time keeps the stored one; the number of
// rows changed.
support::Result<int64_t> overwrite(sqlite::native::Connection& conn, const Card& card);
support::Result<int64_t> update(sqlite::native::Connection& conn, const UpdateCardChangeset& change);
support::Result<int64_t> update(sqlite::native::Connection& conn, const CardSentenceChangeset& change);
support::Result<int64_t> update(sqlite::native::Connection& conn, const DeleteCardChangeset& change);
support::Result<int64_t> update(sqlite::native::Connection& conn, const CardStatusChangeset& change);
// Grading reads the row back; "Record not found" when there is none.
support::Result<Card> update(sqlite::native::Connection& conn, const GradeCardChangeset& change);
// The row with this id; "Record not found" when there is none.
support::Result<Card> find_card(sqlite::native::Connection& conn, std::string_view id);
// The row with this id, if there is one.
support::Result<std::optional<Card>> find_card_if_any(sqlite::native::Connection& conn, std::string_view id);

// ---- listing records --------------------------------------------------------

// The input of a note edit.
struct CardInput {
  std::string id;
  std::optional<std::string> notes;
  bool operator==(const CardInput&) const = default;
};

// The position after which the next page of cards starts.
struct CardCursor {
  support::Instant inserted_at;
  std::string id;
  bool operator==(const CardCursor&) const = default;
};

struct CardCounts {
  int64_t learning = 0;
  int64_t later = 0;
  int64_t known = 0;
  bool operator==(const CardCounts&) const = default;
};

// Where a card's word was met.
struct OriginalContext {
  std::optional<std::string> url;
  std::optional<std::string> page_title;
  std::optional<std::string> sentence;

  // The address cut to 2,048 characters, the title to 500, the sentence to 1,000.
  [[nodiscard]] OriginalContext truncated() const;
  bool operator==(const OriginalContext&) const = default;
};

inline constexpr std::size_t MAX_URL_CHARS = 2'048;
inline constexpr std::size_t MAX_PAGE_TITLE_CHARS = 500;
inline constexpr std::size_t MAX_SENTENCE_CHARS = 1'000;

// The first `n` Unicode scalar values of the text; shorter texts unchanged.
std::optional<std::string> truncate_chars(std::optional<std::string> text, std::size_t n);
// Trimmed of Unicode white space at both ends, empty as absent, cut to 1,000 characters.
std::optional<std::string> normalized_sentence(std::optional<std::string> text);

constexpr auto json_record(support::json::tag<CardInput>) {
  using support::json::field;
  using R = CardInput;
  return support::json::record<R>("CardInput", field("id", &R::id), field("notes", &R::notes)).also_from_array();
}
constexpr auto json_record(support::json::tag<CardCursor>) {
  using support::json::field;
  using R = CardCursor;
  return support::json::record<R>("CardCursor", field("inserted_at", &R::inserted_at), field("id", &R::id))
      .also_from_array();
}
constexpr auto json_record(support::json::tag<CardCounts>) {
  using support::json::field;
  using R = CardCounts;
  return support::json::record<R>("CardCounts", field("learning", &R::learning), field("later", &R::later),
                                  field("known", &R::known));
}

}  // namespace kavren::models::card

// In JSON the accepted answers are a plain array of texts.
template <>
struct support::json::Codec<kavren::models::card::AcceptedAnswers> {
  using T = kavren::models::card::AcceptedAnswers;
  static Result<T> read(Reader& r) { return T{TRY(Codec<std::vector<std::string>>::read(r))}; }
  static void write(Writer& w, const T& v) { Codec<std::vector<std::string>>::write(w, v.answers); }
};

template <>
struct sqlite::native::FromRow<kavren::models::card::Card> {
  static support::Result<kavren::models::card::Card> read(const Statement& st) {
    return kavren::models::card::read_card(st);
  }
};
