/*
 * Checks the compact JSON form of a dictionary entry in both directions. sample() and SAMPLE_JSON
 * describe the same entry, once as a record and once as text, so the writer is held to the exact
 * text and the reader to the exact record; a change to one needs the same change in the other.
 * Further tests feed the reader looser documents than the writer produces, and broken ones whose
 * error text and position must match to the letter.
 */
#include "kavren/dict/device.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kavren::dict::device {
namespace {

// A view, not a copy: the text must outlive the read_entry call that takes it.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Mixes present and absent values on purpose. frequency_rank is left unset, for instance, and has
// to come out as null.
DeviceEntry sample() {
  DeviceEntry e;
  e.id = "0f8e4b1c-4a8c-4d36-9d6e-2f5a1b7c9e01";
  e.lang = "jpn";
  e.headword = "行く";
  // The accent is 0, which is a value: it must be written as 0, while the absent ipa, dialect and
  // tone become null.
  e.inflections.push_back(DeviceInflection{
      "過去形", "行った", 1, "positive", std::nullopt, "動詞",
      {DeviceInflectionPronunciation{std::nullopt, "いった", std::nullopt, 0, {DeviceSound{"Aoi", "k/itta.mp3", "female"}}}}});
  DeviceSense sense{"5b1c0d2e-0000-4000-8000-000000000001", "動詞", "to \"go\"\tsomewhere\x01", 1, {}, {}};
  // One gloss without readings and one with: the empty list is written as [], not left out. The
  // missing qualifier becomes null.
  sense.translations["eng"] = DeviceTranslation{{DeviceGloss{"to go", {}}, DeviceGloss{"to move", {"ムーブ"}}}, std::nullopt};
  sense.examples.push_back(DeviceExample{{DeviceExampleSentence{"jpn", "学校に行く"}, DeviceExampleSentence{"eng", "go to school"}}});
  e.senses.push_back(sense);
  e.pronunciations.push_back(DevicePronunciation{1, std::nullopt, "いく", "標準", std::nullopt, {}});
  e.relations.push_back(DeviceRelation{"5b1c0d2e-0000-4000-8000-000000000002", 2, "動詞", "synonym", "往く",
                                       "0f8e4b1c-4a8c-4d36-9d6e-2f5a1b7c9e02"});
  DeviceSpelling outdated{1, "往く", "outdated kanji", {}, {"往った"}};
  // Only eng is set. Label translations differ from the other optional values in that absent ones
  // lose their key, so this gives {"eng":...} and the spelling after it gives {}.
  outdated.label_translations.eng = "outdated kanji";
  e.spellings.push_back(outdated);
  e.spellings.push_back(DeviceSpelling{1, "逝く", "rare", {}, {}});
  return e;
}

// Written by hand from the record layout: every key in table order, null for
// absent values, label translations without their absent keys.
constexpr std::string_view SAMPLE_JSON =
    R"({"id":"0f8e4b1c-4a8c-4d36-9d6e-2f5a1b7c9e01","lang":"jpn","headword":"行く","frequency_rank":null,)"
    R"("inflections":[{"form":"過去形","text":"行った","homograph":1,"polarity":"positive","tone":null,"pos":"動詞",)"
    R"("pronunciations":[{"ipa":null,"reading":"いった","dialect":null,"accent":0,)"
    R"("sounds":[{"voice":"Aoi","key":"k/itta.mp3","gender":"female"}]}]}],)"
    R"("senses":[{"id":"5b1c0d2e-0000-4000-8000-000000000001","pos":"動詞","definition":"to \"go\"\tsomewhere\u0001",)"
    R"("homograph":1,"translations":{"eng":{"glosses":[{"text":"to go","readings":[]},)"
    R"({"text":"to move","readings":["ムーブ"]}],"qualifier":null}},)"
    R"("examples":[{"sentences":[{"lang":"jpn","text":"学校に行く"},{"lang":"eng","text":"go to school"}]}]}],)"
    R"("pronunciations":[{"homograph":1,"ipa":null,"reading":"いく","dialect":"標準","accent":null,"sounds":[]}],)"
    R"("relations":[{"sense_id":"5b1c0d2e-0000-4000-8000-000000000002","homograph":2,"pos":"動詞","kind":"synonym",)"
    R"("headword":"往く","entry_id":"0f8e4b1c-4a8c-4d36-9d6e-2f5a1b7c9e02"}],)"
    R"("spellings":[{"homograph":1,"text":"往く","label":"outdated kanji","label_translations":{"eng":"outdated kanji"},)"
    R"("inflection_texts":["往った"]},{"homograph":1,"text":"逝く","label":"rare","label_translations":{},)"
    R"("inflection_texts":[]}]})";

