#include "kavren/dict/suggestions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavren/dict/kana.hpp"
#include "kavren/utils.hpp"
#include "kavren_testing/memory_dictionary.hpp"

namespace kavren::dict::suggestions {
namespace {

using Words = std::vector<std::string>;

TEST(Suggestions, Edits) {
  struct Case {
    std::string a;
    std::string b;
    size_t distance;
  };
  const Case cases[] = {
      {"ab", "ba", 1},     {"ca", "abc", 3},  {"flaw", "lawn", 2}, {"", "abc", 3}, {"abc", "", 3},
      {"", "", 0},         {"tabe", "tabe", 0}, {"ねこ", "ねご", 1}, {"kitten", "sitting", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(edits(utils::chars(c.a), utils::chars(c.b)), c.distance);
  }
}

TEST(Suggestions, Windows) {
  struct Case {
    size_t n;
    Window window;
  };
  const Case cases[] = {
      {4, {3, 5, 1}},   {7, {6, 8, 1}},    {8, {6, 10, 2}},  {11, {9, 13, 2}},
      {12, {9, 15, 3}}, {15, {12, 18, 3}}, {32, {24, 40, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(window(c.n), c.window);
  }
}

// Rows written straight into the two tables the suggestions read.
class SuggestionsDb : public kavren::testing::MemoryDictionary {
 protected:
  void entry(const std::string& lang, const std::string& headword, std::optional<int32_t> rank,
             const std::vector<std::string>& readings = {}) {
    ++next_id_;
    auto inserted = conn_->execute(
        "INSERT INTO dict.entries (id, uuid, lang, headword, updated_at, frequency_rank) VALUES (?, ?, ?, ?, 0, ?)",
        next_id_, "uuid-" + std::to_string(next_id_), lang, headword, rank);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().full();
    int64_t index = 0;
    for (const auto& reading : readings) {
      std::string romaji = kana::romaji(reading);
      auto r = conn_->execute(
          "INSERT INTO dict.readings (id, reading, position, romaji, lengthless) VALUES (?, ?, ?, ?, ?)",
          (next_id_ << 16) | index, reading, index, romaji, kana::lengthless(romaji));
      ASSERT_TRUE(r.has_value()) << r.error().full();
      ++index;
    }
  }

  Words near_of(std::vector<std::string> langs, const std::string& query) {
    auto words = near(*conn_, langs, query);
    EXPECT_TRUE(words.has_value()) << words.error().full();
    return words.value_or(Words{});
  }

  int64_t next_id_ = 0;
};

TEST_F(SuggestionsDb, HeadwordsWithinTheWindow) {
  entry("eng", "cat", 5);
  entry("eng", "house", 10);
  entry("eng", "horse", 20);
  entry("eng", "Mouse", std::nullopt);
  entry("eng", "dictionary", 30);
  entry("eng", "hose", 1);
  // Three letters are too few; the same word typed in capitals is lowered.
  EXPECT_EQ(near_of({"eng"}, "cta"), Words{});
  // One edit for five letters: rank orders equal distances, unranked last.
  EXPECT_EQ(near_of({"eng"}, "HOUSE"), (Words{"house", "hose", "horse"}));
  EXPECT_EQ(near_of({"eng"}, "mouse"), (Words{"Mouse", "house"}));
  // Ten letters accept two edits.
  EXPECT_EQ(near_of({"eng"}, "dictinoray"), (Words{"dictionary"}));
  EXPECT_EQ(near_of({"eng"}, "dictinorya"), Words{});
}

TEST_F(SuggestionsDb, JapaneseReadings) {
  entry("jpn", "食べ物", 100, {"たべもの"});
  entry("jpn", "食べる", 50, {"たべる"});
  entry("jpn", "田部", std::nullopt, {"たべ"});
  entry("jpn", "タブ", 5, {"たぶ", "タブ"});
  // Kana queries are measured by their lengthless key (tabe: four letters,
  // one edit); the words are readings. たべる's key is two letters longer.
  EXPECT_EQ(near_of({"jpn"}, "たべ"), (Words{"たべ", "たぶ"}));
  EXPECT_EQ(near_of({"jpn"}, "タベモモ"), (Words{"たべもの"}));
  // Latin queries offer the lengthless keys themselves.
  EXPECT_EQ(near_of({"jpn"}, "tabemomo"), (Words{"tabemono"}));
  // A Japanese query without romaji keys falls back to the headwords.
  EXPECT_EQ(near_of({"jpn"}, "食べ物だ"), (Words{"食べ物"}));
}

TEST_F(SuggestionsDb, PairOrderingAndDistinctWords) {
  entry("eng", "taberu", 7);
  entry("jpn", "食べる", 50, {"たべる"});
  entry("jpn", "喰べる", 60, {"たべる"});
  // The Japanese key candidate (tabeu → taberu at distance 1, rank 50) and the
  // English headword (distance 1, rank 7) compete in one ordering; the same
  // word from two sources is offered once.
  EXPECT_EQ(near_of({"eng", "jpn"}, "tabeu"), (Words{"taberu"}));
  // Distance comes before rank.
  entry("jpn", "食べゆ", 90, {"たべゆ"});
  EXPECT_EQ(near_of({"eng", "jpn"}, "tabeyu"), (Words{"tabeyu", "taberu"}));
}

// The headwords and reading keys are kept per connection between searches;
// a change of the dictionary on the same connection shows in the next
// suggestions.
TEST_F(SuggestionsDb, CandidatesFollowChangesOfTheDictionary) {
  entry("eng", "house", 10);
  EXPECT_EQ(near_of({"eng"}, "hoyse"), Words{"house"});
  entry("eng", "horse", 5);
  EXPECT_EQ(near_of({"eng"}, "hoyse"), (Words{"horse", "house"}));
  ASSERT_TRUE(conn_->execute("UPDATE dict.entries SET headword = 'hoist' WHERE headword = 'horse'").has_value());
  EXPECT_EQ(near_of({"eng"}, "hoyse"), Words{"house"});
  ASSERT_TRUE(conn_->execute("UPDATE dict.entries SET frequency_rank = 1 WHERE headword = 'hoist'").has_value());
  EXPECT_EQ(near_of({"eng"}, "hoyst"), Words{"hoist"});
  ASSERT_TRUE(conn_->execute("DELETE FROM dict.entries WHERE headword = 'house'").has_value());
  EXPECT_EQ(near_of({"eng"}, "hoyse"), Words{});
  // Each language keeps its own list.
  entry("jpn", "食べ物", 1, {"たべもの"});
  EXPECT_EQ(near_of({"jpn"}, "食べ物だ"), Words{"食べ物"});
  EXPECT_EQ(near_of({"eng"}, "食べ物だ"), Words{});
  EXPECT_EQ(near_of({"jpn"}, "tabemomo"), Words{"tabemono"});
  entry("jpn", "食べも", 2, {"たべも"});
  EXPECT_EQ(near_of({"jpn"}, "tabemomo"), (Words{"tabemono", "tabemo"}));
  ASSERT_TRUE(conn_->execute("DELETE FROM dict.readings WHERE reading = 'たべもの'").has_value());
  EXPECT_EQ(near_of({"jpn"}, "tabemomo"), Words{"tabemo"});
}

TEST_F(SuggestionsDb, QueryLengthLimit) {
  std::string word(32, 'a');
  entry("eng", word, 1);
  EXPECT_EQ(near_of({"eng"}, std::string(31, 'a') + "b"), (Words{word}));
  EXPECT_EQ(near_of({"eng"}, std::string(33, 'a')), Words{});
}

}  // namespace
}  // namespace kavren::dict::suggestions
