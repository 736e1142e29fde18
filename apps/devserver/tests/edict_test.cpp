#include "devserver/edict.hpp"

#include <filesystem>
#include <map>
#include <optional>

#include <fmt/format.h>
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
// 逢う and 創る come before the usual 会う and 作る in the file's order.
constexpr std::string_view SPELLINGS =
    "鮨 [すし] /(n) sushi/(P)/\n"
    "鮓 [すし] /(n) sushi/(P)/\n"
    "寿司 [すし] /(ateji) (n) sushi/(P)/\n"
    "逢う [あう] /(v5u,vi) to meet/(P)/\n"
    "会う [あう] /(v5u,vi) to meet/(P)/\n"
    "創る [つくる] /(v5r,vt) to make/(P)/\n"
    "作る [つくる] /(v5r,vt) to make/(P)/\n"
    "子ども [こども] /(n) child/(P)/\n"
    "子供 [こども] /(n) child/(P)/\n"
    "早い [はやい] /(adj-i) early/(P)/\n"
    "速い [はやい] /(adj-i) early/\n"
    "經 [きょう] /(oK) (n) sutra/\n"
    "経 [きょう] /(n) sutra/\n";

// Grades and newspaper ranks as KANJIDIC gives them (鮨 and 鮓 have neither).
constexpr std::string_view KANJI =
    "# KANJIDIC JIS X 0208 Kanji Information File\n"
    "寿 3C77 U5bff B41 G8 S7 F1131 {longevity}\n"
    "司 3B4A U53f8 B30 G4 S5 F793 {director}\n"
    "鮨 6C2D U9ba8 B195 S17 {sushi}\n"
    "逢 3029 U9022 B162 G9 S10 F2177 {meeting}\n"
    "会 3271 U4f1a B9 G2 S6 F4 {meeting}\n"
    "創 416F U5275 B18 G6 S12 F541 {genesis}\n"
    "作 3A6E U4f5c B9 G2 S7 F103 {make}\n"
    "子 3B52 U5b50 B39 G1 S3 F72 {child}\n"
    "供 3621 U4f9b B9 G6 S8 F313 {submit}\n"
    "早 4161 U65e9 B72 G1 S6 F402 {early}\n"
    "速 422E U901f B162 G3 S10 F343 {quick}\n";

std::map<std::string, types::ModifiedDictionaryEntry> by_headword(const std::vector<types::ModifiedDictionaryEntry>& entries) {
  std::map<std::string, types::ModifiedDictionaryEntry> out;
  for (const auto& e : entries) out.emplace(e.headword, e);
  return out;
}

TEST(Edict, HeadwordIsTheFirstRegularSpellingUnlessKanjiShowAnother) {
  frequency::KanjiTable kanji;
  EXPECT_EQ(frequency::add_kanjidic(kanji, KANJI), 0u);
  Edict edict = parse(SPELLINGS);
  auto plain = by_headword(build_entries(edict));
  auto ranked = by_headword(build_entries(edict, frequency::Evidence{nullptr, &kanji}));
  struct Case {
    std::string_view without;  // by EDICT's order alone
    std::string_view with;     // with KANJIDIC
    std::vector<std::string> spellings;
  };
  const Case cases[] = {
      {"鮨", "寿司", {"鮨", "鮓"}},  // only 寿司's kanji are for general use
      {"逢う", "会う", {"逢う"}},   // 逢 is a kanji for names
      {"創る", "作る", {"創る"}},   // 作 far more frequent than 創
      {"子ども", "子供", {"子ども"}},  // 子ども drops the rarer kanji: no telling by kanji, so the kanji form
      {"早い", "早い", {"速い"}},   // the common line stays first
      {"経", "経", {"經"}},         // the outdated 經 is never the headword
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.with);
    ASSERT_TRUE(plain.contains(std::string(c.without)));
    ASSERT_TRUE(ranked.contains(std::string(c.with)));
    const auto& e = ranked.at(std::string(c.with));
    EXPECT_EQ(e.id, plain.at(std::string(c.without)).id);  // the same entry, under its usual spelling
    std::vector<std::string> spellings;
    for (const auto& s : e.spellings) spellings.push_back(s.text);
    EXPECT_EQ(spellings, c.spellings);
  }
}