TEST(DeviceEntry, WritesTheCompactLayout) {
  EXPECT_EQ(write_entry(sample()), SAMPLE_JSON);

  // With only the required texts and a rank set, each list still appears as [], in the fixed key
  // order. The rank is negative to show that the sign is kept.
  DeviceEntry bare;
  bare.id = "a";
  bare.lang = "eng";
  bare.headword = "go";
  bare.frequency_rank = -7;
  EXPECT_EQ(write_entry(bare),
            R"({"id":"a","lang":"eng","headword":"go","frequency_rank":-7,"inflections":[],"senses":[],)"
            R"("pronunciations":[],"relations":[],"spellings":[]})");
}

TEST(DeviceEntry, ReadsBackWhatItWrites) {
  auto read = read_entry(bytes(SAMPLE_JSON));
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_EQ(*read, sample());

  // Covers what the sample lacks: a second translation language and a qualifier that is present.
  DeviceEntry several = sample();
  several.senses[0].translations["jpn"] = DeviceTranslation{{DeviceGloss{"行く", {"いく"}}}, DeviceQualifier{"俗"}};
  // The written text is a temporary that is gone after this statement, so the entry read must own
  // its strings for the comparison below to hold.
  auto again = read_entry(bytes(write_entry(several)));
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(*again, several);
}

TEST(DeviceEntry, ReadsWhatOtherWritersMayProduce) {
  // Any key order, absent optionals left out, unknown keys of any shape,
  // white space, a translation name given twice (the later wins).
  constexpr std::string_view DOC = R"( {
    "spellings": [{"text":"x","homograph":-2147483648,"label":"l","label_translations":{"jpn":null,"eng":"E"},
                   "inflection_texts":[]}],
    "relations": [], "pronunciations": [{"homograph":0,"sounds":[],"id":"p1"}],
    "updated_at": {"deep": [1, 2, {"x": null}]},
    "senses": [{"examples":[],"translations":{"eng":{"glosses":[]},"eng":{"glosses":[{"text":"t","readings":[],"id":9}]}},
                "homograph":0,"definition":"","pos":"","id":"s"}],
    "inflections": [], "headword": "h", "lang": "eng", "id": "i"
  } )";
  auto read = read_entry(bytes(DOC));
  ASSERT_TRUE(read) << read.error().full();
  DeviceEntry want;
  want.id = "i";
  want.lang = "eng";
  want.headword = "h";
  // The document gives this pronunciation only a zero homograph, an empty list and an unknown id,
  // so a default record is what must come out.
  want.pronunciations.push_back(DevicePronunciation{});
  DeviceSense sense{"s", "", "", 0, {}, {}};
  // The first eng had no glosses and the second has one; the second is what remains. Its gloss's
  // id is an unknown key and is dropped.
  sense.translations["eng"] = DeviceTranslation{{DeviceGloss{"t", {}}}, std::nullopt};
  want.senses.push_back(sense);
  // -2147483648 is the lowest 32-bit value and is accepted. The error test below has 2147483648,
  // one above the highest, refused.
  DeviceSpelling spelling{INT32_MIN, "x", "l", {}, {}};
  // The document's null for jpn reads the same as a key left out.
  spelling.label_translations.eng = "E";
  want.spellings.push_back(spelling);
  EXPECT_EQ(*read, want);
}

