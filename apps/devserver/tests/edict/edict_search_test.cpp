// The whole EDICT dictionary built into its file, encrypted as the program
// keeps it, and searched: inflected, kana and romaji queries find their word.
#include "../edict_search.hpp"

#include <gtest/gtest.h>

#include "devserver/edict.hpp"

namespace {

TEST(EdictDictionary, QueriesFindTheirWordOnTheFirstPage) {
  devserver::testing::TempRoot root("edict");
  devserver::testing::expect_queries_find_their_word(devserver::edict::DEFAULT_PATH, root.path(), 150'000u);
}

}  // namespace
