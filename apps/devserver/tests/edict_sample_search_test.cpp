// The same searches over a sample of EDICT: every sixteenth line and the
// lines of the words searched for. The whole file takes minutes under the
// sanitizers, so this is the form every test run can afford.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "devserver/edict.hpp"
#include "edict_search.hpp"

namespace {

// Lines of 食べる and 猫, in EDICT's EUC-JP.
constexpr std::string_view TABERU = "\xbf\xa9\xa4\xd9\xa4\xeb ";
constexpr std::string_view NEKO = "\xc7\xad ";

TEST(EdictDictionary, QueriesFindTheirWordInASample) {
  devserver::testing::TempRoot root("edict-sample");
  std::ifstream in(std::string(devserver::edict::DEFAULT_PATH), std::ios::binary);
  ASSERT_TRUE(in.good());
  std::ofstream out(root.path() / "edict", std::ios::binary);
  std::string line;
  for (size_t i = 0; std::getline(in, line); ++i) {
    if (i % 16 == 0 || line.starts_with(TABERU) || line.starts_with(NEKO)) out << line << '\n';
  }
  out.close();
  devserver::testing::expect_queries_find_their_word(root.path() / "edict", root.path(), 10'000u);
}

}  // namespace
