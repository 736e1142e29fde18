// The whole dictionary built from the installed EDICT, IPAdic, KANJIDIC and
// WordNet, encrypted as the program keeps it, and searched: inflected, kana
// and romaji queries find their word, frequent words come first, English
// words answer, "to eat" finds eat; everyday words, and the everyday
// greetings and words written in kana as a rule, read common under their
// usual spelling; and the first-entry table on the ranks of EDICT's file
// order, which shows the rows the ranks fixed.
#include "../edict_search.hpp"

#include <gtest/gtest.h>

#include "../dictionary_figures.hpp"
#include "devserver/edict.hpp"
#include "devserver/frequency.hpp"

namespace {

using devserver::testing::EntrySenses;
using devserver::testing::SenseCase;
using devserver::testing::SenseWords;

bool has_any(const SenseWords& s, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) {
    return std::find(s.japanese.begin(), s.japanese.end(), w) != s.japanese.end();
  });
}

// The Japanese words of the senses a learner meets first stand on the senses
// they mean, and examples under the words of their own sense. A sense that
// no Japanese word translates is not kept, so it holds no wrong word either.
void expect_words_on_their_senses(const std::vector<EntrySenses>& probed, const std::vector<SenseCase>& cases) {
  auto entry = [&](std::string_view word) -> const std::vector<SenseWords>& {
    static const std::vector<SenseWords> none;
    auto it = std::find_if(probed.begin(), probed.end(), [&](const auto& p) { return p.word == word; });
    return it == probed.end() ? none : it->senses;
  };
  auto find = [](const std::vector<SenseWords>& senses, const SenseCase& c) -> const SenseWords* {
    auto it = std::find_if(senses.begin(), senses.end(), [&](const auto& s) {
      if (!c.example) return s.definition.find(c.part) != std::string::npos;
      return std::any_of(s.examples.begin(), s.examples.end(),
                         [&](const std::string& e) { return e.find(c.part) != std::string::npos; });
    });
    return it == senses.end() ? nullptr : &*it;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + ": " + c.part);
    const SenseWords* s = find(entry(c.word), c);
    if (s == nullptr) {
      // A check of a sense that must hold a word, and is not there, checks nothing.
      if (!c.there.empty()) ADD_FAILURE() << "no such sense";
      continue;
    }
    for (const auto& w : c.not_there) EXPECT_FALSE(has_any(*s, {w})) << w;
    if (!c.there.empty()) {
      EXPECT_TRUE(std::any_of(c.there.begin(), c.there.end(), [&](const auto& w) { return has_any(*s, {w}); }));
    }
  }
  // small: the adjective first.
  ASSERT_FALSE(entry("small").empty());
  EXPECT_EQ(entry("small").front().pos, "adjective");
}

// The ranks alone (no database): every everyday word, and every everyday
// word written in kana as a rule, heads an entry inside the "common" bound.
TEST(EdictDictionary, EverydayWordsAreCommonHeadwords) {
  auto cases = devserver::testing::load_cases();
  ASSERT_TRUE(cases) << cases.error().full();
  auto sources = devserver::dictionary::default_sources(devserver::edict::DEFAULT_PATH);
  auto edict = devserver::edict::read_file(sources.edict);
  ASSERT_TRUE(edict) << edict.error().full();
  auto costs = devserver::frequency::read_ipadic(sources.ipadic);
  ASSERT_TRUE(costs) << costs.error().full();
  auto kanji = devserver::frequency::read_kanjidic(sources.kanjidic);
  ASSERT_TRUE(kanji) << kanji.error().full();
  auto entries = devserver::edict::build_entries(*edict, {&*costs, &*kanji});
  std::map<std::string, int32_t> best;
  for (const auto& e : entries) {
    auto [it, inserted] = best.try_emplace(e.headword, *e.frequency_rank);
    if (!inserted) it->second = std::min(it->second, *e.frequency_rank);
  }
  for (const auto* words : {&cases->everyday_words, &cases->everyday_kana_words}) {
    size_t common = 0;
    for (const auto& word : *words) {
      SCOPED_TRACE(word);
      auto it = best.find(word);
      if (it == best.end()) {
        ADD_FAILURE() << "not a headword";
        continue;
      }
      EXPECT_LE(it->second, devserver::testing::COMMON_RANK);
      if (it->second <= devserver::testing::COMMON_RANK) ++common;
    }
    fmt::print("common or very common: {}/{}\n", common, words->size());
  }
}

