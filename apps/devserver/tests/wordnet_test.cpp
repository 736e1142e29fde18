#include "devserver/wordnet.hpp"

#include <filesystem>

#include <gtest/gtest.h>

namespace devserver::wordnet {
namespace {

namespace types = zintral::api::types;

TEST(WordNet, ReadsIndexAndDataLines) {
  auto cat = parse_index_line("cat n 8 5 @ ~ #m + ; 8 1 02121620 10153414 09900153 03608870 02985606 02983507 02127808 00901476  ",
                              Pos::Noun);
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->text, "cat");
  ASSERT_EQ(cat->synsets.size(), 8u);
  EXPECT_EQ(cat->synsets.front(), "02121620");
  auto phrase = parse_index_line("true_cat n 1 1 @ 1 0 02121620  ", Pos::Noun);
  ASSERT_TRUE(phrase);
  EXPECT_EQ(phrase->text, "true cat");
  for (std::string_view bad : {"  1 This software and database is being provided", "cat n 8", "cat n 3 0 3 0 0001"}) {
    EXPECT_FALSE(parse_index_line(bad, Pos::Noun)) << bad;
  }

  auto data = parse_data_line(
      "01835496 38 v 04 travel 0 go 0 move 0 locomote 0 076 @ 01831531 v 0000 | change location; move, travel, or "
      "proceed, also metaphorically; \"How fast does your new car go?\"; \"The policemen went from door to door\"  ");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->first, "01835496");
  EXPECT_EQ(data->second.words, (std::vector<std::string>{"travel", "go", "move", "locomote"}));
  EXPECT_EQ(data->second.definition, "change location; move, travel, or proceed, also metaphorically");
  EXPECT_EQ(data->second.examples,
            (std::vector<std::string>{"How fast does your new car go?", "The policemen went from door to door"}));
  auto marked = parse_data_line("00013887 00 s 01 galore(ip) 0 000 | many; \"pizza with mushrooms galore\"  ");
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->second.words, std::vector<std::string>{"galore"});
  EXPECT_FALSE(parse_data_line("01835496 38 v 04 travel 0"));
}

TEST(WordNet, Inflections) {
  using I = std::vector<Inflected>;
  struct Case {
    std::string lemma;
    Pos pos;
    std::vector<std::string> exceptions;
    I want;
  };
  const Case cases[] = {
      {"cat", Pos::Noun, {}, {{"plural", "cats"}}},
      {"box", Pos::Noun, {}, {{"plural", "boxes"}}},
      {"city", Pos::Noun, {}, {{"plural", "cities"}}},
      {"mouse", Pos::Noun, {"mice"}, {{"plural", "mice"}}},
      {"true cat", Pos::Noun, {}, {}},
      {"run", Pos::Verb, {"ran", "running"},
       {{"infinitive", "to run"}, {"past tense", "ran"}, {"present participle", "running"}, {"past participle", "ran"},
        {"third-person present", "runs"}}},
      {"go", Pos::Verb, {"gone", "went"},
       {{"infinitive", "to go"}, {"past participle", "gone"}, {"past tense", "went"}, {"present participle", "going"},
        {"third-person present", "goes"}}},
      {"walk", Pos::Verb, {},
       {{"infinitive", "to walk"}, {"past tense", "walked"}, {"past participle", "walked"}, {"present participle", "walking"},
        {"third-person present", "walks"}}},
      {"make", Pos::Verb, {"made"},
       {{"infinitive", "to make"}, {"past tense", "made"}, {"past participle", "made"}, {"present participle", "making"},
        {"third-person present", "makes"}}},
      {"stop", Pos::Verb, {},
       {{"infinitive", "to stop"}, {"past tense", "stopped"}, {"past participle", "stopped"}, {"present participle", "stopping"},
        {"third-person present", "stops"}}},
      {"carry", Pos::Verb, {},
       {{"infinitive", "to carry"}, {"past tense", "carried"}, {"past participle", "carried"}, {"present participle", "carrying"},
        {"third-person present", "carries"}}},
      // Not "to give up": a search for "up" would find every phrasal verb.
      {"give up", Pos::Verb, {}, {}},
      {"big", Pos::Adjective, {}, {{"comparative", "bigger"}, {"superlative", "biggest"}}},
      {"happy", Pos::Adjective, {}, {{"comparative", "happier"}, {"superlative", "happiest"}}},
      {"good", Pos::Adjective, {"better", "best"}, {{"comparative", "better"}, {"superlative", "best"}}},
      {"beautiful", Pos::Adjective, {}, {}},
      {"quickly", Pos::Adverb, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lemma);
    EXPECT_EQ(inflect(c.lemma, c.pos, c.exceptions), c.want);
  }
}

