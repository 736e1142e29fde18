// The reading suggestions skip runs of keys that share an unreachable
// prefix; these tests hold them to a plain scan of every distinct key.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kavren/dict/suggestions.hpp"
#include "kavren/utils.hpp"
#include "kavren_testing/memory_dictionary.hpp"

namespace kavren::dict::suggestions {
namespace {

class ReadingWalk : public kavren::testing::MemoryDictionary {
 protected:
  // One entry whose single reading has this lengthless key; the entry's
  // rank follows the insertion order.
  void key(const std::string& lengthless) {
    ++next_id_;
    auto e = conn_->execute(
        "INSERT INTO dict.entries (id, uuid, lang, headword, updated_at, frequency_rank) VALUES (?, ?, 'jpn', ?, 0, ?)",
        next_id_, "uuid-" + std::to_string(next_id_), "w" + std::to_string(next_id_), next_id_);
    ASSERT_TRUE(e.has_value()) << e.error().full();
    auto r = conn_->execute(
        "INSERT INTO dict.readings (id, reading, position, romaji, lengthless) VALUES (?, ?, 0, ?, ?)",
        next_id_ << 16, "r" + std::to_string(next_id_), lengthless, lengthless);
    ASSERT_TRUE(r.has_value()) << r.error().full();
  }

  // Every distinct key in the window, measured whole, each with its best
  // reading's rank: the plain scan.
  std::vector<Near> scanned(const std::string& query) {
    std::vector<Near> out;
    size_t n = utils::chars(query).size();
    if (n < MIN_WINDOW_CHARS) return out;
    Window w = window(n);
    auto st = conn_->prepare("SELECT DISTINCT lengthless FROM dict.readings WHERE LENGTH(lengthless) BETWEEN ? AND ?");
    EXPECT_TRUE(st.has_value());
    if (!st || !st->bind_all(static_cast<int64_t>(w.lowest), static_cast<int64_t>(w.highest))) return out;
    while (st->step().value_or(false)) {
      std::string value(st->column_text(0));
      size_t d = edits(utils::chars(query), utils::chars(value));
      if (d > w.max_distance) continue;
      auto rank = conn_->query_optional<int32_t>(
          "SELECT entries.frequency_rank FROM dict.readings JOIN dict.entries ON entries.id = readings.id >> 16 "
          "WHERE readings.lengthless = ? ORDER BY entries.frequency_rank LIMIT 1",
          value);
      EXPECT_TRUE(rank.has_value());
      if (rank && *rank) out.push_back(Near{value, d, **rank});
    }
    return out;
  }

  void expect_same(const std::string& query) {
    SCOPED_TRACE(query);
    auto walked = readings(*conn_, query, WordFrom::Lengthless);
    ASSERT_TRUE(walked.has_value()) << walked.error().full();
    auto by_word = [](const Near& a, const Near& b) { return a.word < b.word; };
    std::vector<Near> got = *walked;
    std::vector<Near> want = scanned(query);
    std::sort(got.begin(), got.end(), by_word);
    std::sort(want.begin(), want.end(), by_word);
    EXPECT_EQ(got, want);
  }

  int64_t next_id_ = 0;
};

TEST_F(ReadingWalk, EdgesOfTheSkippedRuns) {
  // Transpositions right where a prefix first looks unreachable, runs that
  // share long prefixes, keys past the last ASCII byte, a key that is a
  // prefix of others, and a blob that sorts after every text.
  for (const char* k : {"abcd", "bacd", "abdc", "acbd", "bdac", "abxy", "abxyz", "abx", "zzzz", "zzzy", "bxcd",
                        "tabemono", "atbemnoo", "tabemnoo", "tbaemono", "xxbemono", "xxxemono", "tabemonoo",
                        "tabé", "tabe", "tab~", "~abe", "tabe\x7f", "ab", "abcde", "abcdef"}) {
    key(k);
  }
  auto blob = conn_->execute(
      "INSERT INTO dict.readings (id, reading, position, romaji, lengthless) VALUES (?, 'b', 0, 'b', X'74616265')",
      int64_t{900} << 16);
  ASSERT_TRUE(blob.has_value()) << blob.error().full();
  for (const char* q : {"abcd", "badc", "tabe", "tabemono", "tbaemnoo", "zzzz", "abxz", "tabé", "~abe", "dcba"}) {
    expect_same(q);
  }
}

TEST_F(ReadingWalk, DenseKeysOverASmallAlphabet) {
  // Three letters make long shared prefixes and many near misses.
  std::mt19937 random(20240611);
  auto word = [&](size_t shortest, size_t longest) {
    std::string out(shortest + random() % (longest - shortest + 1), 'a');
    for (char& c : out) c = static_cast<char>('a' + random() % 3);
    return out;
  };
  for (int i = 0; i < 400; ++i) key(word(3, 11));
  for (int i = 0; i < 60; ++i) expect_same(word(4, 10));
}

TEST_F(ReadingWalk, SiblingsAcrossAsciiAndOtherCharacters) {
  // Dead siblings are passed over without a seek; past the last ASCII
  // character the walk must still find keys that go on with another one.
  const std::vector<std::string> letters = {"a", "k", "t", "~", "\x7f", "é", "ー"};
  std::mt19937 random(20261215);
  auto word = [&](size_t shortest, size_t longest) {
    std::string out;
    for (size_t n = shortest + random() % (longest - shortest + 1); n > 0; --n) out += letters[random() % letters.size()];
    return out;
  };
  for (int i = 0; i < 500; ++i) key(word(3, 9));
  for (int i = 0; i < 60; ++i) expect_same(word(4, 8));
}

}  // namespace
}  // namespace kavren::dict::suggestions