TEST(EdictDictionary, WholeDictionaryAnswersItsSearches) {
  auto cases = devserver::testing::load_cases();
  ASSERT_TRUE(cases) << cases.error().full();
  devserver::testing::TempRoot root("edict");
  auto sources = devserver::dictionary::default_sources(devserver::edict::DEFAULT_PATH);
  auto pool = devserver::testing::build_and_open(sources, root.path(), 250'000u);
  ASSERT_TRUE(pool);
  devserver::testing::expect_dictionary_answers(*pool);
  devserver::testing::expect_kunrei_readings_found(*pool);

  auto figures = devserver::testing::measure(*pool, *cases);
  ASSERT_TRUE(figures) << figures.error().full();
  fmt::print("{}", devserver::testing::report(*figures));
  EXPECT_EQ(figures->words_within(devserver::testing::COMMON_RANK), cases->everyday_words.size());
  EXPECT_EQ(figures->kana_words_within(devserver::testing::COMMON_RANK), figures->kana_words.size());
  for (const auto& s : figures->searches) {
    EXPECT_TRUE(s.right()) << s.expected.query << ": " << fmt::format("{}", fmt::join(s.got, " "));
  }
  // Every sense of an English entry carries Japanese words, each with its
  // readings, and a word that none translates is no entry; most everyday
  // English words give their usual Japanese word first, and "to VERB" finds
  // the verb.
  EXPECT_GT(figures->english_senses, 0u);
  EXPECT_EQ(figures->english_translated, figures->english_senses);
  EXPECT_EQ(figures->japanese_glosses_read, figures->japanese_glosses);
  for (const auto& w : figures->untranslated_english) EXPECT_FALSE(w.rank) << w.word;
  EXPECT_GE(figures->english_usual_first(), 92u);
  for (const auto& e : figures->english) {
    if (e.expected.held) {
      EXPECT_TRUE(e.usual_first()) << e.expected.word << ": " << e.first_gloss.value_or("(none)");
    }
  }
  EXPECT_EQ(figures->to_verbs_right(), figures->verbs());
  // The verbs that are nouns too lead with the verb where the word is mainly
  // one (work, study and rest are mainly nouns).
  for (const auto& e : figures->to_verb_searches) {
    const auto& first = cases->to_verbs_first;
    if (std::find(first.begin(), first.end(), e.expected.word) != first.end()) {
      EXPECT_TRUE(e.to_right()) << e.expected.word;
    }
  }
  EXPECT_GE(figures->to_verb_searches_right() * 4, figures->to_verb_searches.size() * 3);
  EXPECT_EQ(figures->phrasal_right(), figures->phrasal.size());
  // English greetings read as common as their Japanese words (good
  // afternoon takes 今日は's rank, common in Japanese, as a common English one).
  for (const auto& w : figures->english_expressions) {
    EXPECT_TRUE(w.rank && *w.rank <= devserver::testing::ENGLISH_COMMON_RANK) << w.word;
  }
  expect_words_on_their_senses(figures->probed, cases->sense_words);

  auto wrong = devserver::testing::rows_wrong_with_file_order(sources.edict, root.path());
  for (const char* fixed : {"kyou", "sensei", "mizu"}) {
    EXPECT_NE(std::find(wrong.begin(), wrong.end(), fixed), wrong.end()) << fixed;
  }
}

}  // namespace
