// The card as the page receives it: the card row joined with the tree of its
// dictionary entry, a page of such cards, and the loaders that build them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavren/models/entry.hpp"
#include "kavren/models/card.hpp"
#include "sqlite/native/connection.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace kavren::models::card {

struct KavrenCard {
  std::string id;
  std::string entry_id;  // the card's, not the tree's
  std::string lang;
  std::string headword;
  std::optional<int32_t> frequency_rank;
  std::vector<models::KavrenInflection> inflections;
  std::vector<models::KavrenSense> senses;
  std::vector<models::KavrenPronunciation> pronunciations;
  std::vector<models::KavrenSpelling> spellings;
  std::string target_lang;
  CardStatus status = CardStatus::Learning;
  std::optional<support::Instant> next_review_at;
  support::Instant inserted_at;
  support::Instant updated_at;
  std::optional<support::Instant> synced_at;
  std::optional<std::string> notes;
  AcceptedAnswers accepted_answers;
  std::optional<std::string> original_url;
  std::optional<std::string> original_page_title;
  std::optional<std::string> original_sentence;
  std::optional<double> stability;
  std::optional<double> difficulty;
  std::optional<support::Instant> last_reviewed_at;

  // The card's fields and the tree's lang, headword, rank and lists; the rest
  // of both (owner, deletion, the tree's id, card and relations) is dropped.
  static KavrenCard from(Card card, models::KavrenEntry entry);
  bool operator==(const KavrenCard&) const = default;
};

struct CardPage {
  std::vector<KavrenCard> entries;
  std::optional<CardCursor> next_cursor;
  bool operator==(const CardPage&) const = default;
};

// The card's record; "Record not found" when its entry row is missing.
support::Result<KavrenCard> load_associations(sqlite::native::Connection& conn, Card card);
// The records in input order; cards whose entry row is missing are left out.
support::Result<std::vector<KavrenCard>> load_associations_for_cards(sqlite::native::Connection& conn,
                                                                    std::vector<Card> cards);

constexpr auto json_record(support::json::tag<KavrenCard>) {
  using support::json::field;
  using R = KavrenCard;
  constexpr auto null = support::json::null_when_absent;
  return support::json::record<R>(
      "KavrenCard", field("id", &R::id), field("entry_id", &R::entry_id), field("lang", &R::lang),
      field("headword", &R::headword), field("frequency_rank", &R::frequency_rank, null),
      field("inflections", &R::inflections), field("senses", &R::senses),
      field("pronunciations", &R::pronunciations), field("spellings", &R::spellings),
      field("target_lang", &R::target_lang), field("status", &R::status),
      field("next_review_at", &R::next_review_at, null), field("inserted_at", &R::inserted_at),
      field("updated_at", &R::updated_at), field("synced_at", &R::synced_at, null), field("notes", &R::notes, null),
      field("accepted_answers", &R::accepted_answers), field("original_url", &R::original_url, null),
      field("original_page_title", &R::original_page_title, null),
      field("original_sentence", &R::original_sentence, null), field("stability", &R::stability, null),
      field("difficulty", &R::difficulty, null), field("last_reviewed_at", &R::last_reviewed_at, null));
}
constexpr auto json_record(support::json::tag<CardPage>) {
  using support::json::field;
  using R = CardPage;
  return support::json::record<R>("CardPage", field("entries", &R::entries),
                                  field("next_cursor", &R::next_cursor, support::json::null_when_absent));
}

}  // namespace kavren::models::card
