// The server's card, a page of the card change feed, and the card as the
// program sends it, built from a local card.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/json.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"
#include "zintral/api/types/conventions.hpp"
#include "zintral/api/types/dictionary_entry.hpp"

namespace zintral::api::types {

enum class CardStatus { Learning, Later, Known };
enum class CardTargetLang { Eng, Jpn };
constexpr auto json_enum(support::json::tag<CardStatus>) {
  return support::json::texts<CardStatus>("learning", "later", "known");
}
constexpr auto json_enum(support::json::tag<CardTargetLang>) {
  return support::json::texts<CardTargetLang>("eng", "jpn");
}

// The request's target language. A struct around the enumeration so that it
// can carry its validating conversion: CardParamsCardTargetLang::Jpn and
// CardParamsCardTargetLang::try_from("jpn") both work.
struct CardParamsCardTargetLang {
  enum Value { Eng, Jpn };
  Value value = Eng;

  constexpr CardParamsCardTargetLang() = default;
  constexpr CardParamsCardTargetLang(Value v) : value(v) {}  // NOLINT(google-explicit-constructor)
  // Exactly "eng" or "jpn"; anything else fails with "invalid value".
  static support::Result<CardParamsCardTargetLang> try_from(std::string text);
  bool operator==(const CardParamsCardTargetLang&) const = default;
};
constexpr auto json_enum(support::json::tag<CardParamsCardTargetLang::Value>) {
  return support::json::texts<CardParamsCardTargetLang::Value>("eng", "jpn");
}

struct Card {
  std::vector<std::string> accepted_answers;
  std::optional<support::Instant> deleted_at;
  std::optional<double> difficulty;
  std::optional<DictionaryEntry> entry;
  support::Uuid entry_id;
  support::Uuid id;
  support::Instant inserted_at;
  std::optional<support::Instant> last_reviewed_at;
  std::optional<support::Instant> next_review_at;
  std::optional<std::string> notes;
  std::optional<std::string> original_page_title;
  std::optional<std::string> original_sentence;
  std::optional<std::string> original_url;
  support::Instant server_updated_at;
  std::optional<double> stability;
  CardStatus status{};
  CardTargetLang target_lang{};
  support::Instant updated_at;
  bool operator==(const Card&) const = default;
};

struct CardsPageMetadata {
  std::optional<std::string> after;
  std::optional<std::string> before;
  int32_t limit = 0;
  bool operator==(const CardsPageMetadata&) const = default;
};

struct CardsPage {
  std::vector<Card> entries;
  CardsPageMetadata metadata;
  bool operator==(const CardsPage&) const = default;
};

// The local card as the conversion takes it. The application's own card
// model may be passed instead: `from` reads these fields by name from
// whatever it is given, so this package needs no header from above it.
enum class LocalCardStatus { Learning, Later, Known };
struct LocalCard {
  std::string id;
  std::string entry_id;
  std::string target_lang;
  std::vector<std::string> accepted_answers;
  std::optional<std::string> notes;
  std::optional<std::string> original_url;
  std::optional<std::string> original_page_title;
  std::optional<std::string> original_sentence;
  std::optional<double> stability;
  std::optional<double> difficulty;
  support::Instant inserted_at;
  support::Instant updated_at;
  std::optional<support::Instant> next_review_at;
  std::optional<support::Instant> last_reviewed_at;
  LocalCardStatus status = LocalCardStatus::Learning;
};

namespace detail {
// A text that is not a UUID becomes the nil UUID.
support::Uuid uuid_or_nil(std::string_view text);
// True when the text is not a UUID, so that the conversion sends nil for it.
bool falls_back_to_nil(std::string_view text);
}  // namespace detail

struct CardParamsCard {
  std::vector<std::string> accepted_answers;
  std::optional<double> difficulty;
  support::Uuid entry_id;
  support::Uuid id;
  std::optional<support::Instant> inserted_at;
  std::optional<support::Instant> last_reviewed_at;
  std::optional<support::Instant> next_review_at;
  std::optional<std::string> notes;
  std::optional<std::string> original_page_title;
  std::optional<std::string> original_sentence;
  std::optional<std::string> original_url;
  std::optional<double> stability;
  std::optional<CardStatus> status;
  CardParamsCardTargetLang target_lang;
  std::optional<support::Instant> updated_at;
  bool operator==(const CardParamsCard&) const = default;

