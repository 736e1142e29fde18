#include "devserver/edict.hpp"

#include <filesystem>

#include <gtest/gtest.h>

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
      {{"unc"}, "unc"},
      {{"adj-no", "adj-t"}, "adj-no,adj-t"},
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
  EXPECT_EQ(go.senses[0].definition, "to go");

  // 犬 and いぬ say the same and share the reading; the other 犬 differs.
  const auto& dog = entries[1];
  EXPECT_EQ(dog.headword, "犬");
  EXPECT_EQ(dog.frequency_rank, 2);
  ASSERT_EQ(dog.pronunciations.size(), 1u);
  EXPECT_TRUE(dog.spellings.empty());
  const auto& snoop = entries[2];
  EXPECT_EQ(snoop.frequency_rank, 3);
  ASSERT_TRUE(snoop.senses[0].translations.at("eng").qualifier);
  EXPECT_EQ(snoop.senses[0].translations.at("eng").qualifier->text, "derog");
  EXPECT_NE(snoop.id, dog.id);

  // The same file gives the same ids.
  auto again = build_entries(parse(SAMPLE));
  EXPECT_EQ(again, entries);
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
