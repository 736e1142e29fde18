/*
 * Checks the store's list of enabled language pairs: enabling, disabling, listing and looking up a
 * pair, and the sync times joined to it from the languages table. Each test starts with no pair
 * and builds its own state through enable_dictionary. The rule that runs through the tests is that
 * a disable may not leave the list empty, even when two of them run at once.
 */
#include "kavren/dict/dictionaries.hpp"

#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "kavren_testing/store_fixture.hpp"
#include "support/json.hpp"

namespace kavren::dict {
namespace {

using testing::must;

class Dictionaries : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start from no pair, whatever the migrations put in.
    auto conn = must(pool.get());
    must(conn->execute("DELETE FROM dictionaries"));
  }
  testing::TempDir dir;
  // Declared after dir because its initializer opens the store in that directory.
  OpenedStore pool = testing::open_store(dir, 2);
};

TEST_F(Dictionaries, EnablingTwiceGivesOneRowAndTheSameId) {
  auto first = must(enable_dictionary(pool, "eng", "jpn"));
  auto again = must(enable_dictionary(pool, "eng", "jpn"));
  EXPECT_EQ(again, first);
  EXPECT_EQ(first.key, "eng-jpn");
  auto same = must(enable_dictionary(pool, "jpn", "jpn"));
  // A pair of one language with itself takes the single name as its key, not jpn-jpn.
  EXPECT_EQ(same.key, "jpn");
  EXPECT_NE(same.id, first.id);
  EXPECT_EQ(must(list_dictionaries(pool)).size(), 2u);
  EXPECT_EQ(must(get_dictionary(pool, "jpn", "jpn")), same);

  auto missing = get_dictionary(pool, "deu", "jpn");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "Record not found");
}

TEST_F(Dictionaries, TheLastPairStaysEnabled) {
  auto last = disable_dictionary(pool, "eng", "jpn");  // none enabled at all
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().full(), "at least one dictionary must stay enabled");

  must(enable_dictionary(pool, "eng", "jpn"));
  must(enable_dictionary(pool, "jpn", "jpn"));
  // Succeeds because other pairs are enabled; with an empty list the same kind of call was refused
  // above.
  must(disable_dictionary(pool, "deu", "deu"));  // not enabled: nothing changes
  EXPECT_EQ(must(list_dictionaries(pool)).size(), 2u);
  must(disable_dictionary(pool, "jpn", "jpn"));
  auto refused = disable_dictionary(pool, "eng", "jpn");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "at least one dictionary must stay enabled");
  auto left = must(list_dictionaries(pool));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].key, "eng-jpn");
  auto conn = must(pool.get());
  // A refusal must not leave a transaction open on a pooled connection, or its next user would
  // work inside it.
  EXPECT_FALSE(conn->in_transaction());
}

// Two quick switch-offs from the page reach the store at once, on two
// connections: one of them must find the other's pair gone and refuse.
TEST_F(Dictionaries, TwoDisablesAtOnceLeaveOnePairEnabled) {
  constexpr int ROUNDS = 20;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    // One pair is still enabled from the round before. Enabling it again changes nothing, so both
    // pairs are present at the start of each round.
    must(enable_dictionary(pool, "eng", "jpn"));
    must(enable_dictionary(pool, "eng", "eng"));
    // Holds each thread until both have arrived, so that the two calls overlap as closely as
    // possible.
    std::latch start(2);
    support::Result<void> first = support::ok(), second = support::ok();
    std::thread a([&] {
      start.arrive_and_wait();
      first = disable_dictionary(pool, "eng", "jpn");
    });
    std::thread b([&] {
      start.arrive_and_wait();
      second = disable_dictionary(pool, "eng", "eng");
    });
    a.join();
    b.join();
    // Exactly one call may succeed. Reading both results is sound because each thread writes only
    // its own and both are joined.
    ASSERT_NE(first.has_value(), second.has_value());
    const auto& refused = first ? second : first;
    EXPECT_EQ(refused.error().full(), "at least one dictionary must stay enabled");
    auto left = must(list_dictionaries(pool));
    ASSERT_EQ(left.size(), 1u);
    // If the first call won, eng-jpn is gone and eng is left.
    EXPECT_EQ(left[0].key, first ? "eng" : "eng-jpn");
  }
}

TEST_F(Dictionaries, SyncTimesComeFromTheLanguagesInMicroseconds) {
  {
    auto conn = must(pool.get());
    // 1740816930250001 microseconds are 1,740,816,930 seconds and 250,001,000 nanoseconds, the
    // instant expected below. The fra value is the largest 64-bit integer.
    must(conn->execute("INSERT INTO dict.languages (name, synced_at, synced_id) VALUES "
                       "('eng', 1740816930250001, 'x'), ('deu', NULL, NULL), ('fra', 9223372036854775807, NULL)"));
  }
  struct Case {
    std::string_view alpha, beta;
    std::optional<support::Instant> alpha_synced, beta_synced;
  };
  // A language without a row, a NULL time and a time out of range all give no sync time instead of
  // an error.
  const Case cases[] = {
      {"eng", "jpn", support::Instant::from_unix(1'740'816'930, 250'001'000), std::nullopt},
      {"deu", "eng", std::nullopt, support::Instant::from_unix(1'740'816'930, 250'001'000)},
      {"fra", "fra", std::nullopt, std::nullopt},  // beyond what an instant's text can show
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.alpha) + "-" + std::string(c.beta));
    auto d = must(enable_dictionary(pool, c.alpha, c.beta));
    EXPECT_EQ(d.lang_alpha_synced_at, c.alpha_synced);
    EXPECT_EQ(d.lang_beta_synced_at, c.beta_synced);
  }
  auto d = must(get_dictionary(pool, "eng", "jpn"));
  // Doubled braces are literal ones in the format string; only the id is filled in.
  EXPECT_EQ(support::json::write(d), fmt::format(R"({{"id":{},"key":"eng-jpn","lang_alpha":"eng","lang_beta":"jpn",)"
                                                 R"("lang_alpha_synced_at":"2025-03-01T08:15:30.250001Z",)"
                                                 R"("lang_beta_synced_at":null}})",
                                                 d.id));
  auto conn = must(pool.get());
  EXPECT_TRUE(must(enhance_dictionaries(*conn, {})).empty());
}

}  // namespace
}  // namespace kavren::dict
