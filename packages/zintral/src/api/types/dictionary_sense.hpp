// The senses of a dictionary entry: definitions, translations with glosses
// and qualifiers, and example sentences. Only read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/uuid.hpp"

namespace zintral::api::types {

// Covers just these two languages, while the keys of DictionaryTranslations below are free text; a
// language may thus appear among the translations and have no enumerator here.
enum class DictionaryExampleSentenceLang { Eng, Jpn };
// Pairs by position, so Eng is "eng" and Jpn is "jpn". A third language needs an enumerator and a
// text at the same place in both lists.
constexpr auto json_enum(support::json::tag<DictionaryExampleSentenceLang>) {
  return support::json::texts<DictionaryExampleSentenceLang>("eng", "jpn");
}
constexpr std::string_view to_string(DictionaryExampleSentenceLang l) { return support::json::enum_text(l); }

// A fixed pair of optional texts, unlike the open map used for translations: another language
// would need a new member and a new field in json_record.
struct DictionarySensePosTranslations {
  std::optional<std::string> eng;
  std::optional<std::string> jpn;
  bool operator==(const DictionarySensePosTranslations&) const = default;
};

// One gloss with its readings. An empty readings list is a normal state, and code must not count
// on a first element.
struct DictionaryTranslationsValueGlossesItem {
  support::Uuid id;
  std::vector<std::string> readings;
  std::string text;
  bool operator==(const DictionaryTranslationsValueGlossesItem&) const = default;
};

// Carries an id besides its text, so two qualifiers with the same wording but different ids are
// unequal.
struct DictionaryTranslationsValueQualifier {
  support::Uuid id;
  std::string text;
  bool operator==(const DictionaryTranslationsValueQualifier&) const = default;
};

// The qualifier belongs to the whole group of glosses, not to a single gloss: there is at most one
// of it however many glosses the list holds.
struct DictionaryTranslationsValue {
  std::vector<DictionaryTranslationsValueGlossesItem> glosses;
  std::optional<DictionaryTranslationsValueQualifier> qualifier;
  bool operator==(const DictionaryTranslationsValue&) const = default;
};

// Any text is a key; nothing may depend on the order of the entries.
using DictionaryTranslations = std::map<std::string, DictionaryTranslationsValue>;

// The language is stored with the sentence, so its position within an example need not be used to
// tell which language it is in.
struct DictionaryExampleSentence {
  support::Uuid id;
  // Starts as Eng, the enumerator with value 0, until a language is set.
  DictionaryExampleSentenceLang lang{};
  std::string text;
  bool operator==(const DictionaryExampleSentence&) const = default;
};

// Groups sentences under one id. The type fixes neither their number nor their languages: it can
// hold no sentence, or two in the same language.
struct DictionaryExample {
  support::Uuid id;
  std::vector<DictionaryExampleSentence> sentences;
  bool operator==(const DictionaryExample&) const = default;
};

// The top of this header's types: examples lead to sentences, and translations lead through a text
// key to glosses and a qualifier. The nested values are held directly, so copying a sense copies
// the whole tree.
struct DictionarySense {
  std::string definition;
  std::vector<DictionaryExample> examples;
  int32_t homograph = 0;
  support::Uuid id;
  std::string pos;
  // Always present as an object, though both texts inside it may be missing; test the texts, not
  // the object.
  DictionarySensePosTranslations pos_translations;
  // A map holds one value per key, so several glosses for the same key go into that value's list,
  // not into further entries.
  DictionaryTranslations translations;
  bool operator==(const DictionarySense&) const = default;
};

constexpr auto json_record(support::json::tag<DictionarySensePosTranslations>) {
  using support::json::field;
  using R = DictionarySensePosTranslations;
  return support::json::record<R>("DictionarySensePosTranslations", field("eng", &R::eng), field("jpn", &R::jpn));
}
// The readings field carries the defaults_to_empty marker, which no other field in this header
// has. Keep it when editing the list, since the vector type alone does not say that the field is
// treated differently.
constexpr auto json_record(support::json::tag<DictionaryTranslationsValueGlossesItem>) {
  using support::json::field;
  using R = DictionaryTranslationsValueGlossesItem;
  return support::json::record<R>("DictionaryTranslationsValueGlossesItem", field("id", &R::id),
                                  field("readings", &R::readings, support::json::defaults_to_empty),
                                  field("text", &R::text));
}
constexpr auto json_record(support::json::tag<DictionaryTranslationsValueQualifier>) {
  using support::json::field;
  using R = DictionaryTranslationsValueQualifier;
  return support::json::record<R>("DictionaryTranslationsValueQualifier", field("id", &R::id),
                                  field("text", &R::text));
}
// The glosses are listed without the marker used for readings, so the two vectors are not declared
// alike.
constexpr auto json_record(support::json::tag<DictionaryTranslationsValue>) {
  using support::json::field;
  using R = DictionaryTranslationsValue;
  return support::json::record<R>("DictionaryTranslationsValue", field("glosses", &R::glosses),
                                  field("qualifier", &R::qualifier));
}
// The lang field is an enum member and goes through the json_enum overload at the top of the
// namespace.
constexpr auto json_record(support::json::tag<DictionaryExampleSentence>) {
  using support::json::field;
  using R = DictionaryExampleSentence;
  return support::json::record<R>("DictionaryExampleSentence", field("id", &R::id), field("lang", &R::lang),
                                  field("text", &R::text));
}
constexpr auto json_record(support::json::tag<DictionaryExample>) {
  using support::json::field;
  using R = DictionaryExample;
  return support::json::record<R>("DictionaryExample", field("id", &R::id), field("sentences", &R::sentences));
}
// The translations field points to a map, so the language texts become keys in the data and are
// not spelled here, unlike "eng" and "jpn" under pos_translations.
constexpr auto json_record(support::json::tag<DictionarySense>) {
  using support::json::field;
  using R = DictionarySense;
  return support::json::record<R>("DictionarySense", field("definition", &R::definition),
                                  field("examples", &R::examples), field("homograph", &R::homograph),
                                  field("id", &R::id), field("pos", &R::pos),
                                  field("pos_translations", &R::pos_translations),
                                  field("translations", &R::translations));
}

}  // namespace zintral::api::types

// The list runs in the same order as the one in dictionary_sense.cpp, which makes a missing name
// easy to spot when a type is added.
SUPPORT_JSON_EXTERN(zintral::api::types::DictionarySensePosTranslations);
SUPPORT_JSON_EXTERN(zintral::api::types::DictionaryTranslationsValueGlossesItem);
SUPPORT_JSON_EXTERN(zintral::api::types::DictionaryTranslationsValueQualifier);
SUPPORT_JSON_EXTERN(zintral::api::types::DictionaryTranslationsValue);
SUPPORT_JSON_EXTERN(zintral::api::types::DictionaryExampleSentence);
SUPPORT_JSON_EXTERN(zintral::api::types::DictionaryExample);
SUPPORT_JSON_EXTERN(zintral::api::types::DictionarySense);