// IPAdic makes long compounds cheap: 研究所 costs less than 研究, 研 less than
// 研究所's nouns; verbs cost more than nouns.
constexpr std::string_view RANKS =
    "研究所 [けんきゅうじょ] /(n) research institute/(P)/\n"
    "研究 [けんきゅう] /(n,vs) study/research/(P)/\n"
    "研究者 [けんきゅうしゃ] /(n) researcher/(P)/\n"
    "飲む [のむ] /(v5m,vt) to drink/(P)/\n"
    "蝦 [えび] /(n) shrimp/(P)/\n"
    "卿 [きょう] /(n) lord/\n"
    "今日 [きょう] /(n-t) today/(P)/\n";

TEST(Edict, RanksFollowUseWithinEachPartOfSpeech) {
  frequency::WordCosts costs;
  frequency::add_csv(costs,
                     "研究所,1285,1285,3000,名詞,一般,*,*,*,*,研究所,ケンキュウジョ,ケンキュージョ\n"
                     "研究,1285,1285,4000,名詞,サ変接続,*,*,*,*,研究,ケンキュウ,ケンキュー\n"
                     "研究者,1285,1285,3500,名詞,一般,*,*,*,*,研究者,ケンキュウシャ,ケンキューシャ\n"
                     "今日,1314,1314,4263,名詞,副詞可能,*,*,*,*,今日,キョウ,キョー\n"
                     "蝦,1285,1285,9000,名詞,一般,*,*,*,*,蝦,エビ,エビ\n"
                     "卿,1285,1285,1000,名詞,一般,*,*,*,*,卿,キョウ,キョー\n"
                     "飲む,0,0,7000,動詞,自立,*,*,五段・マ行,基本形,飲む,ノム,ノム\n"
                     "書く,0,0,7500,動詞,自立,*,*,五段・カ行イ音便,基本形,書く,カク,カク\n");
  frequency::KanjiTable kanji;
  frequency::add_kanjidic(kanji,
                          "研 3826 U7814 G3 F1148 {polish}\n究 3546 U7a76 G3 F526 {research}\n"
                          "所 3D6A U6240 G3 F115 {place}\n者 3C54 U8005 G3 F38 {someone}\n"
                          "飲 307B U98f2 G3 F969 {drink}\n蝦 6A3A U8766 {shrimp}\n"
                          "卿 3657 U537f G9 {lord}\n今 3A23 U4eca G2 F49 {now}\n日 467C U65e5 G1 F1 {day}\n");
  auto ranked = by_headword(build_entries(parse(RANKS), frequency::Evidence{&costs, &kanji}));
  auto rank = [&](const char* headword) { return ranked.at(headword).frequency_rank.value_or(0); };
  // 研究 is part of 研究所 and 研究者, so it ranks above both, whatever they cost.
  EXPECT_LT(rank("研究"), rank("研究所"));
  EXPECT_LT(rank("研究"), rank("研究者"));
  // The verb 飲む is the cheapest verb: its dear cost against nouns does not count.
  EXPECT_LT(rank("飲む"), rank("蝦"));
  // Common entries first: 卿 is cheap and one kanji, but not (P).
  EXPECT_EQ(rank("卿"), 7);
  // Each entry keeps how much IPAdic shows the word itself used, for the
  // English side to tell two words ranked alike apart.
  std::map<std::string, std::optional<double>> share;
  for (const auto& j : build_japanese(parse(RANKS), frequency::Evidence{&costs, &kanji})) {
    share[j.entry.headword] = j.word_share;
  }
  ASSERT_TRUE(share["研究所"] && share["研究"]);
  EXPECT_LT(*share["研究所"], *share["研究"]);
  EXPECT_EQ(build_japanese(parse(RANKS)).front().word_share, std::nullopt);
  // Without evidence the ranks follow EDICT's order.
  auto plain = by_headword(build_entries(parse(RANKS)));
  EXPECT_EQ(plain.at("研究所").frequency_rank, 1);
  EXPECT_EQ(plain.at("卿").frequency_rank, 7);
}

// The rank of the entry headed `headword` that reads `reading` first.
int32_t rank_of(const std::vector<types::ModifiedDictionaryEntry>& entries, std::string_view headword,
                std::string_view reading) {
  for (const auto& e : entries) {
    if (e.headword == headword && !e.pronunciations.empty() && e.pronunciations.front().reading == reading) {
      return e.frequency_rank.value_or(0);
    }
  }
  ADD_FAILURE() << headword << " " << reading << " is not an entry";
  return 0;
}

