// Dictionary entries and everything nested in them.
#include <gtest/gtest.h>

#include "zintral_testing/wire.hpp"
#include "zintral/api/types/dictionary_entry.hpp"

namespace zintral::api::types {
namespace {

using support::json::read;
using testing::edit;
using testing::error_of;
using testing::fixture;
using testing::reason_of;
using nlohmann::ordered_json;

struct Case {
  std::string name;
  std::vector<testing::Edit> edits;
  std::string error;  // empty: reads
};

// Both entry records accept the same documents under the same rules.
void check_both(const std::vector<Case>& cases) {
  const std::string entry = fixture("dictionary_entry.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = edit(entry, c.edits);
    const std::string expected = c.error.empty() ? "<read>" : c.error;
    EXPECT_EQ(reason_of(read<DictionaryEntry>(text)), expected);
    EXPECT_EQ(reason_of(read<ModifiedDictionaryEntry>(text)), expected);
  }
}

TEST(WireDictionaryEntry, Entries) {
  check_both({
      {"no relations and spellings", {{"/relations", std::nullopt}, {"/spellings", std::nullopt}}, ""},
      {"relations null", {{"/relations", nullptr}}, "invalid type: null, expected a sequence"},
      {"spellings null", {{"/spellings", nullptr}}, "invalid type: null, expected a sequence"},
      {"no senses", {{"/senses", std::nullopt}}, "missing field `senses`"},
      {"empty senses", {{"/senses", ordered_json::array()}}, ""},
      {"no inflections", {{"/inflections", std::nullopt}}, "missing field `inflections`"},
      {"empty inflections", {{"/inflections", ordered_json::array()}}, ""},
      {"no pronunciations", {{"/pronunciations", std::nullopt}}, "missing field `pronunciations`"},
      {"frequency_rank missing", {{"/frequency_rank", std::nullopt}}, ""},
      {"frequency_rank null", {{"/frequency_rank", nullptr}}, ""},
      {"frequency_rank at the limit", {{"/frequency_rank", 2147483647}}, ""},
      {"frequency_rank beyond", {{"/frequency_rank", 2147483648}}, "invalid value: integer `2147483648`, expected i32"},
      {"frequency_rank with fraction", {{"/frequency_rank", 1.5}}, "invalid type: floating point `1.5`, expected i32"},
      {"lang unknown", {{"/lang", "deu"}}, "unknown variant `deu`, expected `eng` or `jpn`"},
      {"lang capitalised", {{"/lang", "Jpn"}}, "unknown variant `Jpn`, expected `eng` or `jpn`"},
      {"relation without sense_id", {{"/relations/0/sense_id", std::nullopt}}, "missing field `sense_id`"},
      {"relation entry_id not a UUID", {{"/relations/0/entry_id", "x"}},
       "UUID parsing failed: invalid uuid: invalid length 1"},
      {"headword and senses missing", {{"/headword", std::nullopt}, {"/senses", std::nullopt}},
       "missing field `headword`"},
      {"unknown key", {{"/future", ordered_json::object({{"a", ordered_json::array({1, 2})}})}}, ""},
  });
}

TEST(WireDictionaryEntry, DeletedAtBelongsToFeedItemsOnly) {
  const std::string entry = fixture("dictionary_entry.json");
  const std::string deleted = edit(entry, {{"/deleted_at", "2025-04-01T00:00:00Z"}});
  auto plain = read<DictionaryEntry>(deleted);
  ASSERT_TRUE(plain) << error_of(plain);
  EXPECT_EQ(*plain, *read<DictionaryEntry>(entry));
  auto item = read<ModifiedDictionaryEntry>(deleted);
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->deleted_at);
  EXPECT_FALSE(read<ModifiedDictionaryEntry>(edit(entry, {{"/deleted_at", nullptr}}))->deleted_at);
  EXPECT_EQ(reason_of(read<ModifiedDictionaryEntry>(edit(deleted, {{"/senses", std::nullopt}}))),
            "missing field `senses`");
  EXPECT_EQ(reason_of(read<ModifiedDictionaryEntry>(edit(deleted, {{"/deleted_at", "yes"}}))),
            "invalid timestamp: input contains invalid characters");
  // A feed item is one JSON object, white space after it and nothing else.
  EXPECT_TRUE(read<ModifiedDictionaryEntry>(entry + "\n \t"));
  EXPECT_EQ(reason_of(read<ModifiedDictionaryEntry>(entry + "x")), "trailing characters");
  EXPECT_EQ(reason_of(read<ModifiedDictionaryEntry>(entry + "{}")), "trailing characters");
  EXPECT_EQ(to_string(DictionaryEntryLang::Jpn), "jpn");
  EXPECT_EQ(to_string(ModifiedDictionaryEntryLang::Eng), "eng");
}

TEST(WireDictionaryEntry, Inflections) {
  check_both({
      {"no polarity and tone",
       {{"/inflections/0/polarity", std::nullopt}, {"/inflections/0/tone", std::nullopt}}, ""},
      {"polarity and tone null", {{"/inflections/0/polarity", nullptr}, {"/inflections/0/tone", nullptr}}, ""},
      {"polarity capitalised", {{"/inflections/0/polarity", "Positive"}},
       "unknown variant `Positive`, expected `positive` or `negative`"},
      {"tone unknown", {{"/inflections/0/tone", "casual"}}, "unknown variant `casual`, expected `plain` or `polite`"},
      {"form_translations with only jpn", {{"/inflections/0/form_translations/eng", nullptr}}, ""},
      {"form_translations null", {{"/inflections/0/form_translations", nullptr}},
       "invalid type: null, expected struct DictionaryInflectionFormTranslations"},
      {"no pronunciations", {{"/inflections/0/pronunciations", std::nullopt}}, "missing field `pronunciations`"},
      {"form and text missing", {{"/inflections/0/form", std::nullopt}, {"/inflections/0/text", std::nullopt}},
       "missing field `form`"},
      {"homograph beyond", {{"/inflections/0/homograph", 2147483648}},
       "invalid value: integer `2147483648`, expected i32"},
      {"form_sequence with a fraction", {{"/inflections/0/form_sequence", 2.5}},
       "invalid type: floating point `2.5`, expected i32"},
      {"id not a UUID", {{"/inflections/0/id", "inflection-1"}},
       "UUID parsing failed: invalid uuid: invalid length 12"},
      {"not an object", {{"/inflections/0", ordered_json::array()}},
       "invalid type: sequence, expected struct DictionaryInflection"},
  });
  auto e = read<DictionaryEntry>(edit(fixture("dictionary_entry.json"),
                                      {{"/inflections/0/polarity", nullptr}, {"/inflections/0/tone", "polite"},
                                       {"/inflections/0/form_translations/eng", nullptr}}));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->inflections[0].polarity);
  EXPECT_EQ(to_string(*e->inflections[0].tone), "polite");
  EXPECT_FALSE(e->inflections[0].form_translations.eng);
  EXPECT_EQ(e->inflections[0].form_translations.jpn, "否定形");
  std::string twice = fixture("dictionary_entry.json");
  twice.replace(twice.find(R"("polarity": "negative")"), 22, R"("polarity": null, "polarity": "negative")");
  EXPECT_EQ(reason_of(read<DictionaryEntry>(twice)), "duplicate field `polarity`");
}

