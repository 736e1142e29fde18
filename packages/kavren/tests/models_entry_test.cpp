/*
 * Checks the way of a dictionary entry from the server's form to the page. from_cendra_entry turns
 * the server's entry into a smaller device document, which write_entry can put into JSON;
 * from_device then builds the page's tree from that document, adding ids, translated labels and
 * sort numbers. Shared fixtures hold one large example for both steps, and the small documents
 * built here cover empty lists, unknown labels and the exact JSON.
 */
#include <gtest/gtest.h>

#include "kavren_testing/entry_fixture.hpp"
#include "kavren/dict/device.hpp"
#include "kavren/models/entry.hpp"
#include "support/json.hpp"

namespace kavren::dict {
namespace {

namespace wire = zintral::api::types;

TEST(EntryFromServer, KeepsWhatThePageIsBuiltFrom) {
  auto got = device::from_cendra_entry(fixture::modified_entry());
  auto want = fixture::expected_document();
  EXPECT_EQ(got.id, want.id);  // lower case although the server sent upper case
  // The members are compared one by one before the whole, so that a failure names the part that
  // differs.
  EXPECT_EQ(got.inflections, want.inflections);
  EXPECT_EQ(got.senses, want.senses);
  EXPECT_EQ(got.pronunciations, want.pronunciations);
  EXPECT_EQ(got.relations, want.relations);
  EXPECT_EQ(got.spellings, want.spellings);
  EXPECT_EQ(got, want);
}

TEST(EntryFromServer, EmptyListsAndSoundsThatDifferOnlyInWhatIsDropped) {
  wire::ModifiedDictionaryEntry e;
  e.headword = "x";
  auto doc = device::from_cendra_entry(e);
  // A default entry still writes every key: the id as a UUID of zeros, the absent rank as null and
  // each list as [].
  EXPECT_EQ(device::write_entry(doc),
            R"({"id":"00000000-0000-0000-0000-000000000000","lang":"eng","headword":"x","frequency_rank":null,)"
            R"("inflections":[],"senses":[],"pronunciations":[],"relations":[],"spellings":[]})");

  // The two sounds differ in alphabet and in their fifth value. The device form holds just voice,
  // key and gender, so both become the same sound.
  wire::DictionarySound a{wire::DictionarySoundAlphabet::Ipa, wire::DictionarySoundGender::Male, {}, "k", "u1", "v"};
  wire::DictionarySound b{wire::DictionarySoundAlphabet::Phonetic, wire::DictionarySoundGender::Male, {}, "k", "u2", "v"};
  EXPECT_EQ(device::sound(a), device::sound(b));
  EXPECT_EQ(device::sound(a), (device::DeviceSound{"v", "k", "male"}));
}

TEST(EntryTree, BuildsThePagesTreeFromTheDocument) {
  fixture::expect_tree_eq(models::KavrenEntry::from_device(fixture::expected_document()), fixture::expected_tree());
}

TEST(EntryTree, LabelsDropTheEntrysOwnLanguage) {
  device::DeviceEntry doc{"e", "eng", "go", std::nullopt, {}, {}, {}, {}, {}};
  // "past tense" and "verb" are in the English tables, while "gerund" and the capitalised "Verb"
  // are not, so each pair shows one hit and one miss.
  doc.inflections = {{"past tense", "went", 0, std::nullopt, std::nullopt, "verb", {}},
                     {"gerund", "going", 0, std::nullopt, std::nullopt, "verb", {}}};
  doc.senses = {{"s1", "verb", "", 0, {}, {}}, {"s2", "Verb", "", 0, {}, {}}};
  doc.spellings = {{0, "goe", "archaic", {"archaic", "古語"}, {}}};

  struct Case {
    std::string_view lang;
    std::map<std::string, std::optional<std::string>> form0, form1, pos0, pos1, label;
    int32_t sequence0, sequence1;
  };
  // For eng, the known form gets 10 and the unknown one 1,000,000, which sorts it last. Under jpn
  // the same English labels all miss, giving null under eng. For deu there is no form table, so
  // the form maps are empty, yet parts of speech still list both languages as null. The spelling
  // label carries its own two texts and just loses the entry's language.
  const Case cases[] = {
      {"eng", {{"jpn", "過去形"}}, {{"jpn", std::nullopt}}, {{"jpn", "動詞"}}, {{"jpn", std::nullopt}},
       {{"jpn", "古語"}}, 10, 1'000'000},
      {"jpn", {{"eng", std::nullopt}}, {{"eng", std::nullopt}}, {{"eng", std::nullopt}}, {{"eng", std::nullopt}},
       {{"eng", "archaic"}}, 1'000'000, 1'000'000},
      {"deu", {}, {}, {{"eng", std::nullopt}, {"jpn", std::nullopt}}, {{"eng", std::nullopt}, {"jpn", std::nullopt}},
       {{"eng", "archaic"}, {"jpn", "古語"}}, 1'000'000, 1'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    // Only the language changes between cases; the labels stay the same, so differences in the
    // result come from choosing another table.
    doc.lang = c.lang;
    auto tree = models::KavrenEntry::from_device(doc);
    EXPECT_EQ(tree.inflections[0].form_translations, c.form0);
    EXPECT_EQ(tree.inflections[1].form_translations, c.form1);
    EXPECT_EQ(tree.inflections[0].form_sequence, c.sequence0);
    EXPECT_EQ(tree.inflections[1].form_sequence, c.sequence1);
    EXPECT_EQ(tree.senses[0].pos_translations, c.pos0);
    EXPECT_EQ(tree.senses[1].pos_translations, c.pos1);
    EXPECT_EQ(tree.spellings[0].label_translations, c.label);
  }
}

TEST(EntryTree, WritesEveryKeyInOrder) {
  // A rank, an IPA text, a dialect and an accent are left absent on purpose: the tree has to write
  // them as null instead of leaving the keys out.
  device::DeviceEntry doc{"e", "jpn", "犬", std::nullopt, {}, {}, {}, {}, {}};
  doc.pronunciations = {{0, std::nullopt, "いぬ", std::nullopt, std::nullopt, {{"Aoi", "k.mp3", "female"}}}};
  // The gloss carries no id, sense or language of its own; in the tree it gets id 0, sense_id "s"
  // and lang "eng" from its place in the document. The pronunciation and its sound are numbered 0
  // in the same way, and mp3_url is derived from the sound's key.
  doc.senses = {{"s", "名詞", "d", 0, {{"eng", {{{"dog", {}}}, std::nullopt}}}, {}}};
  auto json = support::json::write(models::KavrenEntry::from_device(doc));
  EXPECT_EQ(json, R"({"id":"e","lang":"jpn","headword":"犬","frequency_rank":null,"card":null,"inflections":[],)"
                  R"("senses":[{"id":"s","entry_id":"e","homograph":0,"pos":"名詞","definition":"d",)"
                  R"("translations":{"eng":{"qualifier":null,"glosses":[{"id":0,"sense_id":"s","lang":"eng",)"
                  R"("text":"dog","readings":[]}]}},"examples":[],"pos_translations":{"eng":"noun"}}],)"
                  R"("pronunciations":[{"id":0,"entry_id":"e","homograph":0,"ipa":null,"reading":"いぬ",)"
                  R"("dialect":null,"accent":null,"sounds":[{"id":0,"pronunciation_id":0,"voice":"Aoi",)"
                  R"("key":"k.mp3","sequence":0,"gender":"female","mp3_url":")" +
                      fixture::url("k.mp3") + R"("}]}],"relations":[],"spellings":[]})");
}

}  // namespace
}  // namespace kavren::dict