// Homophones written with one kanji, and a part read differently in its
// compound: 端 writes three words, so its newspaper frequency is not all
// はし's; 一 is not a word alone as ひと (IPAdic has no such line), so 一つ
// does not lift it over 人; 東京 reads 京 as きょう, not as みやこ.
constexpr std::string_view HOMOPHONES =
    "端 [たん] /(n) origin/\n"
    "端 [はし] /(n) edge/(P)/\n"
    "端 [はた] /(n) side/\n"
    "箸 [はし] /(n) chopsticks/(P)/\n"
    "一 [ひと] /(pref) one/(P)/\n"
    "一つ [ひとつ] /(n) one thing/(P)/\n"
    "人 [ひと] /(n) person/(P)/\n"
    "人々 [ひとびと] /(n) people/(P)/\n"
    "人間 [にんげん] /(n) human being/(P)/\n"
    "京 [きょう] /(n) imperial capital/(P)/\n"
    "京 [みやこ] /(n) seat of government/(P)/\n"
    "東京 [とうきょう] /(n) Tokyo/(P)/\n";

TEST(Edict, RanksHomophonesByTheWordNotTheKanji) {
  frequency::WordCosts costs;
  frequency::add_csv(costs,
                     "甲,1285,1285,1000,名詞,一般,*,*,*,*,甲,コウ,コー\n"
                     "乙,1285,1285,2000,名詞,一般,*,*,*,*,乙,オツ,オツ\n"
                     "丙,1285,1285,3000,名詞,一般,*,*,*,*,丙,ヘイ,ヘイ\n"
                     "箸,1285,1285,5759,名詞,一般,*,*,*,*,箸,ハシ,ハシ\n"
                     "端,1285,1285,5800,名詞,一般,*,*,*,*,端,ハシ,ハシ\n"
                     "端,1285,1285,7311,名詞,一般,*,*,*,*,端,タン,タン\n"
                     "端,1285,1285,8421,名詞,一般,*,*,*,*,端,ハタ,ハタ\n"
                     "一つ,1295,1295,500,名詞,一般,*,*,*,*,一つ,ヒトツ,ヒトツ\n"
                     "人,1285,1285,4000,名詞,一般,*,*,*,*,人,ヒト,ヒト\n"
                     "東京,1293,1293,800,名詞,固有名詞,*,*,*,*,東京,トウキョウ,トーキョー\n"
                     "京,1285,1285,9000,名詞,一般,*,*,*,*,京,キョウ,キョー\n"
                     "京,1285,1285,9900,名詞,一般,*,*,*,*,京,ミヤコ,ミヤコ\n");
  frequency::KanjiTable kanji;
  frequency::add_kanjidic(kanji,
                          "端 433C U7aef G8 F960 {edge}\n箸 4824 U7bb8 G8 F2156 {chopsticks}\n"
                          "一 306C U4e00 G1 F2 {one}\n人 3F4D U4eba G1 F5 {person}\n"
                          "京 357E U4eac G2 F74 {capital}\n東 456C U6771 G2 F37 {east}\n");
  auto entries = build_entries(parse(HOMOPHONES), frequency::Evidence{&costs, &kanji});
  EXPECT_LT(rank_of(entries, "箸", "はし"), rank_of(entries, "端", "はし"));
  EXPECT_LT(rank_of(entries, "人", "ひと"), rank_of(entries, "一", "ひと"));
  EXPECT_LT(rank_of(entries, "京", "きょう"), rank_of(entries, "東京", "とうきょう"));
  EXPECT_GT(rank_of(entries, "京", "みやこ"), rank_of(entries, "東京", "とうきょう"));
  // 京 きょう has its place only as 東京's part; the others rank by their own use.
  auto japanese = build_japanese(parse(HOMOPHONES), frequency::Evidence{&costs, &kanji});
  auto lifted_by = [&](std::string_view headword, std::string_view reading) {
    auto j = std::find_if(japanese.begin(), japanese.end(), [&](const auto& x) {
      return x.entry.headword == headword && x.entry.pronunciations.front().reading == reading;
    });
    return j == japanese.end() ? std::string("(none)") : j->lifted_by;
  };
  EXPECT_EQ(lifted_by("京", "きょう"), "東京");
  EXPECT_EQ(lifted_by("京", "みやこ"), "");
  EXPECT_EQ(lifted_by("東京", "とうきょう"), "");
  EXPECT_EQ(lifted_by("人", "ひと"), "");
}

