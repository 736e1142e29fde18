// Inflected forms of a dictionary entry's headword. Only read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/uuid.hpp"
#include "zintral/api/types/dictionary_pronunciation.hpp"

namespace zintral::api::types {

// The enumerator order is tied to the text list in json_enum below, so a new value goes at the
// same place in both.
enum class DictionaryInflectionPolarity { Positive, Negative };
enum class DictionaryInflectionTone { Plain, Polite };

// The texts are passed without their enumerators and pair with them by position: Positive is 0 and
// takes "positive", Negative is 1 and takes "negative". Swapping two texts would still compile and
// would exchange their meanings.
constexpr auto json_enum(support::json::tag<DictionaryInflectionPolarity>) {
  return support::json::texts<DictionaryInflectionPolarity>("positive", "negative");
}
constexpr auto json_enum(support::json::tag<DictionaryInflectionTone>) {
  return support::json::texts<DictionaryInflectionTone>("plain", "polite");
}

// Both overloads get their text from enum_text instead of a second table here, which leaves one
// list of texts to maintain.
constexpr std::string_view to_string(DictionaryInflectionPolarity p) { return support::json::enum_text(p); }
constexpr std::string_view to_string(DictionaryInflectionTone t) { return support::json::enum_text(t); }

// Each language is optional on its own, so a value may hold both texts, one or neither.
struct DictionaryInflectionFormTranslations {
  std::optional<std::string> eng;
  std::optional<std::string> jpn;
  bool operator==(const DictionaryInflectionFormTranslations&) const = default;
};

// The numbers start at 0 and the optional members start empty, so a default-built value compares
// equal to another one as far as these members go.
struct DictionaryInflection {
  std::string form;
  int32_t form_sequence = 0;
  DictionaryInflectionFormTranslations form_translations;
  int32_t homograph = 0;
  support::Uuid id;
  // Empty means that no polarity was given, which differs from Positive, the enumerator with value
  // 0. The same holds for tone and Plain.
  std::optional<DictionaryInflectionPolarity> polarity;
  std::string pos;
  // Uses the inflection variant of the pronunciation type, which has no homograph of its own; the
  // number is kept on the inflection.
  std::vector<DictionaryInflectionPronunciation> pronunciations;
  std::string text;
  std::optional<DictionaryInflectionTone> tone;
  bool operator==(const DictionaryInflection&) const = default;
};

constexpr auto json_record(support::json::tag<DictionaryInflectionFormTranslations>) {
  using support::json::field;
  using R = DictionaryInflectionFormTranslations;
  return support::json::record<R>("DictionaryInflectionFormTranslations", field("eng", &R::eng),
                                  field("jpn", &R::jpn));
}
// A member left out of this list would still take part in operator== but would have no JSON key,
// so a new member has to be added in both places.
constexpr auto json_record(support::json::tag<DictionaryInflection>) {
  using support::json::field;
  using R = DictionaryInflection;
  return support::json::record<R>(
      "DictionaryInflection", field("form", &R::form), field("form_sequence", &R::form_sequence),
      field("form_translations", &R::form_translations), field("homograph", &R::homograph), field("id", &R::id),
      field("polarity", &R::polarity), field("pos", &R::pos), field("pronunciations", &R::pronunciations),
      field("text", &R::text), field("tone", &R::tone));
}

}  // namespace zintral::api::types

// The record of the nested pronunciations has its own line in dictionary_pronunciation.hpp, which
// is included above.
SUPPORT_JSON_EXTERN(zintral::api::types::DictionaryInflectionFormTranslations);
SUPPORT_JSON_EXTERN(zintral::api::types::DictionaryInflection);