TEST(WireDictionaryEntry, Spellings) {
  check_both({
      {"no inflection_texts", {{"/spellings/0/inflection_texts", std::nullopt}},
       "missing field `inflection_texts`"},
      {"empty inflection_texts", {{"/spellings/0/inflection_texts", ordered_json::array()}}, ""},
      {"inflection text a number", {{"/spellings/0/inflection_texts/1", 3}},
       "invalid type: integer `3`, expected a string"},
      {"inflection text null", {{"/spellings/0/inflection_texts/0", nullptr}},
       "invalid type: null, expected a string"},
      {"label_translations empty", {{"/spellings/0/label_translations", ordered_json::object()}}, ""},
      {"label_translations null", {{"/spellings/0/label_translations", nullptr}},
       "invalid type: null, expected struct DictionarySpellingLabelTranslations"},
      {"label and text missing", {{"/spellings/0/label", std::nullopt}, {"/spellings/0/text", std::nullopt}},
       "missing field `label`"},
      {"homograph beyond", {{"/spellings/0/homograph", -2147483649}},
       "invalid value: integer `-2147483649`, expected i32"},
      {"unknown key", {{"/spellings/0/romaji", ordered_json::array({nullptr})}}, ""},
  });
}

TEST(WireDictionaryEntry, PronunciationsAndSounds) {
  check_both({
      {"only homograph, id and sounds",
       {{"/pronunciations/0/accent", std::nullopt}, {"/pronunciations/0/ipa", std::nullopt},
        {"/pronunciations/0/reading", std::nullopt}},
       ""},
      {"the optional four null",
       {{"/pronunciations/0/accent", nullptr}, {"/pronunciations/0/dialect", nullptr},
        {"/pronunciations/0/ipa", nullptr}, {"/pronunciations/0/reading", nullptr}},
       ""},
      {"empty sounds", {{"/pronunciations/0/sounds", ordered_json::array()}}, ""},
      {"no sounds", {{"/pronunciations/0/sounds", std::nullopt}}, "missing field `sounds`"},
      {"sounds null", {{"/pronunciations/0/sounds", nullptr}}, "invalid type: null, expected a sequence"},
      {"entry level without homograph", {{"/pronunciations/0/homograph", std::nullopt}},
       "missing field `homograph`"},
      {"homograph and id missing", {{"/pronunciations/0/homograph", std::nullopt}, {"/pronunciations/0/id", std::nullopt}},
       "missing field `homograph`"},
      {"id and sounds missing", {{"/pronunciations/0/id", std::nullopt}, {"/pronunciations/0/sounds", std::nullopt}},
       "missing field `id`"},
      {"inflection level without id", {{"/inflections/0/pronunciations/0/id", std::nullopt}}, "missing field `id`"},
      {"sound without mp3_url", {{"/pronunciations/0/sounds/0/mp3_url", std::nullopt}}, "missing field `mp3_url`"},
      {"sound without any key", {{"/pronunciations/0/sounds/0", ordered_json::object()}}, "missing field `alphabet`"},
      {"inflection sound without voice", {{"/inflections/0/pronunciations/0/sounds/0/voice", std::nullopt}},
       "missing field `voice`"},
      {"voice null", {{"/pronunciations/0/sounds/0/voice", nullptr}}, "invalid type: null, expected a string"},
      {"gender capitalised", {{"/pronunciations/0/sounds/0/gender", "Male"}},
       "unknown variant `Male`, expected `male` or `female`"},
      {"inflection gender unknown", {{"/inflections/0/pronunciations/0/sounds/0/gender", "other"}},
       "unknown variant `other`, expected `male` or `female`"},
      {"alphabet phonetic", {{"/pronunciations/0/sounds/0/alphabet", "phonetic"}}, ""},
      {"alphabet unknown", {{"/pronunciations/0/sounds/0/alphabet", "kana"}},
       "unknown variant `kana`, expected `ipa` or `phonetic`"},
      {"alphabet not a text", {{"/pronunciations/0/sounds/0/alphabet", 1}}, "expected value"},
      {"accent beyond", {{"/pronunciations/0/accent", 2147483648}}, "invalid value: integer `2147483648`, expected i32"},
      {"accent with a fraction", {{"/pronunciations/0/accent", 1.5}}, "invalid type: floating point `1.5`, expected i32"},
      {"accent negative", {{"/pronunciations/0/accent", -1}}, ""},
      {"pronunciation not an object", {{"/pronunciations/0", "x"}},
       "invalid type: string, expected struct DictionaryPronunciation"},
      {"inflection pronunciation not an object", {{"/inflections/0/pronunciations/0", 1}},
       "invalid type: integer `1`, expected struct DictionaryInflectionPronunciation"},
      {"sound not an object", {{"/pronunciations/0/sounds/0", nullptr}},
       "invalid type: null, expected struct DictionarySound"},
      {"inflection sound not an object", {{"/inflections/0/pronunciations/0/sounds/0", true}},
       "invalid type: boolean `true`, expected struct DictionaryInflectionSound"},
  });
  // The inflection level has no homograph: the fixture's one there is skipped.
  auto e = read<DictionaryEntry>(fixture("dictionary_entry.json"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->inflections[0].pronunciations[0].accent, 2);
  std::string twice = fixture("dictionary_entry.json");
  twice.replace(twice.find(R"("dialect": null,)"), 16, R"("dialect": null, "dialect": "kansai",)");
  EXPECT_EQ(reason_of(read<DictionaryEntry>(twice)), "duplicate field `dialect`");
  EXPECT_EQ(to_string(DictionarySoundGender::Female), "female");
  EXPECT_EQ(to_string(DictionaryInflectionSoundGender::Male), "male");
}

TEST(WireDictionaryEntry, Senses) {
  const std::string s = "/senses/0";
  check_both({
      {"empty examples and translations",
       {{s + "/examples", ordered_json::array()}, {s + "/translations", ordered_json::object()}}, ""},
      {"no examples", {{s + "/examples", std::nullopt}}, "missing field `examples`"},
      {"no translations", {{s + "/translations", std::nullopt}}, "missing field `translations`"},
      {"translations null", {{s + "/translations", nullptr}}, "invalid type: null, expected a map"},
      {"translations an array", {{s + "/translations", ordered_json::array()}},
       "invalid type: sequence, expected a map"},
      {"homograph and pos missing", {{s + "/homograph", std::nullopt}, {s + "/pos", std::nullopt}},
       "missing field `homograph`"},
      {"every key missing", {{s, ordered_json::object()}}, "missing field `definition`"},
      {"pos_translations empty", {{s + "/pos_translations", ordered_json::object()}}, ""},
      {"pos_translations both null", {{s + "/pos_translations", ordered_json::object({{"eng", nullptr}, {"jpn", nullptr}})}}, ""},
      {"no pos_translations", {{s + "/pos_translations", std::nullopt}}, "missing field `pos_translations`"},
      {"homograph negative", {{s + "/homograph", -1}}, ""},
      {"homograph beyond", {{s + "/homograph", 2147483648}}, "invalid value: integer `2147483648`, expected i32"},
      {"homograph 1.5", {{s + "/homograph", 1.5}}, "invalid type: floating point `1.5`, expected i32"},
      {"homograph 1.0", {{s + "/homograph", 1.0}}, "invalid type: floating point `1.0`, expected i32"},
      {"translation an empty object", {{s + "/translations/eng", ordered_json::object()}},
       "missing field `glosses`"},
      {"gloss without readings", {{s + "/translations/eng/glosses/0/readings", std::nullopt}}, ""},
      {"readings null", {{s + "/translations/eng/glosses/0/readings", nullptr}},
       "invalid type: null, expected a sequence"},
      {"gloss without text", {{s + "/translations/eng/glosses/0/text", std::nullopt}}, "missing field `text`"},
      {"qualifier without id", {{s + "/translations/eng/qualifier/id", std::nullopt}}, "missing field `id`"},
      {"sentence lang jpn", {{s + "/examples/0/sentences/1/lang", "jpn"}}, ""},
      {"sentence lang capitals", {{s + "/examples/0/sentences/1/lang", "ENG"}},
       "unknown variant `ENG`, expected `eng` or `jpn`"},
      {"sentence lang null", {{s + "/examples/0/sentences/1/lang", nullptr}}, "expected value"},
      {"sentence lang an array", {{s + "/examples/0/sentences/1/lang", ordered_json::array()}}, "expected value"},
      {"sentences null", {{s + "/examples/0/sentences", nullptr}}, "invalid type: null, expected a sequence"},
      {"definition not a text", {{s + "/definition", 1}}, "invalid type: integer `1`, expected a string"},
  });
}

TEST(WireDictionaryEntry, TranslationsAreAMapOfLastValues) {
  const std::string base = fixture("dictionary_entry.json");
  std::string text = edit(base, {{"/senses/0/translations", ordered_json::object()}});
  text.replace(text.find(R"("translations":{})"), 17,
               R"("translations":{"x":{"glosses":[]},"y":{"glosses":[],"qualifier":null},)"
               R"("x":{"glosses":[{"id":"d1111111-2222-4333-8444-555555555555","text":"g"}]}})");
  auto e = read<DictionaryEntry>(text);
  ASSERT_TRUE(e) << error_of(e);
  const auto& t = e->senses[0].translations;
  ASSERT_EQ(t.size(), 2u);
  ASSERT_EQ(t.at("x").glosses.size(), 1u);
  EXPECT_EQ(t.at("x").glosses[0].text, "g");
  EXPECT_TRUE(t.at("y").glosses.empty());
  EXPECT_FALSE(t.at("y").qualifier);

  std::string twice = base;
  twice.replace(twice.find(R"("translations": {)"), 17, R"("translations": {}, "translations": {)");
  EXPECT_EQ(reason_of(read<DictionaryEntry>(twice)), "duplicate field `translations`");
  std::string qualifier_twice = base;
  qualifier_twice.replace(qualifier_twice.find(R"("qualifier": {)"), 14, R"("qualifier": null, "qualifier": {)");
  EXPECT_EQ(reason_of(read<DictionaryEntry>(qualifier_twice)), "duplicate field `qualifier`");
}

}  // namespace
}  // namespace zintral::api::types
