#include "devserver/inflect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace devserver::inflect {
namespace {

// The (text, reading) of one generated form, or nothing when it is missing.
std::optional<std::pair<std::string, std::string>> find(const std::vector<Form>& forms, std::string_view form,
                                                        Polarity polarity, Tone tone) {
  for (const auto& f : forms) {
    if (f.form == form && f.polarity == polarity && f.tone == tone) return std::pair{f.text, f.reading};
  }
  return std::nullopt;
}

constexpr auto P = Polarity::Positive;
constexpr auto N = Polarity::Negative;
constexpr auto PLAIN = Tone::Plain;
constexpr auto POLITE = Tone::Polite;

TEST(Inflect, ConjugationFromCodes) {
  std::vector<std::string> codes{"n", "v5k-s", "vi"};
  EXPECT_EQ(conjugation(codes), Conjugation::GodanIku);
  std::vector<std::string> none{"n", "vs", "adj-na"};
  EXPECT_EQ(conjugation(none), std::nullopt);
  std::vector<std::string> adjective{"adj-i"};
  EXPECT_EQ(conjugation(adjective), Conjugation::AdjI);
}

TEST(Inflect, Forms) {
  struct Case {
    std::string name;
    std::string text;
    std::string reading;
    Conjugation conjugation;
    std::string form;
    Polarity polarity;
    Tone tone;
    std::string expected_text;
    std::string expected_reading;
  };
  const Case cases[] = {
      {"ichidan past", "食べる", "たべる", Conjugation::Ichidan, "過去形", P, PLAIN, "食べた", "たべた"},
      {"ichidan polite past", "食べる", "たべる", Conjugation::Ichidan, "過去形", P, POLITE, "食べました", "たべました"},
      {"ichidan negative", "食べる", "たべる", Conjugation::Ichidan, "現在形", N, PLAIN, "食べない", "たべない"},
      {"ichidan polite negative past", "食べる", "たべる", Conjugation::Ichidan, "過去形", N, POLITE,
       "食べませんでした", "たべませんでした"},
      {"ichidan potential", "食べる", "たべる", Conjugation::Ichidan, "可能形", P, PLAIN, "食べられる", "たべられる"},
      {"ichidan te", "食べる", "たべる", Conjugation::Ichidan, "て形", P, PLAIN, "食べて", "たべて"},
      {"kureru imperative", "くれる", "くれる", Conjugation::IchidanKureru, "命令形", P, PLAIN, "くれ", "くれ"},
      {"godan ku te", "書く", "かく", Conjugation::GodanKu, "て形", P, PLAIN, "書いて", "かいて"},
      {"godan ku potential", "書く", "かく", Conjugation::GodanKu, "可能形", P, PLAIN, "書ける", "かける"},
      {"godan u negative", "買う", "かう", Conjugation::GodanU, "現在形", N, PLAIN, "買わない", "かわない"},
      {"godan u volitional", "買う", "かう", Conjugation::GodanU, "意向形", P, PLAIN, "買おう", "かおう"},
      {"iku past", "行く", "いく", Conjugation::GodanIku, "過去形", P, PLAIN, "行った", "いった"},
      {"godan mu past", "読む", "よむ", Conjugation::GodanMu, "過去形", P, PLAIN, "読んだ", "よんだ"},
      {"godan gu te", "泳ぐ", "およぐ", Conjugation::GodanGu, "て形", P, PLAIN, "泳いで", "およいで"},
      {"godan su past", "話す", "はなす", Conjugation::GodanSu, "過去形", P, PLAIN, "話した", "はなした"},
      {"godan tsu passive", "待つ", "まつ", Conjugation::GodanTsu, "受身形", P, PLAIN, "待たれる", "またれる"},
      {"godan ru conditional", "帰る", "かえる", Conjugation::GodanRu, "仮定形", P, PLAIN, "帰れば", "かえれば"},
      {"godan ru causative", "帰る", "かえる", Conjugation::GodanRu, "使役形", P, PLAIN, "帰らせる", "かえらせる"},
      {"tou te", "問う", "とう", Conjugation::GodanUSpecial, "て形", P, PLAIN, "問うて", "とうて"},
      {"aru zu", "有る", "ある", Conjugation::GodanAru, "ず形", N, PLAIN, "有らず", "あらず"},
      {"honorific polite", "いらっしゃる", "いらっしゃる", Conjugation::GodanHonorific, "現在形", P, POLITE,
       "いらっしゃいます", "いらっしゃいます"},
      {"kuru negative", "来る", "くる", Conjugation::Kuru, "現在形", N, PLAIN, "来ない", "こない"},
      {"kuru polite", "来る", "くる", Conjugation::Kuru, "現在形", P, POLITE, "来ます", "きます"},
      {"kuru compound te", "やって来る", "やってくる", Conjugation::Kuru, "て形", P, PLAIN, "やって来て", "やってきて"},
      {"suru past", "勉強する", "べんきょうする", Conjugation::Suru, "過去形", P, PLAIN, "勉強した", "べんきょうした"},
      {"suru potential", "勉強する", "べんきょうする", Conjugation::Suru, "可能形", P, PLAIN, "勉強できる",
       "べんきょうできる"},
      {"suru kanji", "為る", "する", Conjugation::Suru, "現在形", N, PLAIN, "為ない", "しない"},
      {"suru zu", "為る", "する", Conjugation::Suru, "ず形", N, PLAIN, "為ず", "せず"},
      {"special suru negative", "愛する", "あいする", Conjugation::SuruSpecial, "現在形", N, PLAIN, "愛さない",
       "あいさない"},
      {"zuru polite", "信ずる", "しんずる", Conjugation::Zuru, "現在形", P, POLITE, "信じます", "しんじます"},
      {"tai", "食べる", "たべる", Conjugation::Ichidan, "たい形", P, PLAIN, "食べたい", "たべたい"},
      {"adjective past", "高い", "たかい", Conjugation::AdjI, "過去形", P, PLAIN, "高かった", "たかかった"},
      {"adjective negative polite", "高い", "たかい", Conjugation::AdjI, "現在形", N, POLITE, "高くないです",
       "たかくないです"},
      {"adjective adverb", "高い", "たかい", Conjugation::AdjI, "副詞形", P, PLAIN, "高く", "たかく"},
      {"ii negative", "いい", "いい", Conjugation::AdjIi, "現在形", N, PLAIN, "よくない", "よくない"},
      {"ii present", "いい", "いい", Conjugation::AdjIi, "現在形", P, POLITE, "いいです", "いいです"},
      {"kakkoii past", "格好いい", "かっこいい", Conjugation::AdjIi, "過去形", P, PLAIN, "格好よかった",
       "かっこよかった"},
      {"kana text", "たべる", "たべる", Conjugation::Ichidan, "過去形", P, PLAIN, "たべた", "たべた"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto forms = conjugate(c.text, c.reading, c.conjugation);
    auto found = find(forms, c.form, c.polarity, c.tone);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->first, c.expected_text);
    EXPECT_EQ(found->second, c.expected_reading);
  }
}

TEST(Inflect, MissingFormsAndMismatchedReadings) {
  // ある has no plain negative of its own (ない is another word).
  EXPECT_EQ(find(conjugate("有る", "ある", Conjugation::GodanAru), "現在形", N, PLAIN), std::nullopt);
  // A reading that does not end like the class has no forms.
  EXPECT_TRUE(conjugate("食べる", "たべ", Conjugation::GodanKu).empty());
  // Every form name is one the entry tree orders.
  for (const auto& f : conjugate("食べる", "たべる", Conjugation::Ichidan)) {
    EXPECT_NE(f.form.find("形"), std::string::npos) << f.form;
  }
}

TEST(Inflect, AddsInflectionsToTheEntry) {
  zintral::api::types::ModifiedDictionaryEntry entry;
  entry.headword = "食べる";
  entry.id = support::Uuid::from_bytes({1, 2, 3});
  zintral::api::types::DictionaryPronunciation p;
  p.reading = "たべる";
  entry.pronunciations.push_back(p);
  zintral::api::types::DictionarySpelling other;
  other.text = "喰べる";
  entry.spellings.push_back(other);
  add_inflections(entry, Conjugation::Ichidan);
  ASSERT_FALSE(entry.inflections.empty());
  const auto& past = entry.inflections[4];
  EXPECT_EQ(past.text, "食べた");
  EXPECT_EQ(past.form, "過去形");
  EXPECT_EQ(past.form_sequence, 20);
  EXPECT_EQ(past.form_translations.eng, "past");
  EXPECT_EQ(past.pos, "動詞");
  ASSERT_EQ(past.pronunciations.size(), 1u);
  EXPECT_EQ(past.pronunciations[0].reading, "たべた");
  EXPECT_NE(entry.inflections[0].id, entry.inflections[1].id);
  // The same entry gives the same ids again.
  auto again = entry;
  again.inflections.clear();
  again.spellings[0].inflection_texts.clear();
  add_inflections(again, Conjugation::Ichidan);
  EXPECT_EQ(again.inflections, entry.inflections);
  const auto& texts = entry.spellings[0].inflection_texts;
  EXPECT_NE(std::find(texts.begin(), texts.end(), "喰べた"), texts.end());
}

}  // namespace
}  // namespace devserver::inflect