// Words written in kana as a rule (uk), and greetings written in kana, rank
// by their kana form's use; everyday expressions that EDICT leaves unmarked
// (御免なさい) rank among the common words when IPAdic lists them. Words
// of grammar and talk (お早う, 今晩は, 矢張り) are hardly met in the
// newspapers that KANJIDIC and IPAdic count: their kanji do not hold them
// back. Names of things (鰻 うなぎ) and EDICT's rarer words (偖) keep the
// measure of a kana-only word; compounds count for the kana form only where
// they read it (斑点 はんてん is no compound of 斑 むら).
constexpr std::string_view USUALLY_KANA =
    "お早う [おはよう] /(int) (uk) (abbr) good morning/(P)/\n"
    "今晩は [こんばんは] /(int) (uk) good evening/(P)/\n"
    "矢張り [やはり] /(adv) (uk) as expected/(P)/\n"
    "もしもし /(int) hello (on the phone)/(P)/\n"
    "机 [つくえ] /(n) desk/(P)/\n"
    "鰻 [うなぎ] /(n) (uk) eel/(P)/\n"
    "犬 [いぬ] /(n) dog/(P)/\n"
    "斑 [むら] /(n) (uk) unevenness/(P)/\n"
    "斑点 [はんてん] /(n) spot/\n"
    "斑紋 [はんもん] /(n) spotted pattern/\n"
    "斑猫 [はんみょう] /(n) tiger beetle/\n"
    "柵 [さく] /(n) fence/(P)/\n"
    "偖 [さて] /(conj) (uk) well/\n"
    "頃 [ころ] /(n) time/\n"
    "御免なさい [ごめんなさい] /(exp) (uk) I'm sorry/\n"
    "其の内 [そのうち] /(exp) (uk) before long/\n"
    "そら /(int) look!/there!/\n"
    "明かん [あかん] /(exp) (uk) (ksb:) no good/\n";

TEST(Edict, UsuallyKanaWordsRankByTheirKanaForm) {
  frequency::WordCosts costs;
  frequency::add_csv(costs,
                     "おはよう,3,3,1000,感動詞,*,*,*,*,*,おはよう,オハヨウ,オハヨー\n"
                     "もしもし,3,3,3000,感動詞,*,*,*,*,*,もしもし,モシモシ,モシモシ\n"
                     "こんばんは,3,3,3000,感動詞,*,*,*,*,*,こんばんは,コンバンハ,コンバンワ\n"
                     "ああ,3,3,5000,感動詞,*,*,*,*,*,ああ,アア,アー\n"
                     "やはり,1281,1281,3000,副詞,一般,*,*,*,*,やはり,ヤハリ,ヤハリ\n"
                     "さて,1281,1281,1000,副詞,一般,*,*,*,*,さて,サテ,サテ\n"
                     "とても,1281,1281,5000,副詞,一般,*,*,*,*,とても,トテモ,トテモ\n"
                     "机,1285,1285,3000,名詞,一般,*,*,*,*,机,ツクエ,ツクエ\n"
                     "うなぎ,1285,1285,3000,名詞,一般,*,*,*,*,うなぎ,ウナギ,ウナギ\n"
                     "犬,1285,1285,3000,名詞,一般,*,*,*,*,犬,イヌ,イヌ\n"
                     "むら,1285,1285,3000,名詞,一般,*,*,*,*,むら,ムラ,ムラ\n"
                     "柵,1285,1285,3000,名詞,一般,*,*,*,*,柵,サク,サク\n"
                     "頃,1285,1285,1000,名詞,一般,*,*,*,*,頃,コロ,コロ\n"
                     "紙,1285,1285,5000,名詞,一般,*,*,*,*,紙,カミ,カミ\n"
                     "ごめんなさい,3,3,3000,感動詞,*,*,*,*,*,ごめんなさい,ゴメンナサイ,ゴメンナサイ\n"
                     "そのうち,1281,1281,3000,副詞,一般,*,*,*,*,そのうち,ソノウチ,ソノウチ\n"
                     "そら,3,3,1000,感動詞,*,*,*,*,*,そら,ソラ,ソラ\n"
                     "あかん,3,3,3000,感動詞,*,*,*,*,*,あかん,アカン,アカン\n");
  frequency::KanjiTable kanji;
  frequency::add_kanjidic(kanji,
                          "早 4161 U65e9 G1 F402 {early}\n晩 4855 U6669 G6 F1424 {evening}\n"
                          "矢 4C70 U77e2 G2 F1300 {dart}\n張 4425 U5f35 G5 F305 {stretch}\n"
                          "机 3434 U673a G6 F1600 {desk}\n鰻 5F3D U9c3b G9 {eel}\n犬 3824 U72ac G1 F300 {dog}\n"
                          "斑 484F U6591 G9 {spot}\n柵 3A76 U67f5 G8 F500 {fence}\n"
                          "偖 4D47 U5056 G9 {well}\n頃 3A22 U9803 G8 F300 {time}\n");
  auto entries = build_entries(parse(USUALLY_KANA), frequency::Evidence{&costs, &kanji});
  struct Case {
    std::string_view above, above_reading, below, below_reading;
  };
  const Case cases[] = {
      // IPAdic's cheapest interjection, whatever 早 says
      {"お早う", "おはよう", "もしもし", "もしもし"},
      // a greeting above a noun of as middling a cost and kanji
      {"今晩は", "こんばんは", "机", "つくえ"},
      {"矢張り", "やはり", "机", "つくえ"},
      // a thing's name in kana keeps a kana-only word's measure, below 犬's frequent kanji
      {"犬", "いぬ", "鰻", "うなぎ"},
      // 斑 has no compound that reads むら
      {"柵", "さく", "斑", "むら"},
      // so does an uncommon word: the cheap さて does not lift 偖 above 頃's frequent kanji
      {"頃", "ころ", "偖", "さて"},
      // a greeting written in kana is measured as one written in kana as a rule
      {"もしもし", "もしもし", "机", "つくえ"},
      // an apology EDICT leaves unmarked is as common as IPAdic holds its kana form
      {"御免なさい", "ごめんなさい", "柵", "さく"},
      // a set phrase IPAdic lists as no interjection stays among the uncommon words
      {"柵", "さく", "其の内", "そのうち"},
      // an interjection EDICT writes in kana and leaves unmarked is a cry, not
      // a greeting: no common word, nor measured as one among the rest
      {"柵", "さく", "そら", "そら"},
      {"頃", "ころ", "そら", "そら"},
      // nor is a dialect's word that IPAdic's interjection only spells alike
      {"柵", "さく", "明かん", "あかん"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} over {}", c.above, c.below));
    EXPECT_LT(rank_of(entries, c.above, c.above_reading), rank_of(entries, c.below, c.below_reading));
  }
}