TEST(WordNet, GlossesNameLemmas) {
  EXPECT_EQ(gloss_lemma("cat (esp. the domestic cat, Felis catus)", false), "cat");
  EXPECT_EQ(gloss_lemma("to go", true), "go");
  EXPECT_EQ(gloss_lemma("to go", false), "to go");
  EXPECT_EQ(gloss_lemma("(something) odd", false), "odd");
  EXPECT_EQ(gloss_lemma("(uk)", false), "");
}

WordNet small() {
  WordNet w;
  w.lemmas = {{"cat", Pos::Noun, {"1", "2"}}, {"cat", Pos::Verb, {"3"}}, {"go", Pos::Verb, {"4"}},
              {"paris", Pos::Noun, {"5"}}, {"dog", Pos::Noun, {"6"}}, {"true cat", Pos::Noun, {"1"}}};
  w.synsets[{Pos::Noun, "1"}] = {{"cat", "true cat"}, "feline mammal", {"cats purr"}};
  w.synsets[{Pos::Noun, "2"}] = {{"guy", "cat"}, "an informal term for a youth or man", {}};
  w.synsets[{Pos::Verb, "3"}] = {{"cat"}, "beat with a cat-o'-nine-tails", {}};
  w.synsets[{Pos::Verb, "4"}] = {{"go", "travel"}, "change location", {}};
  w.synsets[{Pos::Noun, "5"}] = {{"Paris"}, "the capital of France", {}};
  w.synsets[{Pos::Noun, "6"}] = {{"dog"}, "a domesticated canid", {}};
  w.exceptions[{Pos::Verb, "go"}] = {"gone", "went"};
  w.counts = {{"go", 100}, {"cat", 20}};
  return w;
}

edict::JapaneseEntry japanese(std::string headword, std::vector<std::string> readings, int32_t rank,
                              std::vector<std::string> codes, std::vector<std::string> glosses,
                              std::vector<std::string> misc = {}) {
  edict::JapaneseEntry j;
  j.entry.headword = std::move(headword);
  j.entry.frequency_rank = rank;
  for (auto& r : readings) {
    types::DictionaryPronunciation p;
    p.reading = std::move(r);
    j.entry.pronunciations.push_back(p);
  }
  j.sense_misc.push_back(std::move(misc));
  types::DictionarySense sense;
  types::DictionaryTranslationsValue english;
  for (auto& g : glosses) english.glosses.push_back({{}, {}, std::move(g)});
  sense.translations.emplace("eng", std::move(english));
  j.entry.senses.push_back(std::move(sense));
  j.sense_codes.push_back(std::move(codes));
  return j;
}

