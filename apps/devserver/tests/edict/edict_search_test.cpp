// The whole dictionary built from the installed EDICT, IPAdic, KANJIDIC and
// WordNet, encrypted as the program keeps it, and searched: inflected, kana
// and romaji queries find their word, frequent words come first, English
// words answer, "to eat" finds eat; everyday words, and the everyday
// greetings and words written in kana as a rule, read common under their
// usual spelling; and the first-entry table on the ranks of EDICT's file
// order, which shows the rows the ranks fixed.
#include "../edict_search.hpp"

#include <gtest/gtest.h>

#include "../dictionary_figures.hpp"
#include "devserver/edict.hpp"
#include "devserver/frequency.hpp"

namespace {

using devserver::testing::EntrySenses;
using devserver::testing::SenseWords;

bool has_any(const SenseWords& s, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) {
    return std::find(s.japanese.begin(), s.japanese.end(), w) != s.japanese.end();
  });
}

// The Japanese words of the senses a learner meets first stand on the senses
// they mean, and examples under the words of their own sense.
void expect_words_on_their_senses(const std::vector<EntrySenses>& probed) {
  auto entry = [&](std::string_view word) -> const std::vector<SenseWords>& {
    static const std::vector<SenseWords> none;
    auto it = std::find_if(probed.begin(), probed.end(), [&](const auto& p) { return p.word == word; });
    return it == probed.end() ? none : it->senses;
  };
  auto defined = [](const std::vector<SenseWords>& senses, std::string_view part) -> const SenseWords* {
    auto it = std::find_if(senses.begin(), senses.end(),
                           [&](const auto& s) { return s.definition.find(part) != std::string::npos; });
    return it == senses.end() ? nullptr : &*it;
  };
  auto with_example = [](const std::vector<SenseWords>& senses, std::string_view part) -> const SenseWords* {
    auto it = std::find_if(senses.begin(), senses.end(), [&](const auto& s) {
      return std::any_of(s.examples.begin(), s.examples.end(),
                         [&](const std::string& e) { return e.find(part) != std::string::npos; });
    });
    return it == senses.end() ? nullptr : &*it;
  };
  struct Case {
    std::string word;
    std::string sense;  // a part of its definition, or of an example when `example`
    bool example;
    std::vector<std::string_view> not_there;
    std::vector<std::string_view> there;  // any of them
  };
  const Case cases[] = {
      {"spring", "season of growth", false, {"泉", "発条", "湧水"}, {"春"}},
      {"spring", "metal elastic device", false, {}, {"発条", "バネ", "ばね"}},
      {"small", "slender part of the back", false, {"少", "小", "プチ"}, {}},
      {"sun", "source of light and heat", false, {"寸"}, {"太陽"}},
      {"cold", "viral infection", false, {"寒気", "冷気"}, {"風邪"}},
      {"light", "electromagnetic radiation", false, {"軽"}, {"光"}},
      {"letter", "written message", false, {"字", "文字"}, {"手紙"}},
      {"book", "written work", false, {}, {"本"}},
      {"sake", "for your sake", true, {"日本酒"}, {}},
      {"water", "territorial waters", true, {"積水"}, {}},
      // Meanings the English word only shares: their synsets name another word first.
      {"mean", "statistical norm", false, {"卑劣"}, {}},
      {"manage", "be successful", false, {"取り締まる"}, {}},
      {"middle", "equally distant from the extremes", false, {"中途半端"}, {}},
      {"long", "good at remembering", false, {"粘り強い"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + ": " + c.sense);
    const auto& senses = entry(c.word);
    const SenseWords* s = c.example ? with_example(senses, c.sense) : defined(senses, c.sense);
    if (s == nullptr) {
      // A check of a sense that is not there checks nothing.
      ADD_FAILURE() << "no such sense";
      continue;
    }
    for (auto w : c.not_there) EXPECT_FALSE(has_any(*s, {w})) << w;
    if (!c.there.empty()) {
      EXPECT_TRUE(std::any_of(c.there.begin(), c.there.end(), [&](auto w) { return has_any(*s, {w}); }));
    }
  }
  // small: the adjective first.
  ASSERT_FALSE(entry("small").empty());
  EXPECT_EQ(entry("small").front().pos, "adjective");
}

// The ranks alone (no database): every everyday word, and every everyday
// word written in kana as a rule, heads an entry inside the "common" bound.
TEST(EdictDictionary, EverydayWordsAreCommonHeadwords) {
  auto sources = devserver::dictionary::default_sources(devserver::edict::DEFAULT_PATH);
  auto edict = devserver::edict::read_file(sources.edict);
  ASSERT_TRUE(edict) << edict.error().full();
  auto costs = devserver::frequency::read_ipadic(sources.ipadic);
  ASSERT_TRUE(costs) << costs.error().full();
  auto kanji = devserver::frequency::read_kanjidic(sources.kanjidic);
  ASSERT_TRUE(kanji) << kanji.error().full();
  auto entries = devserver::edict::build_entries(*edict, {&*costs, &*kanji});
  std::map<std::string, int32_t> best;
  for (const auto& e : entries) {
    auto [it, inserted] = best.try_emplace(e.headword, *e.frequency_rank);
    if (!inserted) it->second = std::min(it->second, *e.frequency_rank);
  }
  for (const auto* words : {&devserver::testing::everyday_words(), &devserver::testing::everyday_kana_words()}) {
    size_t common = 0;
    for (const auto& word : *words) {
      SCOPED_TRACE(word);
      auto it = best.find(word);
      if (it == best.end()) {
        ADD_FAILURE() << "not a headword";
        continue;
      }
      EXPECT_LE(it->second, devserver::testing::COMMON_RANK);
      if (it->second <= devserver::testing::COMMON_RANK) ++common;
    }
    fmt::print("common or very common: {}/{}\n", common, words->size());
  }
}

TEST(EdictDictionary, WholeDictionaryAnswersItsSearches) {
  devserver::testing::TempRoot root("edict");
  auto sources = devserver::dictionary::default_sources(devserver::edict::DEFAULT_PATH);
  auto pool = devserver::testing::build_and_open(sources, root.path(), 250'000u);
  ASSERT_TRUE(pool);
  devserver::testing::expect_dictionary_answers(*pool);
  devserver::testing::expect_kunrei_readings_found(*pool);

  auto figures = devserver::testing::measure(*pool);
  ASSERT_TRUE(figures) << figures.error().full();
  fmt::print("{}", devserver::testing::report(*figures));
  const auto& words = devserver::testing::everyday_words();
  EXPECT_EQ(figures->words_within(devserver::testing::COMMON_RANK), words.size());
  EXPECT_EQ(figures->kana_words_within(devserver::testing::COMMON_RANK), figures->kana_words.size());
  for (const auto& s : figures->searches) {
    EXPECT_TRUE(s.right()) << s.expected.query << ": " << fmt::format("{}", fmt::join(s.got, " "));
  }
  // Most senses of the frequent English lemmas carry Japanese words, each
  // with its readings; most everyday English words give their usual
  // Japanese word first, and "to VERB" finds the verb.
  EXPECT_GT(figures->english_translated * 2, figures->english_senses);
  EXPECT_EQ(figures->japanese_glosses_read, figures->japanese_glosses);
  EXPECT_GE(figures->english_usual_first(), 85u);
  EXPECT_EQ(figures->to_verbs_right(), figures->verbs());
  // The verbs that are nouns too lead with the verb where the word is mainly
  // one (work, study and rest are mainly nouns).
  for (const auto& e : figures->to_verb_searches) {
    if (e.expected.word == "go" || e.expected.word == "drink" || e.expected.word == "wait" || e.expected.word == "buy") {
      EXPECT_TRUE(e.to_right()) << e.expected.word;
    }
  }
  EXPECT_GE(figures->to_verb_searches_right() * 4, figures->to_verb_searches.size() * 3);
  EXPECT_EQ(figures->phrasal_right(), figures->phrasal.size());
  // English greetings read as common as their Japanese words (good
  // afternoon takes 今日は's rank, common in Japanese, as a common English one).
  for (const auto& w : figures->english_expressions) {
    EXPECT_TRUE(w.rank && *w.rank <= devserver::testing::ENGLISH_COMMON_RANK) << w.word;
  }
  expect_words_on_their_senses(figures->probed);

  auto wrong = devserver::testing::rows_wrong_with_file_order(sources.edict, root.path());
  for (const char* fixed : {"kyou", "sensei", "mizu"}) {
    EXPECT_NE(std::find(wrong.begin(), wrong.end(), fixed), wrong.end()) << fixed;
  }
}

}  // namespace