  // Takes the local card over. Never fails: an identifier that is not a UUID
  // is sent as the nil UUID and an unknown language as eng. The local status
  // has the values learning, later, known in this order.
  template <class LocalCardLike>
  static CardParamsCard from(LocalCardLike card) {
    static_assert(std::is_enum_v<decltype(card.status)>);
    CardParamsCard out;
    out.id = detail::uuid_or_nil(card.id);
    out.entry_id = detail::uuid_or_nil(card.entry_id);
    auto lang = CardParamsCardTargetLang::try_from(std::move(card.target_lang));
    out.target_lang = lang ? *lang : CardParamsCardTargetLang::Eng;
    out.accepted_answers = std::move(card.accepted_answers);
    out.notes = std::move(card.notes);
    out.original_url = std::move(card.original_url);
    out.original_page_title = std::move(card.original_page_title);
    out.original_sentence = std::move(card.original_sentence);
    out.stability = card.stability;
    out.difficulty = card.difficulty;
    out.inserted_at = card.inserted_at;
    out.updated_at = card.updated_at;
    out.next_review_at = card.next_review_at;
    out.last_reviewed_at = card.last_reviewed_at;
    out.status = static_cast<CardStatus>(static_cast<int>(card.status));
    return out;
  }

  // Whether `from` would send the nil UUID for an identifier whose text is
  // not a UUID (a damaged local row); callers can refuse to send such a card.
  template <class LocalCardLike>
  static bool has_unreadable_id(const LocalCardLike& card) {
    return detail::falls_back_to_nil(card.id) || detail::falls_back_to_nil(card.entry_id);
  }
};

constexpr auto json_record(support::json::tag<Card>) {
  using support::json::field;
  using R = Card;
  return support::json::record<R>(
      "Card", field("accepted_answers", &R::accepted_answers), field("deleted_at", &R::deleted_at),
      field("difficulty", &R::difficulty), field("entry", &R::entry), field("entry_id", &R::entry_id),
      field("id", &R::id), field("inserted_at", &R::inserted_at), field("last_reviewed_at", &R::last_reviewed_at),
      field("next_review_at", &R::next_review_at), field("notes", &R::notes),
      field("original_page_title", &R::original_page_title), field("original_sentence", &R::original_sentence),
      field("original_url", &R::original_url), field("server_updated_at", &R::server_updated_at),
      field("stability", &R::stability), field("status", &R::status), field("target_lang", &R::target_lang),
      field("updated_at", &R::updated_at));
}
constexpr auto json_record(support::json::tag<CardsPageMetadata>) {
  using support::json::field;
  using R = CardsPageMetadata;
  return support::json::record<R>("CardsPageMetadata", field("after", &R::after), field("before", &R::before),
                                  field("limit", &R::limit));
}
constexpr auto json_record(support::json::tag<CardsPage>) {
  using support::json::field;
  using R = CardsPage;
  return support::json::record<R>("CardsPage", field("entries", &R::entries), field("metadata", &R::metadata));
}
constexpr auto json_record(support::json::tag<CardParamsCard>) {
  using support::json::field;
  using R = CardParamsCard;
  return support::json::record<R>(
      "CardParamsCard", field("accepted_answers", &R::accepted_answers, support::json::defaults_to_empty),
      field("difficulty", &R::difficulty), field("entry_id", &R::entry_id), field("id", &R::id),
      field("inserted_at", &R::inserted_at), field("last_reviewed_at", &R::last_reviewed_at),
      field("next_review_at", &R::next_review_at), field("notes", &R::notes),
      field("original_page_title", &R::original_page_title), field("original_sentence", &R::original_sentence),
      field("original_url", &R::original_url), field("stability", &R::stability), field("status", &R::status),
      field("target_lang", &R::target_lang), field("updated_at", &R::updated_at));
}

}  // namespace zintral::api::types

template <>
struct support::json::Codec<zintral::api::types::CardParamsCardTargetLang> {
  using T = zintral::api::types::CardParamsCardTargetLang;
  static Result<T> read(Reader& r) { return T(TRY(Codec<T::Value>::read(r))); }
  static void write(Writer& w, const T& v) { Codec<T::Value>::write(w, v.value); }
};

SUPPORT_JSON_EXTERN(zintral::api::types::Card);
SUPPORT_JSON_EXTERN(zintral::api::types::CardsPageMetadata);
SUPPORT_JSON_EXTERN(zintral::api::types::CardsPage);
SUPPORT_JSON_EXTERN(zintral::api::types::CardParamsCard);