TEST(WordNet, EnglishEntriesWithJapaneseGlosses) {
  auto w = small();
  std::vector<edict::JapaneseEntry> jpn = {
      japanese("ネコ", {"ネコ"}, 900, {"n"}, {"cat"}),
      japanese("猫", {"ねこ"}, 10, {"n"}, {"cat (esp. the domestic cat, Felis catus)", "shamisen"}),
      japanese("行く", {"いく", "ゆく"}, 5, {"v5k-s", "vi"}, {"to go", "to move"}),
      japanese("ゴー", {"ゴー"}, 50, {"n"}, {"go"}),  // the noun go: WordNet has no such lemma here
      japanese("奴", {"やつ"}, 20, {"n"}, {"cat (slang)", "guy"}),  // "guy" fits the second synset only
  };
  auto entries = build_entries(w, invert(jpn, w), support::Instant::from_unix(7));
  std::map<std::string, types::ModifiedDictionaryEntry> by_head;
  for (const auto& e : entries) by_head.emplace(e.headword, e);
  ASSERT_TRUE(by_head.contains("Paris"));  // capitals from the synset
  const auto& cat = by_head.at("cat");
  EXPECT_EQ(cat.lang, types::ModifiedDictionaryEntryLang::Eng);
  EXPECT_EQ(cat.updated_at, support::Instant::from_unix(7));
  ASSERT_EQ(cat.senses.size(), 3u);
  EXPECT_EQ(cat.senses[0].pos, "noun");
  EXPECT_EQ(cat.senses[0].pos_translations.jpn, "名詞");
  EXPECT_EQ(cat.senses[2].pos, "verb");
  EXPECT_EQ(cat.senses[0].definition, "feline mammal");
  ASSERT_EQ(cat.senses[0].examples.size(), 1u);
  EXPECT_EQ(cat.senses[0].examples[0].sentences.at(0).text, "cats purr");
  // The Japanese words glossed "cat", the most frequent first: those whose
  // other glosses say nothing of the sense on the most frequent one, 奴 (with
  // "guy") on the sense whose synset holds "guy".
  const auto& glosses = cat.senses[0].translations.at("jpn").glosses;
  ASSERT_EQ(glosses.size(), 2u);
  EXPECT_EQ(glosses[0].text, "猫");
  EXPECT_EQ(glosses[0].readings, std::vector<std::string>{"ねこ"});
  EXPECT_EQ(glosses[1].text, "ネコ");
  ASSERT_TRUE(cat.senses[1].translations.contains("jpn"));
  EXPECT_EQ(cat.senses[1].translations.at("jpn").glosses.size(), 1u);
  EXPECT_EQ(cat.senses[1].translations.at("jpn").glosses.at(0).text, "奴");
  EXPECT_FALSE(cat.senses[2].translations.contains("jpn"));
  // A synonym shares its synset's translations.
  const auto& true_cat = by_head.at("true cat");
  ASSERT_TRUE(true_cat.senses.at(0).translations.contains("jpn"));
  EXPECT_EQ(true_cat.senses[0].translations.at("jpn").glosses.at(0).text, "猫");

  const auto& go = by_head.at("go");
  EXPECT_EQ(go.senses[0].translations.at("jpn").glosses.at(0).text, "行く");
  // Every reading of the entry, for typed answers.
  EXPECT_EQ(go.senses[0].translations.at("jpn").glosses.at(0).readings, (std::vector<std::string>{"いく", "ゆく"}));
  EXPECT_TRUE(std::any_of(go.inflections.begin(), go.inflections.end(), [](const auto& i) {
    return i.text == "went" && i.form == "past tense" && i.pos == "verb" && i.form_sequence == 10 &&
           i.form_translations.jpn == "過去形" && !i.polarity && !i.tone;
  }));
  // Ranks by tagged-sense counts, then by senses.
  EXPECT_EQ(go.frequency_rank, 1);
  EXPECT_EQ(cat.frequency_rank, 2);
  EXPECT_EQ(by_head.at("dog").frequency_rank, 3);
  EXPECT_EQ(by_head.at("Paris").frequency_rank, 4);
  EXPECT_NE(cat.id, go.id);
  EXPECT_EQ(build_entries(w, invert(jpn, w), support::Instant::from_unix(7)), entries);
}

