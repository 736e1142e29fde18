// Other spellings of a dictionary entry's headword. Only read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace zintral::api::types {

// Either text may be missing, so a reader of the label in one language has to handle an empty
// value.
struct DictionarySpellingLabelTranslations {
  std::optional<std::string> eng;
  std::optional<std::string> jpn;
  bool operator==(const DictionarySpellingLabelTranslations&) const = default;
};

// label is a required plain text, while its translations are optional, so label is there to use
// when a wanted language is missing.
struct DictionarySpelling {
  int32_t homograph = 0;
  // Plain texts without ids, so an element can be identified only by its text or its position, and
  // the type does not exclude duplicates.
  std::vector<std::string> inflection_texts;
  std::string label;
  DictionarySpellingLabelTranslations label_translations;
  std::string text;
  bool operator==(const DictionarySpelling&) const = default;
};

constexpr auto json_record(support::json::tag<DictionarySpellingLabelTranslations>) {
  using support::json::field;
  using R = DictionarySpellingLabelTranslations;
  return support::json::record<R>("DictionarySpellingLabelTranslations", field("eng", &R::eng),
                                  field("jpn", &R::jpn));
}
// The label and its translations are two sibling keys; the translations form an object of their
// own and are not merged into label.
constexpr auto json_record(support::json::tag<DictionarySpelling>) {
  using support::json::field;
  using R = DictionarySpelling;
  return support::json::record<R>("DictionarySpelling", field("homograph", &R::homograph),
                                  field("inflection_texts", &R::inflection_texts), field("label", &R::label),
                                  field("label_translations", &R::label_translations), field("text", &R::text));
}

}  // namespace zintral::api::types

// Both names need their counterpart in dictionary_spelling.cpp.
SUPPORT_JSON_EXTERN(zintral::api::types::DictionarySpellingLabelTranslations);
SUPPORT_JSON_EXTERN(zintral::api::types::DictionarySpelling);
