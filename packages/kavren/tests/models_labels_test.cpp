/*
 * Checks the fixed tables that translate parts of speech and inflected forms between English and
 * Japanese. A lookup first picks the table by the entry's language and then needs the exact label;
 * the form functions add a sort number and fall back to set values when nothing matches.
 */
#include "kavren/models/form.hpp"
#include "kavren/models/pos.hpp"

#include <gtest/gtest.h>

namespace kavren::models {
namespace {

using Translations = std::map<std::string, std::optional<std::string>>;

TEST(Labels, TablesHoldEveryRow) {
  EXPECT_EQ(pos::english_pos_map().size(), 39u);
  EXPECT_EQ(pos::jpn_pos_map().size(), 39u);
  EXPECT_EQ(form::english_form_map().size(), 7u);
  EXPECT_EQ(form::jpn_form_map().size(), 18u);
  // form_map returns the address of the shared table, not a copy, and a null pointer for a
  // language without one, which callers have to check.
  EXPECT_EQ(form::form_map("eng"), &form::english_form_map());
  EXPECT_EQ(form::form_map("jpn"), &form::jpn_form_map());
  EXPECT_EQ(form::form_map("deu"), nullptr);
}

TEST(Labels, PartOfSpeechLooksUpTheEntrysOwnLanguage) {
  struct Case {
    std::string_view lang;
    std::string_view label;
    std::optional<pos::KavrenPos> want;
  };
  // A hit returns the label with both its English and Japanese text. Case and spaces count, and a
  // label is looked up in its own language's table alone, so "noun" under jpn finds nothing.
  const Case cases[] = {
      {"eng", "noun", pos::KavrenPos{"eng", "noun", "noun", "名詞"}},
      {"jpn", "名詞", pos::KavrenPos{"jpn", "名詞", "noun", "名詞"}},
      {"eng", "auxiliary", pos::KavrenPos{"eng", "auxiliary", "auxiliary", "補助"}},
      {"eng", "auxiliary verb", pos::KavrenPos{"eng", "auxiliary verb", "auxiliary verb", "助動詞"}},
      {"jpn", "名詞・形容動詞・する動詞",
       pos::KavrenPos{"jpn", "名詞・形容動詞・する動詞", "noun / na-adjective / suru verb", "名詞・形容動詞・する動詞"}},
      {"eng", "Noun", std::nullopt},
      {"eng", " noun", std::nullopt},
      {"jpn", "noun", std::nullopt},  // the tables are not each other's inverse
      {"eng", "名詞", std::nullopt},
      {"deu", "noun", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + std::string(c.label));
    EXPECT_EQ(pos::get_part_of_speech(c.lang, c.label), c.want);
  }
}

TEST(Labels, FormSequenceAndTranslations) {
  struct Case {
    std::string_view lang;
    std::string_view form;
    int32_t sequence;
    Translations translations;
  };
  // Sort numbers go up in tens: the highest shown are 70 for 7 English forms and 180 for 18
  // Japanese ones. An unknown form gets 1,000,000 and a null translation; an unknown language gets
  // the same number but an empty map.
  const Case cases[] = {
      {"eng", "past tense", 10, {{"jpn", "過去形"}}},
      {"eng", "plural", 50, {{"jpn", "複数形"}}},
      {"eng", "superlative", 70, {{"jpn", "最上級"}}},
      {"eng", "gerund", 1'000'000, {{"jpn", std::nullopt}}},
      {"jpn", "現在形", 10, {{"eng", "present"}}},
      {"jpn", "て形", 80, {{"eng", "-te form"}}},
      {"jpn", "ねば形", 180, {{"eng", "negative conditional (-neba)"}}},
      {"jpn", "plural", 1'000'000, {{"eng", std::nullopt}}},
      {"deu", "plural", 1'000'000, {}},
      {"", "", 1'000'000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + std::string(c.form));
    EXPECT_EQ(form::form_sequence(c.lang, c.form), c.sequence);
    EXPECT_EQ(form::form_translations(c.lang, c.form), c.translations);
  }
}

}  // namespace
}  // namespace kavren::models