// Learners' English: the usual Japanese word first with all its readings
// though another entry of its headword is rare, no guessed slang, no plural
// of a name, and the verb's "to" form to find it by.
TEST(WordNet, GlossesAsALearnerLooksThemUp) {
  WordNet w;
  w.lemmas = {{"water", Pos::Noun, {"1"}}, {"tokyo", Pos::Noun, {"2"}}, {"eat", Pos::Verb, {"3"}},
              {"school", Pos::Noun, {"4"}}};
  w.synsets[{Pos::Noun, "1"}] = {{"water", "H2O"}, "binary compound that occurs as a clear liquid", {}};
  w.synsets[{Pos::Noun, "2"}] = {{"Tokyo", "Edo"}, "the capital and largest city of Japan", {}};
  w.synsets[{Pos::Verb, "3"}] = {{"eat"}, "take in solid food", {}};
  w.synsets[{Pos::Noun, "4"}] = {{"school"}, "an educational institution", {}};
  std::vector<edict::JapaneseEntry> jpn = {
      japanese("水", {"すい"}, 9000, {"n"}, {"water (fifth of the five elements)"}),
      japanese("水分", {"すいぶん"}, 300, {"n"}, {"water", "moisture"}),
      japanese("水", {"みず"}, 40, {"n"}, {"water (esp. cool, fresh water)"}),
      japanese("東京", {"とうきょう", "とうけい"}, 100, {"n"}, {"Tokyo"}),
      japanese("トンキン", {"トンキン"}, 50'000, {"n"}, {"Tokyo"}, {"joc", "derog", "sl"}),
      japanese("食べる", {"たべる"}, 60, {"v1", "vt"}, {"to eat"}),
      japanese("上がる", {"あがる"}, 30, {"v5r", "vi"}, {"to eat"}, {"hon"}),
      // Its other words fit no school: not a guess on the most frequent one.
      japanese("派", {"は"}, 20, {"n"}, {"clique", "faction", "school"}),
      japanese("学校", {"がっこう"}, 70, {"n"}, {"school"}),
  };
  auto entries = build_entries(w, invert(jpn, w), support::Instant::from_unix(7));
  std::map<std::string, types::ModifiedDictionaryEntry> by_head;
  for (const auto& e : entries) by_head.emplace(e.headword, e);

  const auto& water = by_head.at("water").senses.at(0).translations.at("jpn").glosses;
  ASSERT_EQ(water.size(), 2u);
  EXPECT_EQ(water[0].text, "水");
  EXPECT_EQ(water[0].readings, (std::vector<std::string>{"みず", "すい"}));
  EXPECT_EQ(water[1].text, "水分");

  const auto& tokyo = by_head.at("Tokyo");
  const auto& names = tokyo.senses.at(0).translations.at("jpn").glosses;
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].text, "東京");
  EXPECT_EQ(names[0].readings, (std::vector<std::string>{"とうきょう", "とうけい"}));
  EXPECT_TRUE(tokyo.inflections.empty());
  EXPECT_FALSE(by_head.at("water").inflections.empty());

  const auto& schools = by_head.at("school").senses.at(0).translations.at("jpn").glosses;
  ASSERT_EQ(schools.size(), 1u);
  EXPECT_EQ(schools[0].text, "学校");

  const auto& eat = by_head.at("eat");
  // The plain word before the honorific one, though that ranks higher.
  const auto& eating = eat.senses.at(0).translations.at("jpn").glosses;
  ASSERT_EQ(eating.size(), 2u);
  EXPECT_EQ(eating[0].text, "食べる");
  EXPECT_EQ(eating[1].text, "上がる");
  auto to_eat = std::find_if(eat.inflections.begin(), eat.inflections.end(),
                             [](const auto& i) { return i.text == "to eat"; });
  ASSERT_NE(to_eat, eat.inflections.end());
  EXPECT_EQ(to_eat->form, "infinitive");
  EXPECT_EQ(to_eat->pos, "verb");
  EXPECT_FALSE(to_eat->form_translations.jpn.has_value());
}

TEST(WordNet, ReadsTheInstalledFiles) {
  if (!std::filesystem::exists(DEFAULT_DIR)) GTEST_SKIP() << "wordnet-base is not installed";
  auto w = read_dir(DEFAULT_DIR);
  ASSERT_TRUE(w) << w.error().full();
  EXPECT_GT(w->lemmas.size(), 150'000u);
  EXPECT_GT(w->synsets.size(), 110'000u);
  EXPECT_EQ(w->exceptions.at({Pos::Noun, "mouse"}), std::vector<std::string>{"mice"});
  EXPECT_GT(w->counts.at("go"), 100);
  EXPECT_FALSE(read_dir("/nonexistent"));
}

}  // namespace
}  // namespace devserver::wordnet