// A common noun made of a common verb's stem and a common noun, read as
// they are, is used nearly as much as its parts (食べ物); one read otherwise
// (見物 けんぶつ, here of as frequent kanji and as dear) is not.
TEST(Edict, FirstDayCompoundsRankNearTheirParts) {
  frequency::WordCosts costs;
  frequency::add_csv(costs,
                     "食べる,1,1,3000,動詞,自立,*,*,一段,基本形,食べる,タベル,タベル\n"
                     "見る,1,1,3000,動詞,自立,*,*,一段,基本形,見る,ミル,ミル\n"
                     "物,1285,1285,3000,名詞,一般,*,*,*,*,物,モノ,モノ\n"
                     "食べ物,1285,1285,6000,名詞,一般,*,*,*,*,食べ物,タベモノ,タベモノ\n"
                     "見物,1285,1285,6000,名詞,一般,*,*,*,*,見物,ケンブツ,ケンブツ\n"
                     "机,1285,1285,4000,名詞,一般,*,*,*,*,机,ツクエ,ツクエ\n");
  frequency::KanjiTable kanji;
  frequency::add_kanjidic(kanji, "食 3F29 U98df G2 F328 {eat}\n物 4A2A U7269 G3 F215 {thing}\n"
                                 "見 382B U898b G1 F328 {see}\n机 3434 U673a G6 F1600 {desk}\n");
  constexpr std::string_view WORDS =
      "食べる [たべる] /(v1,vt) to eat/(P)/\n"
      "見る [みる] /(v1,vt) to see/(P)/\n"
      "物 [もの] /(n) thing/(P)/\n"
      "食べ物 [たべもの] /(n) food/(P)/\n"
      "見物 [けんぶつ] /(n,vs) sightseeing/(P)/\n"
      "机 [つくえ] /(n) desk/(P)/\n";
  auto entries = build_entries(parse(WORDS), frequency::Evidence{&costs, &kanji});
  EXPECT_LT(rank_of(entries, "食べ物", "たべもの"), rank_of(entries, "机", "つくえ"));
  EXPECT_LT(rank_of(entries, "食べ物", "たべもの"), rank_of(entries, "見物", "けんぶつ"));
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
