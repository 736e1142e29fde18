#include "devserver/edict.hpp"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "devserver/frequency.hpp"

namespace devserver::edict {
namespace {

namespace types = zintral::api::types;

TEST(Edict, ConvertsEucJp) {
  auto utf8 = euc_jp_to_utf8("\xb9\xd4\xa4\xaf [\xa4\xa4\xa4\xaf] /to go/");
  ASSERT_TRUE(utf8) << utf8.error().full();
  EXPECT_EQ(*utf8, "行く [いく] /to go/");
  auto broken = euc_jp_to_utf8("ok \xb9");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().full().starts_with("not EUC-JP text at byte 3")) << broken.error().full();
}

TEST(Edict, ReadsALine) {
  struct Case {
    std::string_view line;
    EdictLine want;
  };
  const Case cases[] = {
      {"犬 [いぬ] /(n) (1) dog (Canis (lupus) familiaris)/(n) (2) (derog) snoop/spy/(P)/",
       {"犬", "いぬ", {},
        {{{"n"}, {}, {"dog (Canis (lupus) familiaris)"}}, {{"n"}, {"derog"}, {"snoop", "spy"}}}, true}},
      {"往く [いく] /(oK) (v5k-s,vi) (1) to go/(aux-v) (2) to continue/(3) (uk) to come/",
       {"往く", "いく", {"oK"},
        {{{"v5k-s", "vi"}, {}, {"to go"}}, {{"aux-v"}, {}, {"to continue"}}, {{"aux-v"}, {"uk"}, {"to come"}}},
        false}},
      {"ディストピア /(n) dystopia/", {"ディストピア", std::nullopt, {}, {{{"n"}, {}, {"dystopia"}}}, false}},
      {"〃 [おなじ] /(something) odd/", {"〃", "おなじ", {}, {{{}, {}, {"(something) odd"}}}, false}},
      // A dialect tag qualifies the sense instead of opening its gloss.
      {"ちゃう /(int) (1) (ksb:) no/that's wrong/(exp) (2) (ksb:) isn't it?/",
       {"ちゃう", std::nullopt, {}, {{{"int"}, {"ksb"}, {"no", "that's wrong"}}, {{"exp"}, {"ksb"}, {"isn't it?"}}}, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parse_line(c.line);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(*got, c.want);
  }
  for (std::string_view bad : {"", "犬", "犬 [いぬ /dog/", "犬 [いぬ] dog", "４° [しど] /", "犬 /(P)/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_line(bad));
  }
}

TEST(Edict, PartOfSpeechLabels) {
  struct Case {
    std::vector<std::string> codes;
    std::string_view label;
  };
  const Case cases[] = {
      {{"n"}, "名詞"},
      {{"n", "vs"}, "名詞・する動詞"},
      {{"adj-na", "n", "vs"}, "名詞・形容動詞・する動詞"},
      {{"adj-na", "n"}, "名詞・形容動詞"},
      {{"n-adv", "n-t"}, "名詞・副詞"},
      {{"adv", "adv-to", "vs"}, "副詞・する動詞"},
      {{"v5k-s", "vi"}, "動詞"},
      {{"vs-i"}, "動詞"},
      {{"adj-i"}, "形容詞"},
      {{"adj-na"}, "形容動詞"},
      {{"adj-pn"}, "連体詞"},
      {{"exp"}, "表現"},
      {{"prt"}, "助詞"},
      // Codes without a label of their own take the nearest one, never the raw code.
      {{"adj-no"}, "名詞"},
      {{"adj-t", "adj-no"}, "名詞"},
      {{"adj-t"}, "形容動詞"},
      {{"adj-f"}, "連体詞"},
      {{"cop"}, "助動詞"},
      {{"vs-c"}, "動詞"},
      {{"unc"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(pos_label(c.codes), c.label);
  }
}

constexpr std::string_view SAMPLE =
    "　？？？ /EDICT, EDICT_SUB(P), EDICT2 Japanese-English Electronic Dictionary Files/Created: 2021-02-03/\n"
    "往く [いく] /(oK) (v5k-s,vi) (1) to go/(aux-v) (2) to continue/\n"
    "犬 [いぬ] /(n) dog/(P)/\n"
    "行く [いく] /(v5k-s,vi) (1) to go/(aux-v) (2) to continue/(P)/\n"
    "行く [ゆく] /(v5k-s,vi) (1) to go/(aux-v) (2) to continue/(P)/\n"
    "４° [しど] /\n"
    "いぬ /(n) dog/\n"
    "犬 [いぬ] /(n) (derog) snoop/\n";

TEST(Edict, GroupsLinesIntoEntries) {
  Edict edict = parse(SAMPLE);
  EXPECT_EQ(edict.created, (support::Date{2021, 2, 3}));
  EXPECT_EQ(edict.skipped, std::vector<size_t>{6});
  auto entries = build_entries(edict);
  ASSERT_EQ(entries.size(), 3u);

  const auto& go = entries[0];
  EXPECT_EQ(go.headword, "行く");  // the common, untagged line
  EXPECT_EQ(go.lang, types::ModifiedDictionaryEntryLang::Jpn);
  EXPECT_EQ(go.frequency_rank, 1);
  EXPECT_EQ(go.updated_at, support::Instant::from_unix(1'612'310'400));
  ASSERT_EQ(go.pronunciations.size(), 2u);
  EXPECT_EQ(go.pronunciations[0].reading, "いく");
  EXPECT_EQ(go.pronunciations[1].reading, "ゆく");
  ASSERT_EQ(go.spellings.size(), 1u);
  EXPECT_EQ(go.spellings[0].text, "往く");
  EXPECT_EQ(go.spellings[0].label, "outdated kanji");
  EXPECT_EQ(go.spellings[0].label_translations.jpn, "旧字体");
  ASSERT_EQ(go.senses.size(), 2u);
  EXPECT_EQ(go.senses[0].pos, "動詞");
  EXPECT_EQ(go.senses[1].pos, "助動詞");
  ASSERT_TRUE(go.senses[0].translations.contains("eng"));
  EXPECT_EQ(go.senses[0].translations.at("eng").glosses.at(0).text, "to go");
  // No Japanese definitions: the English glosses stay translations.
  EXPECT_EQ(go.senses[0].definition, "");

  // 犬 and いぬ say the same and share the reading; the other 犬 differs.
  const auto& dog = entries[1];
  EXPECT_EQ(dog.headword, "犬");
  EXPECT_EQ(dog.frequency_rank, 2);
  ASSERT_EQ(dog.pronunciations.size(), 1u);
  EXPECT_TRUE(dog.spellings.empty());
  const auto& snoop = entries[2];
  EXPECT_EQ(snoop.frequency_rank, 3);
  ASSERT_TRUE(snoop.senses[0].translations.at("eng").qualifier);
  EXPECT_EQ(snoop.senses[0].translations.at("eng").qualifier->text, "derogatory");
  EXPECT_NE(snoop.id, dog.id);

  // The same file gives the same ids.
  auto again = build_entries(parse(SAMPLE));
  EXPECT_EQ(again, entries);
}

// 寿司 is tagged ateji but is the spelling people use; 鮨 is EDICT's first.
constexpr std::string_view SUSHI =
    "鮨 [すし] /(n) sushi/(P)/\n"
    "鮓 [すし] /(n) sushi/(P)/\n"
    "寿司 [すし] /(ateji) (n) sushi/(P)/\n"
    "京 [きょう] /(n) capital/(P)/\n"
    "今日 [きょう] /(n-t) today/(P)/\n"
    "經 [きょう] /(oK) (n) sutra/\n"
    "経 [きょう] /(n) sutra/\n"
    "卿 [きょう] /(n) lord/\n";

TEST(Edict, CorpusCostsChooseHeadwordsAndRanks) {
  frequency::WordCosts costs;
  frequency::add_csv(costs,
                     "寿司,1285,1285,5628,名詞,一般,*,*,*,*,寿司,スシ,スシ\n"
                     "鮨,1285,1285,5630,名詞,一般,*,*,*,*,鮨,スシ,スシ\n"
                     "今日,1314,1314,4263,名詞,副詞可能,*,*,*,*,今日,キョウ,キョー\n"
                     "京,1290,1290,10243,名詞,固有名詞,人名,姓,*,*,京,キョウ,キョー\n"
                     "經,1285,1285,3000,名詞,一般,*,*,*,*,經,キョウ,キョー\n"
                     "卿,1285,1285,5881,名詞,一般,*,*,*,*,卿,キョウ,キョー\n");
  Edict edict = parse(SUSHI);
  auto by_head = [](const std::vector<types::ModifiedDictionaryEntry>& entries) {
    std::map<std::string, types::ModifiedDictionaryEntry> out;
    for (const auto& e : entries) out.emplace(e.headword, e);
    return out;
  };
  auto plain = by_head(build_entries(edict));
  auto ranked = by_head(build_entries(edict, &costs));
  ASSERT_TRUE(plain.contains("鮨"));
  ASSERT_TRUE(ranked.contains("寿司"));
  const auto& sushi = ranked.at("寿司");
  EXPECT_EQ(sushi.id, plain.at("鮨").id);  // the same entry, under its common spelling
  std::vector<std::string> spellings;
  for (const auto& s : sushi.spellings) spellings.push_back(s.text);
  EXPECT_EQ(spellings, (std::vector<std::string>{"鮨", "鮓"}));
  // Common entries first, the cheaper first; then the rest the same way.
  EXPECT_LT(ranked.at("今日").frequency_rank, ranked.at("寿司").frequency_rank);
  EXPECT_LT(ranked.at("寿司").frequency_rank, ranked.at("京").frequency_rank);
  EXPECT_LT(ranked.at("京").frequency_rank, ranked.at("卿").frequency_rank);
  // The outdated 經 is never the headword, however cheap.
  EXPECT_TRUE(ranked.contains("経"));
  EXPECT_LT(plain.at("京").frequency_rank, plain.at("今日").frequency_rank);
}

TEST(Edict, ReadsTheInstalledDictionary) {
  if (!std::filesystem::exists(DEFAULT_PATH)) GTEST_SKIP() << "edict is not installed";
  auto edict = read_file(DEFAULT_PATH);
  ASSERT_TRUE(edict) << edict.error().full();
  EXPECT_GT(edict->lines.size(), 150'000u);
  EXPECT_LT(edict->skipped.size(), 10u);
  EXPECT_TRUE(edict->created);
}

}  // namespace
}  // namespace devserver::edict
