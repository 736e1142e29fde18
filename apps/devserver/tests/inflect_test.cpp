/*
 * Checks the generator of inflected forms in three layers: dictionary codes are mapped to
 * conjugation classes, a class with a text and a reading yields a list of forms, and those forms
 * are written into a dictionary entry. A form is identified by its Japanese name, polarity and
 * tone, and text and reading are inflected side by side. One test ties the generated names to two
 * outside tables, the program's form maps and the page's English messages, so a new form name
 * needs an entry in exactly one of them.
 */
#include "devserver/inflect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "devserver/wordnet.hpp"
#include "kavren/models/form.hpp"

namespace devserver::inflect {
namespace {

// The (text, reading) of one generated form, or nothing when it is missing.
std::optional<std::pair<std::string, std::string>> find(const std::vector<Form>& forms, std::string_view form,
                                                        Polarity polarity, Tone tone) {
  // Stops at the first match, so where one form has two texts only the earlier is seen. The pair
  // is a copy, which lets callers pass a temporary list.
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
  // The class code may stand anywhere in the list: n and vi say nothing about conjugation and are
  // passed over.
  std::vector<std::string> codes{"n", "v5k-s", "vi"};
  EXPECT_EQ(conjugation(codes), Conjugation::GodanIku);
  // Here vs and adj-na give no class, while `conjugations` turns the same codes into SuruNoun and
  // NaAdjective.
  std::vector<std::string> none{"n", "vs", "adj-na"};
  EXPECT_EQ(conjugation(none), std::nullopt);
  std::vector<std::string> adjective{"adj-i"};
  EXPECT_EQ(conjugation(adjective), Conjugation::AdjI);
}

TEST(Inflect, Forms) {
  // One row asks for a single form of a single word; `name` only labels the failure message.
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
  // Rows sharing a class show where it departs from its neighbours: 書く gives 書いて, but 行く gives
  // 行った, which is why it has a class of its own. For 来る the text keeps its kanji while the reading
  // changes stem, 来ない read こない but 来ます read きます, so a row must check both. Suru takes the whole
  // verb 勉強する, whereas SuruNoun starts from the bare noun 勉強 and reaches the same 勉強した. Some rows
  // differ only in the expected text, such as 書かされる and 書かせられる, and both must be generated.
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
      {"te negative naide", "食べる", "たべる", Conjugation::Ichidan, "て形", N, PLAIN, "食べないで", "たべないで"},
      {"te negative nakute", "食べる", "たべる", Conjugation::Ichidan, "て形", N, PLAIN, "食べなくて", "たべなくて"},
      {"volitional negative godan", "書く", "かく", Conjugation::GodanKu, "意向形", N, PLAIN, "書くまい", "かくまい"},
      {"volitional negative ichidan", "食べる", "たべる", Conjugation::Ichidan, "意向形", N, PLAIN, "食べまい",
       "たべまい"},
      {"volitional negative kuru", "来る", "くる", Conjugation::Kuru, "意向形", N, PLAIN, "来るまい", "くるまい"},
      {"suru noun past", "勉強", "べんきょう", Conjugation::SuruNoun, "過去形", P, PLAIN, "勉強した", "べんきょうした"},
      {"suru noun potential", "勉強", "べんきょう", Conjugation::SuruNoun, "可能形", P, PLAIN, "勉強できる",
       "べんきょうできる"},
      {"na attributive", "静か", "しずか", Conjugation::NaAdjective, "連体形", P, PLAIN, "静かな", "しずかな"},
      {"na past", "静か", "しずか", Conjugation::NaAdjective, "過去形", P, PLAIN, "静かだった", "しずかだった"},
      {"na polite negative", "静か", "しずか", Conjugation::NaAdjective, "現在形", N, POLITE, "静かじゃありません",
       "しずかじゃありません"},
      {"classical plain", "あり得", "ありう", Conjugation::Classical, "現在形", P, PLAIN, "あり得", "ありう"},
      // the forms learners type that the program's table does not name
      {"progressive", "食べる", "たべる", Conjugation::Ichidan, "ている形", P, PLAIN, "食べている", "たべている"},
      {"progressive godan", "読む", "よむ", Conjugation::GodanMu, "ている形", P, PLAIN, "読んでいる", "よんでいる"},
      {"progressive polite negative", "見る", "みる", Conjugation::Ichidan, "ている形", N, POLITE, "見ていません",
       "みていません"},
      {"causative passive", "食べる", "たべる", Conjugation::Ichidan, "使役受身形", P, PLAIN, "食べさせられる",
       "たべさせられる"},
      {"causative passive short", "書く", "かく", Conjugation::GodanKu, "使役受身形", P, PLAIN, "書かされる",
       "かかされる"},
      {"causative passive long", "書く", "かく", Conjugation::GodanKu, "使役受身形", P, PLAIN, "書かせられる",
       "かかせられる"},
      {"causative passive su", "話す", "はなす", Conjugation::GodanSu, "使役受身形", P, PLAIN, "話させられる",
       "はなさせられる"},
      {"nara", "食べる", "たべる", Conjugation::Ichidan, "なら形", P, PLAIN, "食べるなら", "たべるなら"},
      {"nara negative", "来る", "くる", Conjugation::Kuru, "なら形", N, PLAIN, "来ないなら", "こないなら"},
      {"adjective nara", "高い", "たかい", Conjugation::AdjI, "なら形", P, PLAIN, "高いなら", "たかいなら"},
      {"na nara", "静か", "しずか", Conjugation::NaAdjective, "なら形", P, PLAIN, "静かなら", "しずかなら"},
      {"progressive spoken", "飲む", "のむ", Conjugation::GodanMu, "ている形", P, PLAIN, "飲んでる", "のんでる"},
      {"progressive spoken negative", "食べる", "たべる", Conjugation::Ichidan, "ている形", N, PLAIN, "食べてない",
       "たべてない"},
      {"past progressive", "飲む", "のむ", Conjugation::GodanMu, "ていた形", P, PLAIN, "飲んでいた", "のんでいた"},
      {"past progressive iku", "行く", "いく", Conjugation::GodanIku, "ていた形", P, PLAIN, "行っていた", "いっていた"},
      {"past progressive polite", "見る", "みる", Conjugation::Ichidan, "ていた形", P, POLITE, "見ていました",
       "みていました"},
      {"past progressive spoken", "食べる", "たべる", Conjugation::Ichidan, "ていた形", P, PLAIN, "食べてた",
       "たべてた"},
      {"past progressive suru noun", "勉強", "べんきょう", Conjugation::SuruNoun, "ていた形", N, POLITE,
       "勉強していませんでした", "べんきょうしていませんでした"},
      {"completion", "食べる", "たべる", Conjugation::Ichidan, "てしまう形", P, PLAIN, "食べてしまう", "たべてしまう"},
      {"completion spoken", "飲む", "のむ", Conjugation::GodanMu, "てしまう形", P, PLAIN, "飲んじゃう", "のんじゃう"},
      {"completion past spoken", "食べる", "たべる", Conjugation::Ichidan, "てしまった形", P, PLAIN, "食べちゃった",
       "たべちゃった"},
      {"completion past spoken de", "飲む", "のむ", Conjugation::GodanMu, "てしまった形", P, PLAIN, "飲んじゃった",
       "のんじゃった"},
      {"completion past spoken kuru", "来る", "くる", Conjugation::Kuru, "てしまった形", P, PLAIN, "来ちゃった",
       "きちゃった"},
      {"completion past polite", "行く", "いく", Conjugation::GodanIku, "てしまった形", P, POLITE, "行ってしまいました",
       "いってしまいました"},
      {"while", "食べる", "たべる", Conjugation::Ichidan, "ながら形", P, PLAIN, "食べながら", "たべながら"},
      {"while godan", "読む", "よむ", Conjugation::GodanMu, "ながら形", P, PLAIN, "読みながら", "よみながら"},
      {"while suru", "勉強", "べんきょう", Conjugation::SuruNoun, "ながら形", P, PLAIN, "勉強しながら",
       "べんきょうしながら"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto forms = conjugate(c.text, c.reading, c.conjugation);
    // This must come before the check below, whose failure message dereferences the result of
    // `find`. As an ASSERT it also ends the whole test at the first missing form, while a wrong
    // text or reading only fails its own row.
    ASSERT_TRUE(find(forms, c.form, c.polarity, c.tone).has_value());
    // A form may have two texts (食べなくて and 食べないで).
    EXPECT_TRUE(std::any_of(forms.begin(), forms.end(), [&](const Form& f) {
      // All five fields must match on the same form. Comparing with the result of `find` would
      // fail for whichever of two texts comes second.
      return f.form == c.form && f.polarity == c.polarity && f.tone == c.tone && f.text == c.expected_text &&
             f.reading == c.expected_reading;
    })) << find(forms, c.form, c.polarity, c.tone)->first;
  }
}

TEST(Inflect, ConjugationsOfASense) {
  using V = std::vector<std::string>;
  // `want` is compared as a vector, so the order of the classes counts as well as their presence.
  struct Case {
    V codes;
    std::vector<Conjugation> want;
  };
  // The result does not follow the order of the codes: adj-na, n, vs gives SuruNoun before
  // NaAdjective. Classical appears for vs-c on its own, but not beside v5s, where the modern class
  // stands alone. Codes that name nothing to conjugate, such as int or n, give an empty list.
  const Case cases[] = {
      {{"v5k-s", "vi"}, {Conjugation::GodanIku}},
      {{"n", "vs"}, {Conjugation::SuruNoun}},
      {{"adj-na", "n"}, {Conjugation::NaAdjective}},
      {{"adj-na", "n", "vs"}, {Conjugation::SuruNoun, Conjugation::NaAdjective}},
      {{"v5s", "vs-c", "vt"}, {Conjugation::GodanSu}},
      {{"vs-c", "vi"}, {Conjugation::Classical}},
      {{"v4r", "vi"}, {Conjugation::Classical}},
      {{"v2a-s"}, {Conjugation::Classical}},
      {{"int"}, {}},
      {{"n"}, {}},
  };
  for (const auto& c : cases) {
    // Taking the first code as the label requires each row to have at least one code.
    SCOPED_TRACE(c.codes.front());
    EXPECT_EQ(conjugations(c.codes), c.want);
  }
}

TEST(Inflect, MissingFormsAndMismatchedReadings) {
  // ある has no plain negative of its own (ない is another word), no
  // progressive and no short causative passive (*あっている, *あらされる);
  // 居る is the progressive's own いる (*いている), while 要る has 要っている.
  auto aru = conjugate("有る", "ある", Conjugation::GodanAru);
  EXPECT_EQ(find(aru, "現在形", N, PLAIN), std::nullopt);
  EXPECT_EQ(find(aru, "ている形", P, PLAIN), std::nullopt);
  EXPECT_EQ(find(aru, "ていた形", P, PLAIN), std::nullopt);
  // Searches by reading across all forms, so the short form would be caught under any name,
  // polarity or tone. The long あらせられる on the next line must still be there.
  EXPECT_FALSE(std::ranges::any_of(aru, [](const Form& f) { return f.reading == "あらされる"; }));
  EXPECT_TRUE(std::ranges::any_of(aru, [](const Form& f) { return f.reading == "あらせられる"; }));
  // Both words are read いる, so the reading alone cannot decide whether the progressive is left
  // out; the next check expects it for the godan verb.
  EXPECT_EQ(find(conjugate("居る", "いる", Conjugation::Ichidan), "ている形", P, PLAIN), std::nullopt);
  EXPECT_EQ(find(conjugate("要る", "いる", Conjugation::GodanRu), "ている形", P, PLAIN),
            (std::pair<std::string, std::string>{"要っている", "いっている"}));
  // A reading that does not end like the class has no forms.
  EXPECT_TRUE(conjugate("食べる", "たべ", Conjugation::GodanKu).empty());
}

// Every generated form is one the program's table names in the other
// language too, or one of the forms learners meet all the time that it does
// not name (the English "to" form among them), which the page names
// instead: its English catalogue holds exactly those.
TEST(Inflect, EveryFormIsNamedByTheProgramOrThePage) {
  std::ifstream file(MEKLO_PAGE_MESSAGES_PATH);
  ASSERT_TRUE(file) << MEKLO_PAGE_MESSAGES_PATH;
  // With exceptions turned off, a syntax error gives a discarded value instead of throwing, so
  // that has to be ruled out before any key is read.
  const auto messages = nlohmann::json::parse(file, nullptr, false);
  ASSERT_FALSE(messages.is_discarded());
  std::set<std::string> page_named;
  // The document is const, so indexing cannot create a missing key: common, inflectionTable and
  // forms all have to exist. Each name needs a non-empty English text, and the names are collected
  // for the comparisons below.
  for (const auto& [name, english] : messages["common"]["inflectionTable"]["forms"].items()) {
    EXPECT_FALSE(english.get<std::string>().empty()) << name;
    page_named.insert(name);
  }
  struct Case {
    std::string text;
    std::string reading;
    Conjugation conjugation;
  };
  // One word for each class listed. Several godan classes, GodanMu and GodanSu among them, are not
  // here, so a form name that only they produced would go unnoticed by this test.
  const Case cases[] = {
      {"食べる", "たべる", Conjugation::Ichidan},   {"くれる", "くれる", Conjugation::IchidanKureru},
      {"書く", "かく", Conjugation::GodanKu},       {"行く", "いく", Conjugation::GodanIku},
      {"有る", "ある", Conjugation::GodanAru},      {"いらっしゃる", "いらっしゃる", Conjugation::GodanHonorific},
      {"来る", "くる", Conjugation::Kuru},          {"勉強する", "べんきょうする", Conjugation::Suru},
      {"愛する", "あいする", Conjugation::SuruSpecial}, {"信ずる", "しんずる", Conjugation::Zuru},
      {"高い", "たかい", Conjugation::AdjI},        {"いい", "いい", Conjugation::AdjIi},
      {"勉強", "べんきょう", Conjugation::SuruNoun}, {"静か", "しずか", Conjugation::NaAdjective},
      {"あり得", "ありう", Conjugation::Classical},
  };
  const auto& names = kavren::models::form::jpn_form_map();
  // Collects the page names that were really generated, over both the Japanese and the English
  // loop, for the comparison at the end.
  std::set<std::string> met;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto forms = conjugate(c.text, c.reading, c.conjugation);
    EXPECT_FALSE(forms.empty());
    for (const auto& f : forms) {
      auto name = names.find(f.form);
      // A name the page holds must be absent from the program's map; having it in both places
      // fails, so the two cannot drift into different translations of one form.
      if (page_named.contains(f.form)) {
        EXPECT_EQ(name, names.end()) << f.form;
        met.insert(f.form);
        continue;
      }
      // The test against the end comes first because the entry may only be read when the name was
      // found. An entry whose second string is empty counts as unnamed.
      EXPECT_TRUE(name != names.end() && !name->second.second.empty()) << f.form << " " << f.text;
    }
  }
  const auto& english = kavren::models::form::english_form_map();
  // The English side follows the same rule with its own map: a form is named by the page or by the
  // program, not by both. Here presence in the map is enough.
  for (const auto& [lemma, pos] : std::vector<std::pair<std::string, wordnet::Pos>>{
           {"eat", wordnet::Pos::Verb}, {"walk", wordnet::Pos::Verb}, {"dog", wordnet::Pos::Noun},
           {"big", wordnet::Pos::Adjective}}) {
    SCOPED_TRACE(lemma);
    for (const auto& f : wordnet::inflect(lemma, pos, {})) {
      if (page_named.contains(f.form)) {
        EXPECT_FALSE(english.contains(f.form)) << f.form;
        met.insert(f.form);
        continue;
      }
      EXPECT_TRUE(english.contains(f.form)) << f.form << " " << f.text;
    }
  }
  // Closes the check in the other direction: a page name that none of these words produced makes
  // the sets differ, so a message for a form no longer generated fails too.
  EXPECT_EQ(met, page_named);
}

TEST(Inflect, AddsInflectionsToTheEntry) {
  zintral::api::types::ModifiedDictionaryEntry entry;
  entry.headword = "食べる";
  // A fixed id makes the run repeatable; the ids of the inflections are compared between two runs
  // further down.
  entry.id = support::Uuid::from_bytes({1, 2, 3});
  zintral::api::types::DictionaryPronunciation p;
  p.reading = "たべる";
  entry.pronunciations.push_back(p);
  zintral::api::types::DictionarySpelling other;
  other.text = "喰べる";
  entry.spellings.push_back(other);
  // No label is passed here, and the forms of this verb still come out with 動詞 as their part of
  // speech.
  add_inflections(entry, Conjugation::Ichidan);
  ASSERT_FALSE(entry.inflections.empty());
  // The position is part of what is checked: the plain past has to be the fifth form added, so
  // placing a new form ahead of it shifts this index.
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
  // Inflections are appended, not replaced, so the copy must lose both outputs of the first run,
  // the entry's list and the texts on its spelling, before it can be filled again and compared.
  again.inflections.clear();
  again.spellings[0].inflection_texts.clear();
  add_inflections(again, Conjugation::Ichidan);
  EXPECT_EQ(again.inflections, entry.inflections);
  const auto& texts = entry.spellings[0].inflection_texts;
  // Another spelling is conjugated as well, and its forms land on that spelling: 喰べる receives 喰べた.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "喰べた"), texts.end());
}

TEST(Inflect, EveryReadingIsConjugated) {
  zintral::api::types::ModifiedDictionaryEntry entry;
  entry.headword = "行く";
  entry.id = support::Uuid::from_bytes({4, 5, 6});
  // Both readings end in く as the class requires, so each of them can be conjugated.
  for (const char* r : {"いく", "ゆく"}) {
    zintral::api::types::DictionaryPronunciation p;
    p.reading = r;
    entry.pronunciations.push_back(p);
  }
  add_inflections(entry, Conjugation::GodanIku, "動詞");
  auto negative = std::find_if(entry.inflections.begin(), entry.inflections.end(), [](const auto& i) {
    return i.text == "行かない";
  });
  // Ends the test before a past-the-end iterator would be read below.
  ASSERT_NE(negative, entry.inflections.end());
  // One form, one text: both readings on it.
  ASSERT_EQ(negative->pronunciations.size(), 2u);
  // The inflected readings keep the order of the entry's own: いく was added first, so いかない precedes
  // ゆかない.
  EXPECT_EQ(negative->pronunciations[0].reading, "いかない");
  EXPECT_EQ(negative->pronunciations[1].reading, "ゆかない");
  // The two readings share one inflection, yet each has its own id.
  EXPECT_NE(negative->pronunciations[0].id, negative->pronunciations[1].id);
  // Had each reading made its own inflection, 行かない would be counted twice here.
  EXPECT_EQ(std::count_if(entry.inflections.begin(), entry.inflections.end(),
                          [](const auto& i) { return i.text == "行かない"; }),
            1);

  // A second class's forms follow with their own label and fresh ids.
  size_t before = entry.inflections.size();
  // The entry becomes another word but keeps its id and the inflections it already has, so the
  // next call has to add to a filled list.
  entry.headword = "静か";
  // Drops ゆく, leaving a single reading to overwrite; otherwise the verb's reading would be
  // conjugated as an adjective too.
  entry.pronunciations.resize(1);
  entry.pronunciations[0].reading = "しずか";
  // Appending may move the list's storage, so `negative` must not be used after this call.
  add_inflections(entry, Conjugation::NaAdjective, "名詞・形容動詞");
  // Guards the index below: `before` is the old size, and so the position of the first appended
  // form.
  ASSERT_GT(entry.inflections.size(), before);
  EXPECT_EQ(entry.inflections[before].pos, "名詞・形容動詞");
  // Both are the first form of their call and the entry id is the same, so an id built from just
  // those two things would repeat here.
  EXPECT_NE(entry.inflections[before].id, entry.inflections[0].id);
}

}  // namespace
}  // namespace devserver::inflect
