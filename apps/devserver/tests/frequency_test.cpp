#include "devserver/frequency.hpp"

#include <filesystem>

#include <gtest/gtest.h>

namespace devserver::frequency {
namespace {

TEST(WordCosts, KeepTheLowestCostPerFormAndReading) {
  WordCosts costs;
  size_t bad = add_csv(costs,
                       "今日,1314,1314,4263,名詞,副詞可能,*,*,*,*,今日,キョウ,キョー\n"
                       "今日,1314,1314,5290,名詞,副詞可能,*,*,*,*,今日,コンニチ,コンニチ\n"
                       "書か,0,0,7000,動詞,自立,*,*,五段・カ行イ音便,未然形,書く,カカ,カカ\n"
                       "書く,0,0,6000,動詞,自立,*,*,五段・カ行イ音便,基本形,書く,カク,カク\n"
                       "ねこ,0,0,9000,名詞,一般,*,*,*,*,ねこ,ネコ,ネコ\n"
                       "short,line\n"
                       "x,0,0,cost,名詞,一般,*,*,*,*,x,エックス,エックス\r\n");
  EXPECT_EQ(bad, 2u);
  EXPECT_EQ(costs.cost("今日", "きょう"), 4263);
  EXPECT_EQ(costs.cost("今日", "コンニチ"), 5290);
  EXPECT_EQ(costs.cost("書く", "かく"), 6000);  // the lowest of its lines
  EXPECT_EQ(costs.cost("今日", "こんじつ"), std::nullopt);
  EXPECT_EQ(costs.cost("猫", "ねこ"), std::nullopt);
  // A kana word matches its kana base form whatever the reading says.
  EXPECT_EQ(costs.cost("ねこ", "ねこ"), 9000);
}

TEST(WordCosts, Katakana) {
  EXPECT_EQ(to_katakana("きょう"), "キョウ");
  EXPECT_EQ(to_katakana("ゔぁ"), "ヴァ");
  EXPECT_EQ(to_katakana("カタカナとabc漢字"), "カタカナトabc漢字");
}

TEST(WordCosts, ReadsTheInstalledWordLists) {
  if (!std::filesystem::exists(IPADIC_DIR)) GTEST_SKIP() << "mecab-ipadic is not installed";
  auto costs = read_ipadic(IPADIC_DIR);
  ASSERT_TRUE(costs) << costs.error().full();
  EXPECT_GT(costs->size(), 200'000u);
  EXPECT_LT(costs->cost("先生", "せんせい"), costs->cost("先制", "せんせい"));
  auto missing = read_ipadic("/nonexistent");
  ASSERT_FALSE(missing);
}

}  // namespace
}  // namespace devserver::frequency