TEST(DeviceEntry, ReadingErrorsNameTheProblemAndItsPosition) {
  struct Case {
    std::string_view name;
    std::string_view doc;
    std::string_view error;
  };
  // The column is the number of bytes read on the current line when the problem shows. The bad
  // gloss 7 is the 47th byte, hence column 47; an empty document gives 0. A duplicate key is
  // reported right after the key, before its value, and a missing field at the closing brace of
  // its object. frequency_rank is absent from the missing senses document too, but it is optional
  // and so not named.
  const Case cases[] = {
      {"missing examples",
       "{\"id\":\"i\",\"lang\":\"eng\",\"headword\":\"h\",\"inflections\":[],\"pronunciations\":[],\"relations\":[],"
       "\"spellings\":[],\n\"senses\":[{\"id\":\"s\",\"pos\":\"n\",\"definition\":\"d\",\"homograph\":0,"
       "\"translations\":{}}]}",
       "missing field `examples` at line 2 column 79"},
      {"missing senses", R"({"id":"i","lang":"eng","headword":"h","inflections":[],"pronunciations":[],)"
                         R"("relations":[],"spellings":[]})",
       "missing field `senses` at line 1 column 105"},
      {"duplicate headword", "{\"id\":\"i\",\n  \"headword\":\"a\",\n  \"headword\":\"b\"}",
       "duplicate field `headword` at line 3 column 12"},
      {"root is a list", "[]", "invalid type: sequence, expected struct DeviceEntry at line 1 column 1"},
      {"gloss is a number", R"({"senses":[{"translations":{"eng":{"glosses":[7]}}}]})",
       "invalid type: integer `7`, expected struct DeviceGloss at line 1 column 47"},
      {"qualifier is text", R"({"senses":[{"translations":{"eng":{"glosses":[],"qualifier":"q"}}}]})",
       "invalid type: string, expected struct DeviceQualifier at line 1 column 63"},
      {"label translations is null", R"({"spellings":[{"label_translations":null}]})",
       "invalid type: null, expected struct DeviceLabelTranslations at line 1 column 40"},
      {"homograph too large", R"({"pronunciations":[{"homograph":2147483648}]})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 42"},
      {"sound is a list", R"({"pronunciations":[{"sounds":[[]]}]})",
       "invalid type: sequence, expected struct DeviceSound at line 1 column 31"},
      {"trailing characters", R"({"id":"i"} x)", "trailing characters at line 1 column 12"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"cut short", "{\"id\":", "EOF while parsing a value at line 1 column 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_entry(bytes(c.doc));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().full(), c.error);
  }
}

TEST(DeviceEntry, WrongKindNamesTheRecordExpected) {
  struct Case {
    std::string_view record;
    std::string_view doc;  // the 1 stands where the record belongs
  };
  // One row for each record type. The documents lack required fields as well, but the wrong kind
  // is met first, before an enclosing object closes and its missing fields are noticed.
  const Case cases[] = {
      {"DeviceEntry", "1"},
      {"DeviceInflection", R"({"inflections":[1]})"},
      {"DeviceInflectionPronunciation", R"({"inflections":[{"pronunciations":[1]}]})"},
      {"DeviceSound", R"({"pronunciations":[{"sounds":[1]}]})"},
      {"DeviceSense", R"({"senses":[1]})"},
      {"DeviceTranslation", R"({"senses":[{"translations":{"eng":1}}]})"},
      {"DeviceGloss", R"({"senses":[{"translations":{"eng":{"glosses":[1]}}}]})"},
      {"DeviceQualifier", R"({"senses":[{"translations":{"eng":{"qualifier":1}}}]})"},
      {"DeviceExample", R"({"senses":[{"examples":[1]}]})"},
      {"DeviceExampleSentence", R"({"senses":[{"examples":[{"sentences":[1]}]}]})"},
      {"DevicePronunciation", R"({"pronunciations":[1]})"},
      {"DeviceRelation", R"({"relations":[1]})"},
      {"DeviceSpelling", R"({"spellings":[1]})"},
      {"DeviceLabelTranslations", R"({"spellings":[{"label_translations":1}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    auto read = read_entry(bytes(c.doc));
    ASSERT_FALSE(read);
    // The position is the byte just past the offending value.
    EXPECT_EQ(read.error().full(), fmt::format("invalid type: integer `1`, expected struct {} at line 1 column {}",
                                               c.record, c.doc.find('1') + 1));
  }
}

}  // namespace
}  // namespace kavren::dict::device
