/*
 * Checks how Japanese readings and typed Latin text are brought to comparable spellings. romaji
 * spells a kana reading through the SPELLED table, while romaji_keys turns typed text into one or
 * more candidates in that same spelling, and the lengthless forms drop long vowels so that tokyo
 * and toukyou meet. The smaller steps these build on are tested by themselves. The last tests
 * cover text helpers from utils: full-text search quoting, lower case and decoding.
 */
#include "kavren/dict/kana.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavren/utils.hpp"
#include "support/utf8.hpp"

namespace kavren::dict::kana {
namespace {

using Keys = std::vector<std::string>;

TEST(Kana, SpelledTableShipsWholeAndUnique) {
  // The size is in bytes. Together with the line and entry counts it catches a lost or doubled
  // entry, since a repeated key would leave fewer than 153 in the map.
  EXPECT_EQ(SPELLED_TEXT.size(), 1394u);
  EXPECT_TRUE(SPELLED_TEXT.starts_with("\n    きゃ:kya"));
  size_t lines = 0;
  for (char c : SPELLED_TEXT) lines += c == '\n' ? 1 : 0;
  EXPECT_EQ(lines, 22u);  // the leading break and one per line
  EXPECT_EQ(SPELLED->size(), 153u);
  EXPECT_EQ(SPELLED->at(U"ぢゃ"), "ja");
  EXPECT_EQ(SPELLED->at(U"は"), "ha");
  EXPECT_EQ(SPELLED->at(U"を"), "o");
  EXPECT_EQ(SPELLED->at(U"てぃ"), "ti");
  // These two marks have no spelling of their own: one doubles the consonant after it, the other
  // repeats the vowel before it.
  EXPECT_EQ(SPELLED->count(U"っ"), 0u);
  EXPECT_EQ(SPELLED->count(U"ー"), 0u);
}

TEST(Kana, Hiragana) {
  // The two blocks lie 0x60 apart: U+30A1 becomes U+3041. The shift ends at U+30F6, so ヷ, ー and
  // the marks after it stay as they are.
  EXPECT_EQ(hiragana(U'ァ'), U'ぁ');
  EXPECT_EQ(hiragana(U'ヶ'), U'ゖ');
  EXPECT_EQ(hiragana(U'ヴ'), U'ゔ');
  for (char32_t kept : {U'ー', U'ヷ', U'ヺ', U'・', U'ヽ', U'ゝ', U'あ', U'a', U'猫'}) {
    EXPECT_EQ(hiragana(kept), kept) << static_cast<uint32_t>(kept);
  }
}

TEST(Kana, Romaji) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The small っ doubles the first letter of the next syllable, so まっちゃ gives maccha, and gives
  // nothing at the end of a text. A ー repeats the last vowel at most twice, and does nothing after
  // ん. Characters outside the table are dropped.
  const Case cases[] = {
      {"カタカナ", "katakana"},   {"がっこう", "gakkou"},     {"まっちゃ", "maccha"},
      {"きっぷ", "kippu"},        {"コーヒー", "koohii"},     {"ラーメン", "raamen"},
      {"ぢゃ", "ja"},             {"ヴ", "vu"},               {"かんい", "kani"},
      {"とうきょう", "toukyou"},  {"こんにちは", "konnichiha"}, {"っ", ""},
      {"ー", ""},                 {"ヷ", ""},                 {"ABC", ""},
      {"あーーー", "aaa"},        {"あーー", "aaa"},          {"んー", "n"},
      {"ちぇっちゃ", "checcha"},  {"てぃ", "ti"},             {"ゐゑを", "ieo"},
      {"ねこ 1!", "neko"},        {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(romaji(c.in), c.out);
  }
}

TEST(Kana, LengthlessAndShortVowels) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Doubled vowels shrink to one and ou becomes o, but ei is kept.
  const Case cases[] = {
      {"toukyou", "tokyo"}, {"ookii", "oki"}, {"koohii", "kohi"}, {"nee", "ne"},
      {"raamen", "ramen"},  {"ei", "ei"},     {"ouu", "o"},       {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lengthless(c.in), c.out);
  }
  EXPECT_EQ(short_vowels("aaiioou"), "aiou");
  // short_vowels only shrinks doubled vowels; ou is left to lengthless.
  EXPECT_EQ(short_vowels("toukyou"), "toukyou");
}

TEST(Kana, SpellingAndRewrite) {
  // The last argument lists the letters that may follow. The one found is taken along, so three
  // characters are replaced by sha; with i, or with nothing after sy, there is no match. An empty
  // list, as with si, asks for no following letter.
  EXPECT_EQ(spelling(U"sya", 0, U"sy", U"sh", U"auo"), (Rewrite{3, U"sha"}));
  EXPECT_EQ(spelling(U"syi", 0, U"sy", U"sh", U"auo"), std::nullopt);
  EXPECT_EQ(spelling(U"sy", 0, U"sy", U"sh", U"auo"), std::nullopt);
  EXPECT_EQ(spelling(U"asi", 1, U"si", U"shi", U""), (Rewrite{2, U"shi"}));
  EXPECT_EQ(spelling(U"s", 0, U"si", U"shi", U""), std::nullopt);
  // Rewritten text is not matched again in the same pass.
  auto twice = [](std::u32string_view c, size_t i) { return spelling(c, i, U"a", U"aa", U""); };
  EXPECT_EQ(rewrite(U"aba", twice), U"aabaa");
  EXPECT_EQ(stops(U"matcha tempura shimbun"), "maccha tenpura shinbun");
  EXPECT_EQ(kunrei().size(), 11u);
}

TEST(Kana, RomajiKeys) {
  struct Case {
    std::string in;
    Keys out;
  };
  // The first key is the typed text after lower case, hyphens and stops; further ones respell it,
  // and their order counts. In tuudii, tu and di can each stay or change, which gives four. shu
  // and chu contain hu but must not gain an fu form. A double n is shortened at the end or before
  // a consonant, not before a vowel or y. Text with digits, kana or a leading hyphen gives no key
  // at all.
  const Case cases[] = {
      {"Tokyo", {"tokyo"}},
      {"matcha", {"maccha"}},
      {"Tempura", {"tenpura"}},
      {"shimbun", {"shinbun"}},
      {"kan'i", {"kani"}},
      {"a b", {"ab"}},
      {"tyotto", {"tyotto", "chotto"}},
      {"sinbun", {"sinbun", "shinbun"}},
      {"tiisai", {"tiisai", "chiisai"}},
      {"zisyo", {"zisyo", "jisho"}},
      {"huji", {"huji", "fuji"}},
      {"honn", {"honn", "hon"}},
      {"sannpo", {"sannpo", "sanpo"}},
      {"onna", {"onna"}},
      {"kinnyoubi", {"kinnyoubi"}},
      {"shu", {"shu"}},
      {"chu", {"chu"}},
      {"tsi", {"tsi"}},
      {"ko-hi-", {"koohii"}},
      {"k-", {"k"}},
      // Two hyphens lengthen a vowel at most, as two marks do in a reading.
      {"a--", {"aaa"}},
      {"a---", {"aaa"}},
      {"ko---hi-", {"kooohii"}},
      {"koohii kappu", {"koohiikappu"}},
      // e after sy, ty, zy and jy.
      {"burokkutyeen", {"burokkutyeen", "burokkucheen"}},
      {"syeeku", {"syeeku", "sheeku"}},
      {"zyetto", {"zyetto", "jetto"}},
      {"jyetto", {"jyetto", "jetto"}},
      // A doubled consonant is rewritten with the syllable after it.
      {"sutahhu", {"sutahhu", "sutaffu"}},
      {"intaakarezzi", {"intaakarezzi", "intaakarejji"}},
      {"matti", {"matti", "macchi"}},
      {"zassi", {"zassi", "zasshi"}},
      {"hossyu", {"hossyu", "hosshu"}},
      // The table's own ti, di, tu, du and wo beside Kunrei spellings.
      {"tuudii", {"tuudii", "tsuujii", "tuujii", "tsuudii"}},
      {"paatii", {"paatii", "paachii"}},
      {"tabemasita", {"tabemasita", "tabemashita"}},
      {"東京", {}},
      {"-ko", {}},
      {"ko2", {}},
      {"", {}},
      {"ねこ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(romaji_keys(c.in), c.out);
  }
}

TEST(Kana, LengthlessKeys) {
  struct Case {
    std::string in;
    Keys out;
  };
  // A final wa also gives ha, because romaji spells こんにちは as konnichiha. Keys that become equal
  // once shortened appear once.
  const Case cases[] = {
      {"konnichiwa", {"konnichiwa", "konnichiha"}},
      {"wa", {"wa", "ha"}},
      {"toukyou", {"tokyo"}},
      {"tiisai", {"tisai", "chisai"}},
      {"jyuu", {"jyu", "ju"}},
      {"Tokyo", {"tokyo"}},
      {"東京", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lengthless_keys(c.in), c.out);
  }
}

TEST(Utils, EscapeFtsString) {
  struct Case {
    std::string in;
    std::string quoted;
    std::string bound;
  };
  // The quoted form also doubles single quotes, as needed inside an SQL literal; the bound form
  // goes in as a parameter and leaves them. Both drop a NUL character, and the last case gives its
  // length because the literal would otherwise end at the NUL.
  const Case cases[] = {
      {"neko", "\"neko\"", "\"neko\""},
      {"", "\"\"", "\"\""},
      {"it's", "\"it''s\"", "\"it's\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\"", "\"say \"\"hi\"\"\""},
      {"\" OR *", "\"\"\" OR *\"", "\"\"\" OR *\""},
      {std::string("ne\0ko", 5), "\"neko\"", "\"neko\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utils::escape_fts_string(c.in), c.quoted);
    EXPECT_EQ(utils::fts_phrase(c.in), c.bound);
  }
}

TEST(Utils, UnicodeLowerAndChars) {
  EXPECT_EQ(utils::unicode_lower("ÉCOLE Straße"), "école straße");
  EXPECT_EQ(utils::unicode_lower("ΟΔΟΣ"), "\u03bf\u03b4\u03bf\u03c2");  // final sigma
  // One character becomes two, i and a combining dot, so lower case can change the length of a
  // text.
  EXPECT_EQ(utils::unicode_lower("İ"), "i\u0307");
  EXPECT_EQ(utils::unicode_lower("ABC"), "abc");
  EXPECT_EQ(utils::unicode_lower("ネコ"), "ネコ");
  EXPECT_EQ(utils::unicode_lower("猫Ａ"), "猫ａ");  // fullwidth letters have case
  // A byte that is not valid UTF-8 becomes U+FFFD, here and in chars.
  EXPECT_EQ(utils::unicode_lower("猫\xff"), "猫\xef\xbf\xbd");
  EXPECT_EQ(utils::chars("aネ\xff"), (std::u32string{U'a', U'ネ', 0xfffd}));
  EXPECT_EQ(support::utf8::char_count("食べる"), 3u);
  EXPECT_EQ(utils::text(U"食べる"), "食べる");
}

}  // namespace
}  // namespace kavren::dict::kana
