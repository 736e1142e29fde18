// The same searches over samples of the sources: every 32nd EDICT line,
// every 100th WordNet lemma, the whole of IPAdic and KANJIDIC, and the lines
// of the words searched for and of the everyday words, with the compounds
// built on them (the ranking counts those). The
// whole sources take minutes under the sanitizers, so this is the form every
// test run can afford.
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include "devserver/edict.hpp"
#include "devserver/frequency.hpp"
#include "dictionary_figures.hpp"
#include "edict_search.hpp"
#include "sample_sources.hpp"

namespace {

// The words searched for, and the ones they compete with for the first place.
const std::vector<std::string> JAPANESE = {"食べる", "猫", "今日", "京", "卿", "興", "経", "先生", "先制", "水",
                                           "ミズ",   "寿司", "鮨",  "鮓", "勉強", "静か", "書く", "ちゃう", "行く",
                                           "端",     "一",   "ホン", "沖", "熾", "隠岐", "虚", "水分", "空",  "そら", "嫌",   "いや",
                                           // mouse: an English entry only where a Japanese word translates it
                                           "鼠"};

TEST(EdictDictionary, SampleAnswersItsSearches) {
  devserver::testing::TempRoot root("edict-sample");
  // The whole of IPAdic: its costs count against all the words of a part of
  // speech, and it adds no entries.
  devserver::dictionary::Sources sources{root.path() / "edict", devserver::frequency::IPADIC_DIR,
                                         root.path() / "wordnet", devserver::frequency::KANJIDIC_PATH};
  auto cases = devserver::testing::load_cases();
  ASSERT_TRUE(cases) << cases.error().full();
  auto words = JAPANESE;
  const auto& everyday = cases->everyday_words;
  words.insert(words.end(), everyday.begin(), everyday.end());
  devserver::testing::sample_edict(devserver::edict::DEFAULT_PATH, sources.edict, 32, words);
  devserver::testing::sample_wordnet(sources.wordnet, 100, {"cat", "go", "mouse", "run", "running", "eat", "water"});
  auto pool = devserver::testing::build_and_open(sources, root.path(), 5'000u);
  ASSERT_TRUE(pool);
  devserver::testing::expect_dictionary_answers(*pool);
  devserver::testing::expect_kunrei_readings_found(*pool);

  // Each everyday word heads an entry under its usual spelling (会う, not 逢う),
  // and the searches put the expected words first, as over the whole sources.
  auto figures = devserver::testing::measure(*pool, *cases);
  ASSERT_TRUE(figures) << figures.error().full();
  for (const auto& w : figures->words) EXPECT_TRUE(w.rank.has_value()) << w.word;
  for (const auto& s : figures->searches) {
    EXPECT_TRUE(s.right()) << s.expected.query << ": " << fmt::format("{}", fmt::join(s.got, " "));
  }
}

}  // namespace
