/*
 * Checks how word-cost CSV lines and kanji lines become lookup tables, and what those tables
 * answer. Rows written in the tests pin down parsing, kana matching and the count of rejected
 * lines. Two tests also read the installed sources and skip when these are absent; in the kanji
 * test the skip comes after the inline checks, so those run on every machine.
 */
#include "devserver/frequency.hpp"

#include <filesystem>

#include <gtest/gtest.h>

namespace devserver::frequency {
namespace {

TEST(WordCosts, KeepTheLowestCostPerFormAndReading) {
  WordCosts costs;
  // Two rows are rejected: one has too few columns, the other has a word where the cost number
  // belongs.
  size_t bad = add_csv(costs,
                       "今日,1314,1314,4263,名詞,副詞可能,*,*,*,*,今日,キョウ,キョー\n"
                       "今日,1314,1314,5290,名詞,副詞可能,*,*,*,*,今日,コンニチ,コンニチ\n"
                       "書か,0,0,7000,動詞,自立,*,*,五段・カ行イ音便,未然形,書く,カカ,カカ\n"
                       "書く,0,0,6000,動詞,自立,*,*,五段・カ行イ音便,基本形,書く,カク,カク\n"
                       "ねこ,0,0,9000,名詞,一般,*,*,*,*,ねこ,ネコ,ネコ\n"
                       "short,line\n"
                       "x,0,0,cost,名詞,一般,*,*,*,*,x,エックス,エックス\r\n");
  EXPECT_EQ(bad, 2u);
  // The rows hold katakana readings, yet a hiragana query finds them, as does the katakana one
  // below.
  EXPECT_EQ(costs.cost("今日", "きょう"), 4263);
  EXPECT_EQ(costs.cost("今日", "コンニチ"), 5290);
  EXPECT_EQ(costs.cost("書く", "かく"), 6000);  // the lowest of its lines
  EXPECT_EQ(costs.cost("今日", "こんじつ"), std::nullopt);
  // A shared reading is not enough: ねこ is listed only in kana, so 猫 has no cost.
  EXPECT_EQ(costs.cost("猫", "ねこ"), std::nullopt);
  // A kana word matches its kana base form whatever the reading says.
  EXPECT_EQ(costs.cost("ねこ", "ねこ"), 9000);
}

TEST(WordCosts, CostsCompareWithinTheirPartOfSpeech) {
  WordCosts costs;
  add_csv(costs,
          "研究所,0,0,3000,名詞,一般,*,*,*,*,研究所,ケンキュウジョ,ケンキュージョ\n"
          "水,0,0,5000,名詞,一般,*,*,*,*,水,ミズ,ミズ\n"
          "猫,0,0,6000,名詞,一般,*,*,*,*,猫,ネコ,ネコ\n"
          "見る,0,0,8000,動詞,自立,*,*,一段,基本形,見る,ミル,ミル\n"
          "診る,0,0,9000,動詞,自立,*,*,一段,基本形,診る,ミル,ミル\n");
  // The share counts the word itself in the total: of the nouns at 3000, 5000 and 6000, two are
  // cheaper than 猫, giving 2/3.
  EXPECT_EQ(costs.share_cheaper("研究所", "けんきゅうじょ"), 0.0);
  EXPECT_EQ(costs.share_cheaper("猫", "ねこ"), 2.0 / 3.0);
  // The dearest noun's cost would make 見る the rarest word of all.
  EXPECT_EQ(costs.share_cheaper("見る", "みる"), 0.0);
  EXPECT_EQ(costs.share_cheaper("診る", "みる"), 0.5);
  EXPECT_EQ(costs.share_cheaper("犬", "いぬ"), std::nullopt);
}

TEST(Kanjidic, ReadsGradesAndFrequencies) {
  KanjiTable table;
  size_t bad = add_kanjidic(table,
                            "# KANJIDIC JIS X 0208 Kanji Information File/2022-08-23/\n"
                            "亜 3021 U4e9c B1 C7 G8 S7 XJ05033 F1509 J1 N43 V81 ア つ.ぐ {Asia} {rank next}\n"
                            "唖 3022 U5516 B30 S10 XJ13560 N939 ア アク おし {mute} {F1}\n"
                            "水 3F65 U6c34 B85 G1 S4 F223 J4 スイ みず {water}\n"
                            "AB 0000 G1\n");
  // The two-letter AB row is the bad one; the # header is skipped without being counted.
  EXPECT_EQ(bad, 1u);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.at(U'亜'), (Kanji{8, 1509}));
  EXPECT_EQ(table.at(U'唖'), (Kanji{std::nullopt, std::nullopt}));  // the F inside a meaning is no field
  EXPECT_EQ(table.at(U'水'), (Kanji{1, 223}));
  if (!std::filesystem::exists(KANJIDIC_PATH)) GTEST_SKIP() << "kanjidic is not installed";
  auto installed = read_kanjidic(KANJIDIC_PATH);
  ASSERT_TRUE(installed) << installed.error().full();
  EXPECT_GT(installed->size(), 6'000u);
  EXPECT_EQ(installed->at(U'日').frequency, 1);
  EXPECT_FALSE(read_kanjidic("/nonexistent"));
}

TEST(WordCosts, Katakana) {
  EXPECT_EQ(to_katakana("きょう"), "キョウ");
  EXPECT_EQ(to_katakana("ゔぁ"), "ヴァ");
  // Only hiragana changes; katakana, Latin letters and kanji pass through.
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
