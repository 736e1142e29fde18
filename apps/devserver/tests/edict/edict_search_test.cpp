// The whole dictionary built from the installed EDICT, IPAdic and WordNet,
// encrypted as the program keeps it, and searched: inflected, kana and romaji
// queries find their word, frequent words come first, English words answer;
// and the first-entry table on the ranks of EDICT's file order, which shows
// the rows the corpus ranks fixed.
#include "../edict_search.hpp"

#include <gtest/gtest.h>

#include "devserver/edict.hpp"

namespace {

TEST(EdictDictionary, WholeDictionaryAnswersItsSearches) {
  devserver::testing::TempRoot root("edict");
  auto sources = devserver::dictionary::default_sources(devserver::edict::DEFAULT_PATH);
  auto pool = devserver::testing::build_and_open(sources, root.path(), 250'000u);
  ASSERT_TRUE(pool);
  devserver::testing::expect_dictionary_answers(*pool);
  devserver::testing::expect_kunrei_readings_found(*pool);

  auto wrong = devserver::testing::rows_wrong_with_file_order(sources.edict, root.path());
  for (const char* fixed : {"kyou", "sensei", "mizu"}) {
    EXPECT_NE(std::find(wrong.begin(), wrong.end(), fixed), wrong.end()) << fixed;
  }
}

}  // namespace
