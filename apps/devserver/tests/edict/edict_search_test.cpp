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

// The ranks alone (no database): every everyday word, and every everyday
// word written in kana as a rule, heads an entry inside the "common" bound.
TEST(EdictDictionary, EverydayWordsAreCommonHeadwords) {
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
  for (const auto* words : {&devserver::testing::everyday_words(), &devserver::testing::everyday_kana_words()}) {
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
  devserver::testing::TempRoot root("edict");
  auto sources = devserver::dictionary::default_sources(devserver::edict::DEFAULT_PATH);
  auto pool = devserver::testing::build_and_open(sources, root.path(), 250'000u);
  ASSERT_TRUE(pool);
  devserver::testing::expect_dictionary_answers(*pool);
  devserver::testing::expect_kunrei_readings_found(*pool);

  auto figures = devserver::testing::measure(*pool);
  ASSERT_TRUE(figures) << figures.error().full();
  fmt::print("{}", devserver::testing::report(*figures));
  const auto& words = devserver::testing::everyday_words();
  EXPECT_EQ(figures->words_within(devserver::testing::COMMON_RANK), words.size());
  EXPECT_EQ(figures->kana_words_within(devserver::testing::COMMON_RANK), figures->kana_words.size());
  for (const auto& s : figures->searches) {
    EXPECT_TRUE(s.right()) << s.expected.query << ": " << fmt::format("{}", fmt::join(s.got, " "));
  }
  // Most senses of the frequent English lemmas carry Japanese words, each
  // with its readings; most everyday English words give their usual
  // Japanese word first, and "to VERB" finds the verb.
  EXPECT_GT(figures->english_translated * 2, figures->english_senses);
  EXPECT_EQ(figures->japanese_glosses_read, figures->japanese_glosses);
  EXPECT_GT(figures->english_usual_first() * 2, figures->english.size());
  EXPECT_EQ(figures->to_verbs_right(), figures->verbs());

  auto wrong = devserver::testing::rows_wrong_with_file_order(sources.edict, root.path());
  for (const char* fixed : {"kyou", "sensei", "mizu"}) {
    EXPECT_NE(std::find(wrong.begin(), wrong.end(), fixed), wrong.end()) << fixed;
  }
}

}  // namespace
