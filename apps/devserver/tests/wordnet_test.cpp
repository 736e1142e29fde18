#include "devserver/wordnet.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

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
  // a word count so large that twice it wraps around
  EXPECT_FALSE(parse_data_line("01835496 38 v 8000000000000000 travel 0 000 | go"));
  auto spring = parse_data_line(
      "04288272 06 n 01 spring 0 004 @ 03267972 n 0000 ~ 02822399 n 0000 ~ 03066359 n 0000 + 01972298 v 0101 | a "
      "metal elastic device  ");
  ASSERT_TRUE(spring);
  EXPECT_EQ(spring->second.hyponyms, (std::vector<std::string>{"02822399", "03066359"}));
  auto happy = parse_data_line(
      "01148283 00 a 01 happy 0 003 ^ 00362467 a 0000 & 01148764 a 0000 = 13987423 n 0000 | enjoying joy  ");
  ASSERT_TRUE(happy);
  EXPECT_EQ(happy->second.hyponyms, (std::vector<std::string>{"00362467", "01148764"}));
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

TEST(WordNet, DefinitionsNameWhatTheyAreAKindOf) {
  using S = std::set<std::string>;
  const std::pair<std::string_view, S> cases[] = {
      {"the flesh of animals (including fishes and birds) used as food", {"flesh"}},
      {"a young woman", {"woman"}},                            // not what kind of woman
      {"the snail-shaped tube in the inner ear", {"tube"}},
      {"a surface forming part of the outside of an object", {"surface"}},
      {"the value below which 50% of the cases fall", {"value"}},
      {"the 7th letter of the Roman alphabet", {"letter"}},
      {"(Roentgen Equivalent Man) the dosage of ionizing radiation", {"dosage"}},
      {"cattle that are reared for their meat", {"cattle"}},
      {"someone new to a field or activity", {}},              // a person, said in no word of its own
      {"someone who transfers or is transferred", {}},
      {"", {}},
  };
  for (const auto& [definition, genus] : cases) EXPECT_EQ(definition_genus(definition), genus) << definition;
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

// The entry with one more sense.
edict::JapaneseEntry and_sense(edict::JapaneseEntry j, std::vector<std::string> codes, std::vector<std::string> glosses,
                               std::vector<std::string> misc = {}) {
  types::DictionarySense sense;
  types::DictionaryTranslationsValue english;
  for (auto& g : glosses) english.glosses.push_back({{}, {}, std::move(g)});
  sense.translations.emplace("eng", std::move(english));
  j.entry.senses.push_back(std::move(sense));
  j.sense_codes.push_back(std::move(codes));
  j.sense_misc.push_back(std::move(misc));
  return j;
}

// A common entry of one sense.
edict::JapaneseEntry japanese(std::string headword, std::vector<std::string> readings, int32_t rank,
                              std::vector<std::string> codes, std::vector<std::string> glosses,
                              std::vector<std::string> misc = {}) {
  edict::JapaneseEntry j;
  j.entry.headword = std::move(headword);
  j.entry.frequency_rank = rank;
  j.common = true;
  for (auto& r : readings) {
    types::DictionaryPronunciation p;
    p.reading = std::move(r);
    j.entry.pronunciations.push_back(p);
  }
  return and_sense(std::move(j), std::move(codes), std::move(glosses), std::move(misc));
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

// What a learner of Japanese meets: cat's verb sense, which no Japanese word
// translates, and dog and Paris, which none does, are gone; the ranks and
// ids of what stays are the built ones.
TEST(WordNet, KeepsOnlyTranslatedSensesAndEntries) {
  auto w = small();
  std::vector<edict::JapaneseEntry> jpn = {japanese("猫", {"ねこ"}, 10, {"n"}, {"cat", "shamisen"}),
                                           japanese("奴", {"やつ"}, 20, {"n"}, {"cat (slang)", "guy"}),
                                           japanese("行く", {"いく"}, 5, {"v5k-s", "vi"}, {"to go"})};
  const auto built = build_entries(w, invert(jpn, w), support::Instant::from_unix(7));
  auto kept = built;
  keep_translated(kept);
  std::vector<std::string> heads;
  for (const auto& e : kept) heads.push_back(e.headword);
  EXPECT_EQ(heads, (std::vector<std::string>{"cat", "go", "true cat"}));
  const auto& cat = kept.front();
  const auto& built_cat = *std::find_if(built.begin(), built.end(), [](const auto& e) { return e.headword == "cat"; });
  ASSERT_EQ(cat.senses.size(), 2u);
  EXPECT_EQ(cat.senses[0].id, built_cat.senses[0].id);
  EXPECT_EQ(cat.senses[1].id, built_cat.senses[1].id);
  EXPECT_EQ(cat.frequency_rank, built_cat.frequency_rank);
  EXPECT_EQ(cat.inflections, built_cat.inflections);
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

edict::JapaneseEntry lifted_by(edict::JapaneseEntry j, std::string compound) {
  j.lifted_by = std::move(compound);
  return j;
}

edict::JapaneseEntry uncommon(edict::JapaneseEntry j) {
  j.common = false;
  return j;
}

// The Japanese words on a noun synset, none where it has none.
std::vector<std::string> nouns_on(const Inverted& inverted, const std::string& offset) {
  std::vector<std::string> out;
  if (auto it = inverted.find({Pos::Noun, offset}); it != inverted.end()) {
    for (const auto& g : it->second) out.push_back(g.text);
  }
  return out;
}

std::vector<std::string> japanese_of(const types::DictionarySense& sense) {
  std::vector<std::string> out;
  if (auto j = sense.translations.find("jpn"); j != sense.translations.end()) {
    for (const auto& g : j->second.glosses) out.push_back(g.text);
  }
  return out;
}

// A Japanese word stands on the senses its other glosses fit, by the
// synset's own words before its definition and kinds; the first gloss of a
// common word's first sense reaches the lemma's main meaning only when that
// meaning is described like one that fits (本: the book one reads and the
// bound volume), or when nothing fits at all (水). Examples stay with their
// synset's words.
TEST(WordNet, JapaneseWordsStandOnTheSensesTheyMean) {
  WordNet w;
  w.lemmas = {{"spring", Pos::Noun, {"s1", "s2", "s3"}}, {"book", Pos::Noun, {"b1", "b2", "b3"}},
              {"sun", Pos::Noun, {"u1"}},  {"small", Pos::Noun, {"m1"}},
              {"small", Pos::Adjective, {"m2"}}, {"cold", Pos::Noun, {"c1", "c2"}},
              {"letter", Pos::Noun, {"l1", "l2"}}, {"sake", Pos::Noun, {"k1", "k2"}},
              {"water", Pos::Noun, {"w1", "w2"}}, {"coil spring", Pos::Noun, {"s4"}},
              {"body of water", Pos::Noun, {"w2"}}, {"listen", Pos::Verb, {"v1", "v2"}}, {"wax", Pos::Verb, {"v3", "v4"}},
              {"sad", Pos::Adjective, {"a1", "a2"}}, {"silence", Pos::Noun, {"n1", "n2"}},
              {"learn", Pos::Verb, {"e1", "e2"}}, {"bachelor", Pos::Noun, {"h1", "h2"}},
              {"forget", Pos::Verb, {"f1", "f2"}}, {"even", Pos::Noun, {"d1"}}, {"follow", Pos::Verb, {"o1", "o2"}}};
  w.synsets[{Pos::Verb, "o1"}] = {{"follow"}, "to travel behind, go after, come after", {}};
  w.synsets[{Pos::Verb, "o2"}] = {{"follow", "pursue"}, "follow in or as if in pursuit", {}};
  w.synsets[{Pos::Verb, "f1"}] = {{"forget", "bury"}, "dismiss from the mind; stop remembering", {}};
  w.synsets[{Pos::Verb, "f2"}] = {{"forget", "leave"}, "leave behind unintentionally", {}};
  w.synsets[{Pos::Noun, "d1"}] = {{"evening", "eve", "even"}, "the latter part of the day", {}};
  w.synsets[{Pos::Verb, "e1"}] = {{"learn", "acquire"}, "gain knowledge or skills", {}, {"e3"}};
  w.synsets[{Pos::Verb, "e2"}] = {{"learn", "study", "take"}, "be a student of a certain subject", {}};
  w.synsets[{Pos::Verb, "e3"}] = {{"study", "hit the books"}, "learn by reading books", {}};
  w.synsets[{Pos::Noun, "h1"}] = {{"bachelor", "unmarried man"}, "a man who has never been married", {}};
  w.synsets[{Pos::Noun, "h2"}] = {{"Bachelor's degree", "baccalaureate"}, "an academic degree", {}};
  w.synsets[{Pos::Noun, "n1"}] = {{"silence"}, "the state of being silent (as when no one is speaking)", {}};
  w.synsets[{Pos::Noun, "n2"}] = {{"silence", "quiet"}, "the absence of sound", {}};
  w.synsets[{Pos::Adjective, "a1"}] = {{"sad"}, "experiencing or showing sorrow or unhappiness", {}};
  w.synsets[{Pos::Adjective, "a2"}] = {{"sad"}, "of things that make you feel unhappy", {"sad news"}};
  w.synsets[{Pos::Noun, "s1"}] = {{"spring", "springtime"}, "the season of growth", {}};
  w.synsets[{Pos::Noun, "s2"}] = {{"spring"}, "a metal elastic device that returns to its shape", {}, {"s4"}};
  w.synsets[{Pos::Noun, "s3"}] = {{"spring", "fountain", "natural spring"}, "a natural flow of ground water", {}};
  w.synsets[{Pos::Noun, "s4"}] = {{"coil spring", "volute spring"}, "a spring that is wound like a spiral", {}};
  w.synsets[{Pos::Noun, "b1"}] = {{"book"}, "a written work or composition that has been published (printed on pages bound together)", {}};
  w.synsets[{Pos::Noun, "b2"}] = {{"book", "volume"}, "physical objects consisting of a number of pages bound together", {}};
  w.synsets[{Pos::Noun, "b3"}] = {{"script", "book", "playscript"}, "a written version of a play", {}};
  w.synsets[{Pos::Noun, "u1"}] = {{"sun", "Sun"}, "the star that is the source of light and heat for the planets", {}};
  w.synsets[{Pos::Noun, "m1"}] = {{"small"}, "the slender part of the back", {}};
  w.synsets[{Pos::Adjective, "m2"}] = {{"small", "little"}, "limited or below average in number or size", {}};
  w.synsets[{Pos::Noun, "c1"}] = {{"common cold", "cold"}, "a mild viral infection involving the nose", {}};
  w.synsets[{Pos::Noun, "c2"}] = {{"coldness", "cold", "chill"}, "the sensation produced by low temperatures", {}};
  w.synsets[{Pos::Noun, "l1"}] = {{"letter", "missive"}, "a written message addressed to a person", {}};
  w.synsets[{Pos::Noun, "l2"}] = {{"letter", "letter of the alphabet", "alphabetic character"},
                                  "the conventional characters of the alphabet used to represent speech", {}};
  w.synsets[{Pos::Noun, "k1"}] = {{"sake", "interest"}, "a reason for wanting something done", {"for your sake"}};
  w.synsets[{Pos::Noun, "k2"}] = {{"sake", "saki", "rice beer"}, "Japanese alcoholic beverage made from fermented rice",
                                  {"sake is usually served hot"}};
  w.synsets[{Pos::Noun, "w1"}] = {{"water", "H2O"}, "binary compound that occurs as a clear liquid", {}};
  w.synsets[{Pos::Noun, "w2"}] = {{"body of water", "water"}, "the part of the earth's surface covered with water",
                                  {"they invaded our territorial waters"}};
  w.synsets[{Pos::Verb, "v1"}] = {{"listen"}, "hear with intention", {}};
  w.synsets[{Pos::Verb, "v2"}] = {{"listen", "hear", "take heed"}, "listen and pay attention", {}};
  w.synsets[{Pos::Verb, "v3"}] = {{"wax"}, "cover with wax", {}};
  w.synsets[{Pos::Verb, "v4"}] = {{"wax", "mount"}, "go up or advance", {}};
  w.counts = {{"small", 50}};
  w.pos_counts = {{{Pos::Adjective, "small"}, 50}};
  std::vector<edict::JapaneseEntry> jpn = {
      japanese("泉", {"いずみ"}, 3000, {"n"}, {"spring", "fountain"}),
      japanese("発条", {"ばね"}, 9000, {"n"}, {"spring (e.g. coil, leaf)", "mainspring", "power spring"}, {"uk"}),
      japanese("湧水", {"ゆうすい"}, 8000, {"n"}, {"spring", "welling of water"}),
      japanese("春", {"はる"}, 500, {"n-adv", "n-t"}, {"spring", "springtime"}),
      japanese("本", {"ほん"}, 100, {"n"}, {"book", "volume", "script"}),
      uncommon(japanese("寸", {"すん"}, 40'000, {"n"}, {"sun (approx. 3.03 cm)"})),
      japanese("太陽", {"たいよう"}, 900, {"n"}, {"sun", "solar"}),
      japanese("小", {"こ"}, 700, {"pref"}, {"small", "little", "slight"}),
      japanese("小さい", {"ちいさい"}, 200, {"adj-i"}, {"small", "little", "tiny"}),
      japanese("冷気", {"れいき"}, 7000, {"n"}, {"cold", "chill", "cold weather"}),
      japanese("風邪", {"かぜ"}, 2000, {"n"}, {"cold", "common cold"}),
      // coldness is the quality, though its adjective is the word itself
      japanese("寒気", {"かんき"}, 1500, {"n"}, {"cold", "coldness", "cold air"}),
      japanese("字", {"じ"}, 600, {"n"}, {"character (esp. kanji)", "letter", "written text"}),
      japanese("文字", {"もじ"}, 800, {"n"}, {"letter (of alphabet)", "character"}),
      japanese("手紙", {"てがみ"}, 1000, {"n"}, {"letter", "missive", "note", "mail"}),
      japanese("日本酒", {"にほんしゅ"}, 4000, {"n"}, {"sake", "Japanese rice wine"}),
      japanese("水", {"みず"}, 40, {"n"}, {"water (esp. cool, fresh water)"}),
      // archaic and obscure words translate no English word
      japanese("積水", {"せきすい"}, 90'000, {"n"}, {"body of water"}, {"arch"}),
      japanese("般若湯", {"はんにゃとう"}, 90'000, {"n"}, {"sake"}, {"obsc"}),
      // an example of what a verb is done to tells no other meaning; one of its subject does
      and_sense(japanese("聞く", {"きく"}, 955, {"v5k", "vt"}, {"to hear"}), {"v5k", "vt"}, {"to listen (e.g. to music)"}),
      // the first gloss that names a lemma names the main meaning, where the sense describes it
      japanese("習う", {"ならう"}, 2050, {"v5u", "vt"},
               {"to take lessons in", "to be taught", "to learn (from a teacher)", "to study (under a teacher)"}),
      japanese("学士", {"がくし"}, 8000, {"n"}, {"university graduate", "bachelor"}),
      // the main meaning, described by the sense, though "quiet" names the other
      japanese("沈黙", {"ちんもく"}, 3000, {"n", "vs"}, {"silence", "being silent", "quiet"}),
      // sorrowful and unhappy say the sorrow and unhappiness of the first
      japanese("悲しい", {"かなしい"}, 10590, {"adj-i"}, {"sad", "miserable", "unhappy", "sorrowful"}),
      and_sense(japanese("満ちる", {"みちる"}, 5000, {"v1", "vi"}, {"to be full"}), {"v1", "vi"}, {"to wax (e.g. moon)"}),
      // named twice, the main meaning is what the sense is about, though "leave" fits the other
      japanese("忘れる", {"わすれる"}, 4398, {"v1", "vt"}, {"to forget", "to leave carelessly", "to forget (an article)"}),
      // named twice, but with notes that say which following it is
      japanese("辿る", {"たどる"}, 7000, {"v5r", "vt"}, {"to follow (road)", "to pursue (course)", "to follow (hyperlink)"}),
      // a particle's "even" is no evening
      japanese("さえ", {"さえ"}, 5805, {"prt"}, {"even"}),
  };
  auto entries = build_entries(w, invert(jpn, w), support::Instant::from_unix(7));
  std::map<std::string, types::ModifiedDictionaryEntry> by_head;
  for (const auto& e : entries) by_head.emplace(e.headword, e);
  using V = std::vector<std::string>;
  struct Case {
    std::string word;
    size_t sense;
    V japanese;
  };
  const Case cases[] = {
      {"spring", 0, {"春"}},              // the season: no spring of water, no coil
      {"spring", 1, {"発条"}},            // the coil spring, by the device's kinds
      {"spring", 2, {"泉", "湧水"}},      // the spring of water, by "fountain" and "water"
      {"book", 0, {"本"}},                // the main meaning, described as the volume is
      {"book", 1, {"本"}},
      {"book", 2, {"本"}},
      {"sun", 0, {"太陽"}},               // 寸 is a measure, and no common word
      {"small", 0, {"小さい"}},           // the adjective leads; the prefix 小 translates nothing
      {"small", 1, {}},                   // the small of the back
      {"cold", 0, {"風邪"}},              // the infection
      {"cold", 1, {"寒気", "冷気"}},              // the chill
      {"letter", 0, {"手紙"}},            // the written message: not 字 for its "written text"
      {"letter", 1, {"文字", "字"}},       // 文字 names the letter first, 字 second
      {"sake", 0, {}},                    // "for your sake"
      {"sake", 1, {"日本酒"}},
      {"water", 0, {"水"}},               // nothing fits, a common word's first gloss
      {"water", 1, {}},                   // "they invaded our territorial waters": not under 積水
      {"listen", 0, {"聞く"}},            // "(e.g. to music)" names what one listens to
      {"listen", 1, {}},
      {"wax", 0, {}},                     // the moon waxes: no word for waxing a floor
      {"wax", 1, {}},
      {"sad", 0, {"悲しい"}},
      {"sad", 1, {"悲しい"}},
      {"silence", 0, {"沈黙"}},
      {"silence", 1, {"沈黙"}},
      {"learn", 0, {"習う"}},             // studying is a kind of it
      {"learn", 1, {"習う"}},
      {"bachelor", 0, {}},                // no unmarried man for want of a fitting sense
      {"bachelor", 1, {}},
      {"forget", 0, {"忘れる"}},
      {"forget", 1, {"忘れる"}},
      {"even", 0, {}},
      {"follow", 0, {}},
      {"follow", 1, {"辿る"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} sense {}", c.word, c.sense));
    ASSERT_TRUE(by_head.contains(c.word));
    ASSERT_LT(c.sense, by_head.at(c.word).senses.size());
    EXPECT_EQ(japanese_of(by_head.at(c.word).senses[c.sense]), c.japanese);
  }
  const auto& sake = by_head.at("sake").senses;
  EXPECT_EQ(sake[0].examples.at(0).sentences.at(0).text, "for your sake");
  EXPECT_EQ(sake[1].examples.at(0).sentences.at(0).text, "sake is usually served hot");
  EXPECT_EQ(by_head.at("water").senses.at(1).examples.at(0).sentences.at(0).text, "they invaded our territorial waters");
}

// A gloss in lower case names, for want of a fitting synset, none that
// writes its word only as an abbreviation or an element's symbol: です's "be"
// is no beryllium, 誰's "who" no health organisation. Written so, or with
// words that fit, the gloss names it; a name written with a capital is no
// abbreviation (神, "god": God).
// Station's facility gets 駅, named only as "railway station", a kind of
// terminal, a kind of station, for want of a common word of its own; the
// best placed kind only, and not where a common word says it. Send's main
// meaning gets 送る, whose "to transmit" fits another synset by its words,
// as the synset its "transmitted" describes is described like the main one;
// and its "to dispatch/to despatch" do not put it after 回す's third sense.
TEST(WordNet, TheKindsPlainNameAndTheVerbsMainMeaning) {
  WordNet w;
  w.lemmas = {{"station", Pos::Noun, {"s1"}},         {"terminal", Pos::Noun, {"t1"}},
              {"railway station", Pos::Noun, {"r1"}}, {"police station", Pos::Noun, {"p1"}},
              {"house", Pos::Noun, {"h1"}},           {"farm house", Pos::Noun, {"f1"}},
              {"send", Pos::Verb, {"v1", "v2", "v8"}}, {"turn", Pos::Verb, {"v9"}}};
  w.synsets[{Pos::Noun, "s1"}] = {{"station"}, "a facility equipped with special equipment", {}, {"t1", "p1"}};
  w.synsets[{Pos::Noun, "t1"}] = {{"terminal", "depot"}, "station where transport begins or ends", {}, {"r1"}};
  w.synsets[{Pos::Noun, "r1"}] = {{"railway station", "train station"}, "terminal where trains load", {}};
  w.synsets[{Pos::Noun, "p1"}] = {{"police station"}, "a station of the police", {}};
  w.synsets[{Pos::Noun, "h1"}] = {{"house"}, "a dwelling", {}, {"f1"}};
  w.synsets[{Pos::Noun, "f1"}] = {{"farm house"}, "a house on a farm", {}};
  w.synsets[{Pos::Verb, "v1"}] = {{"send", "direct"}, "cause to go somewhere", {}};
  w.synsets[{Pos::Verb, "v2"}] = {{"send", "send out"}, "to cause or order to be taken, or transmitted elsewhere", {}};
  w.synsets[{Pos::Verb, "v8"}] = {{"air", "send", "transmit"}, "broadcast over the airwaves", {}};
  w.synsets[{Pos::Verb, "v9"}] = {{"turn"}, "change orientation", {}};
  auto mawasu = and_sense(and_sense(japanese("回す", {"まわす"}, 154, {"v5s", "vt"}, {"to turn"}), {"v5s", "vt"},
                                    {"to pass around"}),
                          {"v5s", "vt"},
                          {"to move (someone or something to where its needed)", "to send", "to bring", "to transfer",
                           "to forward", "to direct", "to submit"});
  std::vector<edict::JapaneseEntry> jpn = {
      japanese("駅", {"えき"}, 3824, {"n"}, {"railway station", "train station"}),
      japanese("警察署", {"けいさつしょ"}, 5000, {"n"}, {"police station"}),
      japanese("ステーション", {"ステーション"}, 6000, {"n"}, {"station"}),
      japanese("農家", {"のうか"}, 900, {"n"}, {"farm house"}),
      japanese("家", {"いえ"}, 100, {"n"}, {"house"}),
      japanese("送る", {"おくる"}, 982, {"v5r", "vt"}, {"to send (a thing)", "to dispatch", "to despatch", "to transmit"}),
      mawasu,
  };
  const auto inverted = invert(jpn, w);
  EXPECT_EQ(nouns_on(inverted, "s1"), (std::vector<std::string>{"駅", "ステーション"}));
  // ... and names station there, as ステーション does, so the entry leads with it too.
  for (const auto& e : build_entries(w, inverted, support::Instant::from_unix(7))) {
    if (e.headword == "station") {
      EXPECT_EQ(japanese_of(e.senses.at(0)), (std::vector<std::string>{"駅", "ステーション"}));
    }
  }
  EXPECT_EQ(nouns_on(inverted, "h1"), (std::vector<std::string>{"家"}));
  ASSERT_TRUE(inverted.contains({Pos::Verb, "v1"}));
  const auto& sending = inverted.at({Pos::Verb, "v1"});
  ASSERT_FALSE(sending.empty());
  EXPECT_EQ(sending.front().text, "送る");
}

TEST(WordNet, AbbreviationsAreNamedAsWritten) {
  WordNet w;
  w.lemmas = {{"be", Pos::Noun, {"1"}}, {"beryllium", Pos::Noun, {"1"}}, {"who", Pos::Noun, {"2"}},
              {"rem", Pos::Noun, {"3"}}, {"god", Pos::Noun, {"4", "5"}}, {"10", Pos::Noun, {"6"}}};
  w.synsets[{Pos::Noun, "1"}] = {{"beryllium", "Be", "atomic number 4"}, "a light strong brittle metallic element", {}};
  w.synsets[{Pos::Noun, "2"}] = {{"World Health Organization", "WHO"}, "a United Nations agency", {}};
  w.synsets[{Pos::Noun, "3"}] = {{"REM"}, "(Roentgen Equivalent Man) the dosage of ionizing radiation", {}};
  w.synsets[{Pos::Noun, "4"}] = {{"God", "Supreme Being"}, "the perfect and omnipotent originator of the universe", {}};
  w.synsets[{Pos::Noun, "5"}] = {{"deity", "divinity", "god"}, "any supernatural being worshipped", {}};
  w.synsets[{Pos::Noun, "6"}] = {{"ten", "10", "X"}, "the cardinal number that is the sum of nine and one", {}};
  std::vector<edict::JapaneseEntry> jpn = {
      japanese("です", {"です"}, 100, {"exp"}, {"be", "is"}, {"pol"}),
      japanese("ベリリウム", {"ベリリウム"}, 40'000, {"n"}, {"beryllium (Be)"}),
      japanese("誰", {"だれ"}, 300, {"pn"}, {"who"}),
      japanese("世界保健機関", {"せかいほけんきかん"}, 20'000, {"n"}, {"World Health Organization", "WHO"}),
      japanese("ｒｅｍ", {"レム"}, 90'000, {"n"}, {"rem (unit of radiation dose)"}),
      japanese("神", {"かみ"}, 800, {"n"}, {"god"}),
      // figures are no capitals
      japanese("十", {"じゅう"}, 200, {"num"}, {"10"}),
  };
  const auto inverted = invert(jpn, w);
  auto words = [&](const std::string& offset) { return nouns_on(inverted, offset); };
  using V = std::vector<std::string>;
  EXPECT_EQ(words("1"), V{"ベリリウム"});
  EXPECT_EQ(words("2"), V{"世界保健機関"});
  EXPECT_EQ(words("3"), V{"ｒｅｍ"});
  EXPECT_EQ(words("4"), V{"神"});
  EXPECT_EQ(words("6"), V{"十"});
}

// What tells a sense's main meaning: not a word that only tells how often
// (usually), not a name deep in the sense, and a later headline goes to the
// main meaning only where the sense describes it, not where its synset is
// merely described like the one that fits.
TEST(WordNet, WhatTellsTheMainMeaning) {
  WordNet w;
  w.lemmas = {{"ball", Pos::Noun, {"1", "2"}}, {"force", Pos::Noun, {"3", "4"}}, {"degree", Pos::Noun, {"5", "6"}}};
  w.synsets[{Pos::Noun, "1"}] = {{"ball"}, "a round object used in games", {}};
  w.synsets[{Pos::Noun, "2"}] = {{"ball", "formal dance"}, "a lavish dance (usually held in the evening)", {}};
  w.synsets[{Pos::Noun, "3"}] = {{"force"}, "a powerful effect or influence", {}};
  w.synsets[{Pos::Noun, "4"}] = {{"military force", "force"}, "a unit of some military service", {}};
  w.synsets[{Pos::Noun, "5"}] = {{"degree", "level"}, "a position on a scale of quality", {}};
  w.synsets[{Pos::Noun, "6"}] = {{"academic degree", "degree"}, "an academic award for the quality of study", {}};
  std::vector<edict::JapaneseEntry> jpn = {
      japanese("玉", {"たま"}, 500, {"n"}, {"ball", "sphere (usually small)"}),
      japanese("武力", {"ぶりょく"}, 3000, {"n"}, {"armed might", "military power", "the sword", "force"}),
      japanese("修士", {"しゅうし"}, 6000, {"n"}, {"master's degree holder", "degree (academic)"}),
  };
  auto inverted = invert(jpn, w);
  auto words = [&](const std::string& offset) { return nouns_on(inverted, offset); };
  using V = std::vector<std::string>;
  const std::pair<std::string, V> cases[] = {
      {"1", {"玉"}}, {"2", {}},       // "usually" fits the dance's "usually held"
      {"3", {}},     {"4", {"武力"}},  // "force" is 武力's fourth gloss
      {"5", {}},     {"6", {"修士"}},  // the scale is described like the award, not by the sense
  };
  for (const auto& [offset, want] : cases) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(words(offset), want);
  }
}

// Within a sense the common native word comes before a katakana loanword or
// a word usually written in kana unless that is clearly more frequent; an
// uncommon native word does not hold the loanword back (コンピュータ, 電算);
// a word's later senses count less the later they come, and one put on a
// synset for want of a fitting one follows a common word that fits.
TEST(WordNet, TheUsualWordBeforeTheLoanword) {
  WordNet w;
  w.lemmas = {{"computer", Pos::Noun, {"7"}}, {"hat", Pos::Noun, {"1"}}, {"lid", Pos::Noun, {"1l", "1"}}, {"summer", Pos::Noun, {"2"}},
              {"happy", Pos::Adjective, {"3", "3b"}},
              {"bread", Pos::Noun, {"4"}}, {"meat", Pos::Noun, {"5"}}, {"movie", Pos::Noun, {"6"}},
              {"water", Pos::Noun, {"8"}}, {"friend", Pos::Noun, {"9"}}, {"beautiful", Pos::Adjective, {"10"}},
              {"name", Pos::Noun, {"11"}}, {"door", Pos::Noun, {"12"}}, {"remember", Pos::Verb, {"13"}},
              {"room", Pos::Noun, {"14"}},
              {"expect", Pos::Verb, {"15"}}, {"novice", Pos::Noun, {"16"}}, {"corpse", Pos::Noun, {"17"}},
              {"friction", Pos::Noun, {"18"}}, {"passion", Pos::Noun, {"19"}}};
  w.synsets[{Pos::Noun, "16"}] = {{"novice", "beginner"}, "someone new to a field or activity", {}};
  w.synsets[{Pos::Noun, "17"}] = {{"cadaver", "corpse"}, "the dead body of a human being", {}};
  w.synsets[{Pos::Noun, "18"}] = {{"friction", "rubbing"}, "the resistance encountered when one body is moved", {}};
  w.synsets[{Pos::Noun, "19"}] = {{"Passion", "Passion of Christ"}, "the suffering of Jesus at the Crucifixion", {}};
  w.synsets[{Pos::Verb, "15"}] = {{"expect", "anticipate"}, "regard something as probable or likely", {}};
  w.synsets[{Pos::Noun, "14"}] = {{"room"}, "an area within a building enclosed by walls and floor and ceiling", {}, {"14c"}};
  w.synsets[{Pos::Noun, "14c"}] = {{"chamber"}, "a room where a person sleeps", {}};
  w.synsets[{Pos::Verb, "13"}] = {{"remember", "recall", "recollect"}, "recall knowledge from memory", {}};
  w.synsets[{Pos::Noun, "12"}] = {{"door"}, "a swinging or sliding barrier", {}};
  w.synsets[{Pos::Noun, "11"}] = {{"name"}, "a language unit by which a person or thing is known", {}};
  w.synsets[{Pos::Adjective, "10"}] = {{"beautiful"}, "delighting the senses", {}, {"10l", "10p"}};
  w.synsets[{Pos::Adjective, "10l"}] = {{"lovely"}, "appealing to the emotions as well as the eye", {}};
  w.synsets[{Pos::Adjective, "10p"}] = {{"pretty"}, "pleasing by delicacy or grace", {}};
  w.synsets[{Pos::Noun, "8"}] = {{"water", "H2O"}, "binary compound that occurs as a clear liquid", {}};
  w.synsets[{Pos::Noun, "9"}] = {{"friend"}, "a person you know well and regard with affection", {}};
  w.synsets[{Pos::Noun, "5"}] = {{"meat"}, "the flesh of animals used as food", {}};
  w.synsets[{Pos::Noun, "6"}] = {{"movie", "film", "picture"}, "a form of entertainment that enacts a story", {}};
  w.synsets[{Pos::Noun, "1"}] = {{"hat", "chapeau", "lid"}, "headdress that protects the head", {}, {"1d"}};
  w.synsets[{Pos::Noun, "1d"}] = {{"dunce cap", "fool's cap"}, "a cone-shaped paper hat", {}};
  w.synsets[{Pos::Noun, "1l"}] = {{"lid"}, "a movable top or cover", {}};
  w.synsets[{Pos::Noun, "2"}] = {{"summer", "summertime"}, "the warmest season of the year", {}};
  // 嬉しい's "glad" fits the second synset; the first has glad among its satellites.
  w.synsets[{Pos::Adjective, "3"}] = {{"happy"}, "enjoying or showing or marked by joy or pleasure", {}, {"3c"}};
  w.synsets[{Pos::Adjective, "3b"}] = {{"glad", "happy"}, "eagerly disposed to act or to be of service", {}};
  w.synsets[{Pos::Adjective, "3c"}] = {{"glad"}, "showing or causing joy and pleasure", {}};
  w.synsets[{Pos::Noun, "4"}] = {{"bread", "breadstuff"}, "food made from dough of flour", {}};
  w.synsets[{Pos::Noun, "7"}] = {{"computer", "computing machine"}, "a machine for performing calculations", {}};
  auto seventh_sense = japanese("思う", {"おもう"}, 401, {"v5u", "vt"}, {"to think", "to consider"});
  for (const char* gloss : {"to plan (to do)", "to judge", "to imagine", "to expect", "to feel"}) {
    seventh_sense = and_sense(std::move(seventh_sense), {"v5u", "vt"}, {gloss});
  }
  seventh_sense = and_sense(std::move(seventh_sense), {"v5u", "vt"}, {"to recall", "to remember"});
  std::vector<edict::JapaneseEntry> jpn = {
      japanese("コンピュータ", {"コンピュータ"}, 6246, {"n"}, {"computer"}),
      uncommon(japanese("電算", {"でんさん"}, 32267, {"n"}, {"computer"})),
      japanese("ハット", {"ハット"}, 2000, {"n"}, {"hat"}),
      japanese("帽子", {"ぼうし"}, 3000, {"n"}, {"hat", "cap"}),
      // "cap" is the kind of thing a dunce cap is, not a word that tells a hat
      japanese("蓋", {"ふた"}, 1000, {"n"}, {"cover", "lid", "cap"}),
      japanese("サマー", {"サマー"}, 300, {"n"}, {"summer"}),
      japanese("夏", {"なつ"}, 400, {"n-adv", "n-t"}, {"summer"}),
      japanese("目出度い", {"めでたい"}, 800, {"adj-i"}, {"happy", "auspicious"}, {"uk"}),
      japanese("嬉しい", {"うれしい"}, 900, {"adj-i"}, {"happy", "glad"}),
      japanese("パン", {"パン"}, 200, {"n"}, {"bread"}),
      japanese("麺麭", {"パン"}, 30'000, {"n"}, {"bread"}, {"uk"}),
      // the native word says it in its second sense, the loanword in its only one
      japanese("ミート", {"ミート"}, 2600, {"n"}, {"meat"}),
      and_sense(japanese("肉", {"にく"}, 6500, {"n"}, {"flesh"}), {"n"}, {"meat"}),
      // ... and narrows its first: meat is the flesh of animals, so as used as 食肉 is
      japanese("食肉", {"しょくにく"}, 6700, {"n"}, {"meat (for consumption)"}),
      // ... but a novice is someone new, no kind of new rice
      and_sense(japanese("新米", {"しんまい"}, 2000, {"n"}, {"new rice"}), {"n"}, {"novice", "beginner"}),
      japanese("初心者", {"しょしんしゃ"}, 3500, {"n"}, {"beginner", "novice"}),
      // ... nor a sense further on (体's fifth), nor a gloss after the first (抵抗's friction)
      and_sense(and_sense(and_sense(and_sense(japanese("体", {"からだ"}, 300, {"n"}, {"body"}), {"n"}, {"torso"}), {"n"},
                                    {"build"}),
                          {"n"}, {"health"}),
                {"n"}, {"corpse", "dead body"}),
      japanese("死体", {"したい"}, 1000, {"n"}, {"corpse", "dead body"}),
      and_sense(japanese("抵抗", {"ていこう"}, 1000, {"n"}, {"resistance", "opposition"}), {"n"},
                {"resistance (electrical, air, etc.)", "drag", "friction"}),
      japanese("摩擦", {"まさつ"}, 1900, {"n"}, {"friction", "rubbing"}),
      // a plural names what its singular does
      and_sense(japanese("受難", {"じゅなん"}, 5000, {"n"}, {"sufferings"}), {"n"}, {"Passion (of Christ)"}),
      japanese("キリスト受難", {"キリストじゅなん"}, 7000, {"n"}, {"Passion"}),
      // a noun that takes の is a noun
      japanese("フィルム", {"フィルム"}, 3500, {"n"}, {"film", "movie"}),
      japanese("映画", {"えいが"}, 1200, {"n", "adj-no"}, {"movie", "film"}),
      // a better rank earned by a sense that says many things
      japanese("水分", {"すいぶん"}, 3635, {"n"}, {"water", "moisture", "humidity", "juice", "sap", "fluid", "liquid"}),
      japanese("水", {"みず"}, 4441, {"n"}, {"water"}),
      japanese("友", {"とも"}, 4500, {"n"}, {"friend", "companion", "comrade", "pal"}),
      japanese("友達", {"ともだち"}, 4501, {"n"}, {"friend", "companion"}),
      // other words for the same thing make no sense broad
      japanese("シャン", {"シャン"}, 2823, {"adj-na", "n"}, {"beautiful (ger:)"}),
      japanese("美しい", {"うつくしい"}, 9399, {"adj-i"}, {"beautiful", "pretty", "lovely", "sweet", "pure (heart, friendship, etc.)"}),
      // ranked just above the compound that holds it, for want of a better rank
      lifted_by(japanese("名", {"な"}, 631, {"n"}, {"name"}), "名前"),
      japanese("名前", {"なまえ"}, 632, {"n"}, {"name"}),
      // but a common word has its place from being common
      lifted_by(japanese("戸", {"と"}, 4059, {"n"}, {"door"}), "戸口"),
      uncommon(japanese("戸口", {"とぐち"}, 10825, {"n"}, {"door"})),
      // a later sense put on a synset for want of a fitting one gives way to a word that fits
      and_sense(and_sense(japanese("間", {"ま"}, 359, {"n"}, {"time", "pause"}), {"n"}, {"space"}), {"n"}, {"room"}),
      japanese("部屋", {"へや"}, 1737, {"n"}, {"room", "chamber"}),
      uncommon(japanese("房室", {"ぼうしつ"}, 62775, {"n"}, {"room", "chamber"})),
      // one headword through two entries: the sense that places it best counts
      and_sense(and_sense(japanese("期す", {"きす"}, 100, {"v5s"}, {"to fix"}), {"v5s"}, {"to resolve"}), {"v5s"},
                {"to expect", "to anticipate"}),
      and_sense(japanese("期す", {"ごす"}, 130, {"v5s"}, {"to fix"}), {"v5s"}, {"to expect", "to anticipate"}),
      japanese("見込む", {"みこむ"}, 280, {"v5m"}, {"to expect", "to anticipate"}),
      // a word's seventh sense shares few of its uses
      seventh_sense,
      japanese("思い出す", {"おもいだす"}, 2761, {"v5s", "vt"}, {"to recall", "to remember", "to recollect"}),
  };
  auto inverted = invert(jpn, w);
  auto words = [&](Pos pos, const std::string& offset) {
    std::vector<std::string> out;
    for (const auto& g : inverted.at({pos, offset})) out.push_back(g.text);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(words(Pos::Noun, "1"), (V{"帽子", "ハット"}));
  EXPECT_EQ(words(Pos::Noun, "2"), (V{"夏", "サマー"}));
  EXPECT_EQ(words(Pos::Adjective, "3"), (V{"嬉しい", "目出度い"}));
  EXPECT_EQ(words(Pos::Noun, "4"), (V{"パン", "麺麭"}));  // the loanword far more used
  EXPECT_EQ(words(Pos::Noun, "5"), (V{"肉", "食肉", "ミート"}));
  EXPECT_EQ(words(Pos::Noun, "6"), (V{"映画", "フィルム"}));
  EXPECT_EQ(words(Pos::Noun, "7"), (V{"コンピュータ", "電算"}));
  EXPECT_EQ(words(Pos::Noun, "8"), (V{"水", "水分"}));
  EXPECT_EQ(words(Pos::Noun, "9"), (V{"友達", "友"}));
  EXPECT_EQ(words(Pos::Adjective, "10"), (V{"美しい", "シャン"}));
  EXPECT_EQ(words(Pos::Noun, "11"), (V{"名前", "名"}));
  EXPECT_EQ(words(Pos::Noun, "12"), (V{"戸", "戸口"}));
  EXPECT_EQ(words(Pos::Verb, "13"), (V{"思い出す", "思う"}));
  EXPECT_EQ(words(Pos::Noun, "14"), (V{"部屋", "間", "房室"}));
  EXPECT_EQ(words(Pos::Verb, "15"), (V{"期す", "見込む", "思う"}));
  EXPECT_EQ(words(Pos::Noun, "16"), (V{"初心者", "新米"}));
  EXPECT_EQ(words(Pos::Noun, "17"), (V{"死体", "体"}));
  EXPECT_EQ(words(Pos::Noun, "18"), (V{"摩擦", "抵抗"}));
  EXPECT_EQ(words(Pos::Noun, "19"), (V{"受難", "キリスト受難"}));
}

// On an English entry, the Japanese words that name its word come before
// those that reach its sense only through another word of the synset (事務,
// "business"), and a sense that names it later counts as less used in it
// (職業's "job" is its third gloss, 仕事's its second). The glosses that name
// kinds of what a sense's first gloss names (labor, task and an assignment,
// kinds of work) only narrow it: 仕事 is no broad word on the occupation.
TEST(WordNet, TheWordThatNamesTheEntry) {
  WordNet w;
  w.lemmas = {{"job", Pos::Noun, {"o", "t"}},     {"occupation", Pos::Noun, {"o"}}, {"business", Pos::Noun, {"o"}},
              {"work", Pos::Noun, {"w"}},         {"labor", Pos::Noun, {"l"}},      {"labour", Pos::Noun, {"l"}},
              {"task", Pos::Noun, {"u", "t"}},    {"duty", Pos::Noun, {"d"}},       {"assignment", Pos::Noun, {"a"}},
              {"employment", Pos::Noun, {"e"}}};
  w.synsets[{Pos::Noun, "o"}] = {{"occupation", "business", "job", "line of work"},
                                 "the principal activity in your life that you do to earn money", {}, {"e"}};
  w.synsets[{Pos::Noun, "e"}] = {{"employment"}, "the occupation for which you are paid", {}};
  w.synsets[{Pos::Noun, "t"}] = {{"job", "task", "chore"}, "a specific piece of work required to be done", {}};
  w.synsets[{Pos::Noun, "w"}] = {{"work"}, "activity directed toward making or doing something", {}, {"l", "u", "d"}};
  w.synsets[{Pos::Noun, "l"}] = {{"labor", "labour", "toil"}, "productive work done for wages", {}};
  w.synsets[{Pos::Noun, "u"}] = {{"undertaking", "task"}, "any piece of work that is undertaken", {}};
  w.synsets[{Pos::Noun, "d"}] = {{"duty"}, "work that you are obliged to perform", {}, {"t", "a"}};
  w.synsets[{Pos::Noun, "a"}] = {{"assignment"}, "a duty that you are assigned to perform", {}};
  std::vector<edict::JapaneseEntry> jpn = {
      japanese("事務", {"じむ"}, 534, {"n"}, {"office work", "clerical work", "administration", "business", "affairs"}),
      japanese("職業", {"しょくぎょう"}, 1756, {"n"},
               {"occupation", "profession", "job", "vocation", "trade", "calling", "business"}),
      japanese("仕事", {"しごと"}, 1533, {"n", "vs"},
               {"work", "job", "labor", "labour", "business", "task", "assignment", "occupation", "employment"}),
  };
  const auto inverted = invert(jpn, w);
  auto broad = [&](const std::string& text) {
    const auto& list = inverted.at({Pos::Noun, "o"});
    auto g = std::find_if(list.begin(), list.end(), [&](const JapaneseGloss& x) { return x.text == text; });
    return g == list.end() ? -1 : g->other_meanings;
  };
  EXPECT_EQ(broad("仕事"), 0);
  EXPECT_EQ(broad("事務"), 2);  // administration and affairs are no kinds of office work
  std::map<std::string, std::vector<std::string>> first_sense;
  for (const auto& e : build_entries(w, inverted, support::Instant::from_unix(7))) {
    if (!e.senses.empty()) first_sense[e.headword] = japanese_of(e.senses.front());
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(first_sense["job"], (V{"仕事", "職業", "事務"}));
  EXPECT_EQ(first_sense["occupation"], (V{"職業", "仕事", "事務"}));  // 職業 names it first
  EXPECT_EQ(first_sense["business"].front(), "事務");        // each names it; 事務 far better ranked
}

// On an English entry, a word whose sense names the entry's word only past
// the glosses that may name a main meaning (通り's fourth, "road") comes after
// one that names it there (道路), though far better ranked; on the synset
// itself the ranks still order them.
TEST(WordNet, AWordNamedDeepInItsSenseComesAfterOneNamedAtItsHead) {
  WordNet w;
  w.lemmas = {{"road", Pos::Noun, {"r"}}, {"route", Pos::Noun, {"r"}}, {"avenue", Pos::Noun, {"a"}},
              {"street", Pos::Noun, {"s"}}, {"way", Pos::Noun, {"w"}}};
  w.synsets[{Pos::Noun, "r"}] = {{"road", "route"}, "an open way (generally public) for travel or transportation", {}};
  w.synsets[{Pos::Noun, "a"}] = {{"avenue", "boulevard"}, "a wide street or thoroughfare", {}};
  w.synsets[{Pos::Noun, "s"}] = {{"street"}, "a thoroughfare (usually including sidewalks) in a city", {}};
  w.synsets[{Pos::Noun, "w"}] = {{"way"}, "how something is done or how it happens", {}};
  std::vector<edict::JapaneseEntry> jpn = {
      japanese("通り", {"とおり"}, 329, {"n"}, {"avenue", "street", "way", "road"}),
      japanese("道路", {"どうろ"}, 2147, {"n"}, {"road", "highway"}),
      japanese("路線", {"ろせん"}, 1701, {"n"}, {"route (bus, train, air, etc.)", "line"}),
  };
  const auto inverted = invert(jpn, w);
  using V = std::vector<std::string>;
  EXPECT_EQ(nouns_on(inverted, "r"), (V{"通り", "路線", "道路"}));
  std::map<std::string, std::vector<std::string>> first_sense;
  for (const auto& e : build_entries(w, inverted, support::Instant::from_unix(7))) {
    if (!e.senses.empty()) first_sense[e.headword] = japanese_of(e.senses.front());
  }
  EXPECT_EQ(first_sense["road"], (V{"道路", "通り", "路線"}));
  EXPECT_EQ(first_sense["route"], (V{"路線", "通り", "道路"}));  // only 路線 names it
}

// A guess for want of a fitting synset never makes a sense narrower than its
// glosses say: 人's "man/person" names a person, and a man (an adult male)
// is a male person, a kind of person, so 人 is no guess at the adult male,
// where 男性 fits. One step down the glosses are near words for one meaning
// (章's "chapter/section"), and a lemma of one meaning (宿題's homework) is
// no guess among meanings: those stand.
TEST(WordNet, AGuessNeverNarrowsItsSense) {
  WordNet w;
  w.lemmas = {{"man", Pos::Noun, {"m", "h"}},      {"person", Pos::Noun, {"p"}},  {"male", Pos::Noun, {"ml"}},
              {"chapter", Pos::Noun, {"c", "cb"}}, {"section", Pos::Noun, {"s"}}, {"homework", Pos::Noun, {"hw"}},
              {"assignment", Pos::Noun, {"as"}},   {"work", Pos::Noun, {"wk"}}};
  w.synsets[{Pos::Noun, "p"}] = {{"person", "individual"}, "a human being", {}, {"ml"}};
  w.synsets[{Pos::Noun, "ml"}] = {{"male", "male person"}, "a person who belongs to the sex that cannot have babies", {}, {"m"}};
  w.synsets[{Pos::Noun, "m"}] = {{"man", "adult male"}, "an adult person who is male (as opposed to a woman)", {}};
  w.synsets[{Pos::Noun, "h"}] = {{"homo", "man", "human being"}, "any living or extinct member of the family Hominidae", {}};
  w.synsets[{Pos::Noun, "s"}] = {{"section", "subdivision"}, "a self-contained part of a larger composition", {}, {"c"}};
  w.synsets[{Pos::Noun, "c"}] = {{"chapter"}, "a subdivision of a written work; usually numbered and titled", {}};
  w.synsets[{Pos::Noun, "cb"}] = {{"chapter"}, "a local branch of some fraternity or association", {}};
  w.synsets[{Pos::Noun, "wk"}] = {{"work"}, "activity directed toward making or doing something", {}, {"as"}};
  w.synsets[{Pos::Noun, "as"}] = {{"assignment"}, "a duty that you are assigned to perform", {}, {"hw"}};
  w.synsets[{Pos::Noun, "hw"}] = {{"homework", "prep"}, "preparatory school work done outside school", {}};
  std::vector<edict::JapaneseEntry> jpn = {
      japanese("人", {"ひと"}, 84, {"n"}, {"man", "person"}),
      japanese("男性", {"だんせい"}, 879, {"n"}, {"man", "male"}),
      japanese("章", {"しょう"}, 2000, {"n"}, {"chapter", "section"}),
      japanese("宿題", {"しゅくだい"}, 3000, {"n"}, {"homework", "assignment", "work"}),
  };
  const auto inverted = invert(jpn, w);
  using V = std::vector<std::string>;
  EXPECT_EQ(nouns_on(inverted, "m"), (V{"男性"}));
  EXPECT_EQ(nouns_on(inverted, "c"), (V{"章"}));
  EXPECT_EQ(nouns_on(inverted, "hw"), (V{"宿題"}));
}

edict::JapaneseEntry with_word_share(edict::JapaneseEntry j, double share) {
  j.word_share = share;
  return j;
}

// Two words of one meaning ranked alike (the compounds behind a rank say
// little between them) go in the order IPAdic shows them used as words:
// 天気 before 日和. Not a word ranked clearly lower (豪雨), nor one only a
// little more used (気候), nor a loanword, cheap in katakana (キー), nor a
// word placed after another (友 after 友達).
TEST(WordNet, ACloseRankGoesToTheWordMoreUsed) {
  WordNet w;
  w.lemmas = {{"weather", Pos::Noun, {"w"}}, {"key", Pos::Noun, {"k"}}, {"friend", Pos::Noun, {"f"}}};
  w.synsets[{Pos::Noun, "w"}] = {{"weather", "weather condition"}, "the atmospheric conditions", {}};
  w.synsets[{Pos::Noun, "k"}] = {{"key"}, "metal device that opens a lock", {}};
  w.synsets[{Pos::Noun, "f"}] = {{"friend"}, "a person you know well", {}};
  std::vector<edict::JapaneseEntry> jpn = {
      with_word_share(japanese("日和", {"ひより"}, 1563, {"n"}, {"weather"}), 0.34),
      with_word_share(japanese("天気", {"てんき"}, 1767, {"n"}, {"weather"}), 0.06),
      with_word_share(japanese("気候", {"きこう"}, 1700, {"n"}, {"weather"}), 0.3),
      with_word_share(japanese("豪雨", {"ごうう"}, 2200, {"n"}, {"weather"}), 0.01),
      with_word_share(japanese("鍵", {"かぎ"}, 3000, {"n"}, {"key"}), 0.3),
      with_word_share(japanese("キー", {"きー"}, 520, {"n"}, {"key"}), 0.01),
      with_word_share(japanese("友達", {"ともだち"}, 4500, {"n"}, {"friend"}), 0.3),
      with_word_share(lifted_by(japanese("友", {"とも"}, 4400, {"n"}, {"friend"}), "友達"), 0.01),
  };
  const auto inverted = invert(jpn, w);
  using V = std::vector<std::string>;
  EXPECT_EQ(nouns_on(inverted, "w"), (V{"天気", "日和", "気候", "豪雨"}));
  EXPECT_EQ(nouns_on(inverted, "k"), (V{"鍵", "キー"}));
  EXPECT_EQ(nouns_on(inverted, "f"), (V{"友達", "友"}));
  // The entry orders its words by their weights, which follow.
  std::map<std::string, std::vector<std::string>> first_sense;
  for (const auto& e : build_entries(w, inverted, support::Instant::from_unix(7))) {
    if (!e.senses.empty()) first_sense[e.headword] = japanese_of(e.senses.front());
  }
  EXPECT_EQ(first_sense["weather"], (V{"天気", "日和", "気候", "豪雨"}));
}

// A bound kanji ranked by the compounds that hold it gives way to the free
// word (子 to 子供), though far better ranked (発 to 出発), unless its rank is its own (週), or that of another entry
// of it (音 read おと, not lifted by 音楽 as おん is); a counter is no bound use
// (山, "heap", is a free noun that also counts); a humble or honorific word for one thing only (母) is
// that thing's word, a polite sense among others (家内) or an uncommon polite
// word (崩御) a narrow use.
TEST(WordNet, TheFreeAndPlainWordFirst) {
  WordNet w;
  w.lemmas = {{"child", Pos::Noun, {"1"}}, {"week", Pos::Noun, {"2"}}, {"sound", Pos::Noun, {"3"}},
              {"mother", Pos::Noun, {"4"}}, {"wife", Pos::Noun, {"5"}}, {"death", Pos::Noun, {"6"}},
              {"heap", Pos::Noun, {"7"}}, {"departure", Pos::Noun, {"8"}}};
  w.synsets[{Pos::Noun, "1"}] = {{"child", "kid"}, "a young person of either sex", {}};
  w.synsets[{Pos::Noun, "2"}] = {{"week", "hebdomad"}, "any period of seven consecutive days", {}};
  w.synsets[{Pos::Noun, "3"}] = {{"sound"}, "the particular auditory effect produced by a given cause", {}};
  w.synsets[{Pos::Noun, "4"}] = {{"mother", "female parent"}, "a woman who has given birth to a child", {}};
  w.synsets[{Pos::Noun, "5"}] = {{"wife", "married woman"}, "a married woman; a man's partner in marriage", {}};
  w.synsets[{Pos::Noun, "7"}] = {{"heap", "pile"}, "a collection of objects laid on top of each other", {}};
  w.synsets[{Pos::Noun, "6"}] = {{"death", "decease"}, "the event of dying or departure from life", {}};
  w.synsets[{Pos::Noun, "8"}] = {{"departure", "going"}, "the act of departing", {}};
  std::vector<edict::JapaneseEntry> jpn = {
      lifted_by(japanese("子", {"こ"}, 656, {"n", "n-suf"}, {"child"}), "女子"),
      japanese("子供", {"こども"}, 930, {"n"}, {"child"}),
      japanese("週", {"しゅう"}, 2960, {"n", "n-suf"}, {"week"}),
      japanese("週間", {"しゅうかん"}, 5407, {"n"}, {"week"}),
      lifted_by(japanese("音", {"おん"}, 1400, {"n", "n-suf"}, {"sound"}), "音楽"),
      japanese("音", {"おと"}, 3000, {"n", "n-suf"}, {"sound"}),
      japanese("音声", {"おんせい"}, 2106, {"n"}, {"sound"}),
      japanese("母", {"はは"}, 3158, {"n"}, {"mother"}, {"hum"}),
      japanese("母さん", {"かあさん"}, 8690, {"n"}, {"mother"}),
      and_sense(japanese("家内", {"かない"}, 2296, {"n"}, {"(my) wife"}, {"hum"}), {"n"}, {"one's family"}),
      japanese("妻", {"つま"}, 4647, {"n"}, {"wife"}),
      uncommon(japanese("崩御", {"ほうぎょ"}, 2000, {"n"}, {"death"}, {"hon"})),
      japanese("死", {"し"}, 2500, {"n"}, {"death"}),
      lifted_by(japanese("山", {"やま"}, 2158, {"n", "ctr"}, {"heap"}), "沢山"),
      japanese("塚", {"つか"}, 3000, {"n"}, {"heap"}),
      lifted_by(japanese("発", {"はつ"}, 86, {"n", "n-suf"}, {"departure"}), "発表"),
      japanese("出発", {"しゅっぱつ"}, 327, {"n"}, {"departure"}),
  };
  auto inverted = invert(jpn, w);
  auto words = [&](const std::string& offset) {
    std::vector<std::string> out;
    for (const auto& g : inverted.at({Pos::Noun, offset})) out.push_back(g.text);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(words("1"), (V{"子供", "子"}));
  EXPECT_EQ(words("2"), (V{"週", "週間"}));
  EXPECT_EQ(words("3"), (V{"音", "音声"}));
  EXPECT_EQ(words("4"), (V{"母", "母さん"}));
  EXPECT_EQ(words("5"), (V{"妻", "家内"}));
  EXPECT_EQ(words("6"), (V{"死", "崩御"}));
  EXPECT_EQ(words("7"), (V{"山", "塚"}));
  EXPECT_EQ(words("8"), (V{"出発", "発"}));
}

// "to VERB" finds an entry that shows the verb first when the word is mainly
// a verb; a phrasal verb has its "to" form as a spelling (it answers "to give
// up", and "up" no sooner than the headword does); an English greeting takes
// the rank of its Japanese expression where its own is worse.
TEST(WordNet, VerbsAndExpressionsAsLearnersLookThemUp) {
  WordNet w;
  w.lemmas = {{"drink", Pos::Noun, {"1"}}, {"drink", Pos::Verb, {"2"}}, {"train", Pos::Noun, {"3"}},
              {"train", Pos::Verb, {"4"}}, {"give up", Pos::Verb, {"5"}}, {"good morning", Pos::Noun, {"6"}},
              {"h2o", Pos::Noun, {"7"}}, {"good afternoon", Pos::Noun, {"8"}},
              {"ohio", Pos::Noun, {"9"}}, {"buckeye state", Pos::Noun, {"9"}}, {"oh", Pos::Noun, {"9"}},
              {"red cent", Pos::Noun, {"10"}}, {"goodbye", Pos::Noun, {"11"}}, {"so long", Pos::Noun, {"11"}},
              {"adieu", Pos::Noun, {"11"}}, {"thank you", Pos::Noun, {"12"}}, {"good night", Pos::Noun, {"14"}},
              {"good evening", Pos::Noun, {"15"}},
              {"hello", Pos::Noun, {"13"}}, {"hullo", Pos::Noun, {"13"}}};
  w.synsets[{Pos::Noun, "13"}] = {{"hello", "hullo"}, "an expression of greeting", {}};
  w.synsets[{Pos::Noun, "14"}] = {{"good night"}, "a conventional expression of farewell", {}};
  w.synsets[{Pos::Noun, "15"}] = {{"good evening"}, "a conventional evening greeting", {}};
  w.synsets[{Pos::Noun, "12"}] = {{"thank you", "thanks"}, "a conventional expression of gratitude", {}};
  w.synsets[{Pos::Noun, "11"}] = {{"adieu", "goodbye", "so long"}, "a farewell remark", {}};
  w.synsets[{Pos::Noun, "8"}] = {{"good afternoon"}, "a conventional expression of greeting", {}};
  w.synsets[{Pos::Noun, "1"}] = {{"drink"}, "a single serving of a beverage", {}};
  w.synsets[{Pos::Verb, "2"}] = {{"drink", "imbibe"}, "take in liquids", {}};
  w.synsets[{Pos::Noun, "3"}] = {{"train", "railroad train"}, "public transport provided by a line of railway cars", {}};
  w.synsets[{Pos::Verb, "4"}] = {{"train", "develop"}, "create by training and teaching", {}};
  w.synsets[{Pos::Verb, "5"}] = {{"give up", "quit"}, "give up in the face of defeat", {}};
  w.synsets[{Pos::Noun, "6"}] = {{"good morning", "morning"}, "a conventional expression of greeting", {}};
  w.synsets[{Pos::Noun, "7"}] = {{"water", "H2O"}, "binary compound", {}};
  w.synsets[{Pos::Noun, "9"}] = {{"Ohio", "Buckeye State", "OH"}, "a midwestern state", {}};
  w.synsets[{Pos::Noun, "10"}] = {{"red cent", "damn"}, "something of little value", {}};
  w.counts = {{"drink", 69}, {"train", 62}, {"good night", 50}, {"give up", 38}, {"adieu", 1}, {"thank you", 1}};
  // Enough counted words that a rank of 3,000 beats the ones of their own.
  for (int i = 0; i < 9'000; ++i) {
    const std::string word = fmt::format("word{}", i);
    const std::string offset = fmt::format("w{}", i);
    w.lemmas.push_back({word, Pos::Noun, {offset}});
    w.synsets[{Pos::Noun, offset}] = {{word}, "a filler", {}};
    w.counts[word] = 2;
  }
  w.pos_counts = {{{Pos::Noun, "drink"}, 27}, {{Pos::Verb, "drink"}, 42}, {{Pos::Noun, "train"}, 25},
                  {{Pos::Verb, "train"}, 37}, {{Pos::Verb, "give up"}, 38}};
  std::vector<edict::JapaneseEntry> jpn = {
      japanese("お早う", {"おはよう"}, 120, {"int"}, {"good morning"}, {"uk", "abbr"}),
      // a set phrase of one meaning takes a gloss that is not the sense's
      // first; common in Japanese (up to 10,000), so common in English (up to 8,000)
      japanese("今日は", {"こんにちは"}, 8202, {"int"}, {"hello", "good afternoon"}, {"uk"}),
      // the same greeting in a narrow register lends nothing, however common
      japanese("今日わ", {"こんにちわ"}, 100, {"int"}, {"hello", "good afternoon"}, {"col"}),
      // a counted entry's own better rank stays (good night, 3, not 5,000's)
      japanese("お休みなさい", {"おやすみなさい"}, 5000, {"int"}, {"good night"}, {"uk"}),
      // an expression on its second sense counts twice: 3,000 lends as 6,000
      and_sense(japanese("今晩は", {"こんばんは"}, 3000, {"n"}, {"this evening"}), {"int"}, {"good evening"}),
      // a one-word entry, lent the best rank of the expressions that fit it;
      // a counted one (adieu) only by an expression that names it first
      japanese("左様なら", {"さようなら"}, 6798, {"int"}, {"farewell", "adieu", "goodbye", "so long"}, {"uk"}),
      japanese("さよなら", {"さよなら"}, 3643, {"int"}, {"goodbye", "so long"}),
      japanese("有難う", {"ありがとう"}, 570, {"int"}, {"thank you", "thanks"}, {"uk"}),
      japanese("水", {"みず"}, 40, {"n"}, {"H2O"}),
      // an interjection that names another word of the synset
      japanese("あっ", {"あっ"}, 155, {"int"}, {"oh"}),
      // a noun that is an interjection too
      japanese("糞", {"くそ"}, 269, {"n", "int"}, {"red cent"}),
  };
  auto entries = build_entries(w, invert(jpn, w), support::Instant::from_unix(7));
  std::map<std::string, types::ModifiedDictionaryEntry> by_head;
  for (const auto& e : entries) by_head.emplace(e.headword, e);
  EXPECT_EQ(by_head.at("drink").senses.at(0).pos, "verb");
  EXPECT_EQ(by_head.at("drink").senses.at(1).pos, "noun");
  EXPECT_EQ(by_head.at("train").senses.at(0).pos, "noun");

  const auto& give_up = by_head.at("give up");
  ASSERT_EQ(give_up.spellings.size(), 1u);
  EXPECT_EQ(give_up.spellings[0].text, "to give up");
  EXPECT_EQ(give_up.spellings[0].label, "infinitive");
  EXPECT_EQ(give_up.spellings[0].label_translations.jpn, "不定詞");
  EXPECT_TRUE(std::none_of(give_up.inflections.begin(), give_up.inflections.end(),
                           [](const auto& i) { return i.text == "to give up"; }));
  EXPECT_TRUE(by_head.at("drink").spellings.empty());

  EXPECT_EQ(by_head.at("good morning").frequency_rank, 120);
  EXPECT_EQ(by_head.at("good afternoon").frequency_rank, 6651);
  EXPECT_EQ(by_head.at("good night").frequency_rank, 3);
  // 今日は's first gloss, on hello's synset for want of a better fitting one
  EXPECT_EQ(by_head.at("hello").frequency_rank, 6651);
  EXPECT_EQ(by_head.at("good evening").frequency_rank, 5000);
  EXPECT_EQ(by_head.at("goodbye").frequency_rank, 3232);
  EXPECT_EQ(by_head.at("thank you").frequency_rank, 570);
  EXPECT_GT(by_head.at("adieu").frequency_rank, 9'000);
  // A plain noun's Japanese word lends it no rank, nor does an expression
  // that names another word of the synset, one on a one-word name (あっ on
  // OH), or a noun's sense.
  EXPECT_GT(by_head.at("H2O").frequency_rank, 3);
  for (std::string_view uncounted : {"Buckeye State", "OH", "red cent"}) {
    SCOPED_TRACE(uncounted);
    EXPECT_GT(by_head.at(std::string(uncounted)).frequency_rank, 3);
    EXPECT_NE(by_head.at(std::string(uncounted)).frequency_rank, 155);
    EXPECT_NE(by_head.at(std::string(uncounted)).frequency_rank, 269);
  }
}

// The ranks lent on the English scale read the badge they read in Japanese
// only while the bounds are the page's own.
TEST(WordNet, BadgeBoundsAreThePages) {
  std::ifstream file(MEKLO_VIEW_MODELS_PATH);
  ASSERT_TRUE(file) << MEKLO_VIEW_MODELS_PATH;
  std::stringstream text;
  text << file.rdbuf();
  const std::string source = text.str();
  const size_t from = source.find("const bands");
  ASSERT_NE(from, std::string::npos);
  const size_t to = source.find("];", from);
  ASSERT_NE(to, std::string::npos);
  const std::string table = source.substr(from, to - from);
  const std::regex row(R"re(\[\s*"(\w+)"\s*,\s*([0-9_]+)\s*,\s*([0-9_]+)\s*\])re");
  auto number = [](std::string digits) {
    std::erase(digits, '_');
    return std::stoi(digits);
  };
  std::vector<std::tuple<std::string, int32_t, int32_t>> page;
  for (auto m = std::sregex_iterator(table.begin(), table.end(), row); m != std::sregex_iterator(); ++m) {
    page.emplace_back((*m)[1].str(), number((*m)[2].str()), number((*m)[3].str()));
  }
  const std::array<std::string, 4> names = {"veryCommon", "common", "uncommon", "rare"};
  ASSERT_EQ(page.size(), BADGE_BOUNDS.size());
  for (size_t i = 0; i < page.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(std::get<0>(page[i]), names[i]);
    EXPECT_EQ(std::get<1>(page[i]), BADGE_BOUNDS[i].first);
    EXPECT_EQ(std::get<2>(page[i]), BADGE_BOUNDS[i].second);
  }
}

TEST(WordNet, ReadsTheInstalledFiles) {
  if (!std::filesystem::exists(DEFAULT_DIR)) GTEST_SKIP() << "wordnet-base is not installed";
  auto w = read_dir(DEFAULT_DIR);
  ASSERT_TRUE(w) << w.error().full();
  EXPECT_GT(w->lemmas.size(), 150'000u);
  EXPECT_GT(w->synsets.size(), 110'000u);
  EXPECT_EQ(w->exceptions.at({Pos::Noun, "mouse"}), std::vector<std::string>{"mice"});
  EXPECT_GT(w->counts.at("go"), 100);
  EXPECT_GT(w->pos_counts.at({Pos::Verb, "drink"}), w->pos_counts.at({Pos::Noun, "drink"}));
  // The metal spring's kinds: the coil spring among them.
  auto spring = std::find_if(w->lemmas.begin(), w->lemmas.end(),
                             [](const Lemma& l) { return l.text == "spring" && l.pos == Pos::Noun; });
  ASSERT_NE(spring, w->lemmas.end());
  EXPECT_TRUE(std::any_of(spring->synsets.begin(), spring->synsets.end(), [&](const std::string& offset) {
    const auto& kinds = w->synsets.at({Pos::Noun, offset}).hyponyms;
    return std::any_of(kinds.begin(), kinds.end(), [&](const std::string& k) {
      const auto& words = w->synsets.at({Pos::Noun, k}).words;
      return std::find(words.begin(), words.end(), "coil spring") != words.end();
    });
  }));
  EXPECT_FALSE(read_dir("/nonexistent"));
}

}  // namespace
}  // namespace devserver::wordnet
