/*
 * Checks how a user's trained weights travel from the server's GET /reviews/parameters answer into
 * the settings store and back out through stored_parameters. Plain tests cover the key, the usable
 * check and the stored text; the Weights fixture joins a temporary store, a fake server and a
 * client for the rest. A test of pull signs in first, because a pull works for an account, then
 * scripts an answer, pulls, and looks at the raw text, the parsed set or the log. The key holds
 * the user id, so the sets of several users can lie side by side.
 */
#include <gtest/gtest.h>

#include "kavren/account.hpp"
#include "kavren/settings.hpp"
#include "kavren/srs/parameters.hpp"
#include "kavren_testing/store_fixture.hpp"
#include "kavren_testing/test_pass.hpp"
#include "zintral_testing/client_fixture.hpp"
#include "zintral_testing/fake_server.hpp"

namespace kavren::srs::parameters {
namespace {

using kavren::testing::must;
using support::Instant;
using zintral_testing::Answer;

const std::string USER = "11111111-1111-4111-8111-111111111111";
const std::string OTHER = "22222222-2222-4222-8222-222222222222";

TEST(ParametersKey, IsThePrefixAndTheUserId) { EXPECT_EQ(parameters_key(USER), "fsrs_parameters:" + USER); }

TEST(UsableWeights, OnlyCountsTheModelTakesAllFinite) {
  struct Case {
    const char* name;
    std::vector<float> params;
    bool usable;
  };
  auto n = [](std::size_t count) { return std::vector<float>(count, 0.5f); };
  // Takes its vector by value, so the caller's set is untouched. It writes to index 0 and
  // therefore needs a non-empty vector.
  auto with = [](std::vector<float> v, float x) {
    v[0] = x;
    return v;
  };
  // 20 lies between two accepted counts, so a mere range check would fail here. The last two cases
  // have an accepted count and fail on one value alone.
  const Case cases[] = {
      {"17", n(17), true},
      {"19", n(19), true},
      {"21", n(21), true},
      {"none", n(0), false},
      {"20", n(20), false},
      {"25", n(25), false},
      {"infinite", with(n(21), std::numeric_limits<float>::infinity()), false},
      {"not a number", with(n(19), std::numeric_limits<float>::quiet_NaN()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usable(c.params), c.usable);
  }
}

class Weights : public ::testing::Test {
 protected:
  // The token ends in the first character of the user id: USER gives "token-1", the bearer value
  // the pull test expects, and OTHER gives "token-2".
  models::account::Account sign_in(const std::string& user_id) {
    return must(account::create_account(pool, {user_id, "a@example.com", "aiko", "token-" + user_id.substr(0, 1)}));
  }
  // Removes the account rows and leaves the settings alone, so a set stored under a user's key is
  // still there after the next sign-in.
  void sign_out() {
    auto conn = must(pool.get());
    must(conn->execute("DELETE FROM accounts"));
  }
  std::optional<std::string> stored(const std::string& user_id) {
    return must(settings::get(pool, parameters_key(user_id)));
  }
  void answer(std::string body, uint16_t status = 200) {
    server.script("GET", "/reviews/parameters", Answer::json(status, std::move(body)));
  }

  // Order matters: the pool opens inside dir and must close before dir goes, and the client needs
  // the port of a server that already exists.
  kavren::testing::TempDir dir;
  OpenedStore pool = kavren::testing::open_store(dir, 2);
  zintral_testing::FakeServer server;
  zintral_testing::ClientFixture client{server.port()};
};

TEST_F(Weights, PullStoresTheSetAsSinglePrecisionWrittenShortest) {
  auto account = sign_in(USER);
  // Three fields change on the way in. 0.30000000000000004 narrows to the float written as 0.3, a
  // review_count of -5 becomes 0, and 23:15:30.5 at -01:00 becomes 00:15:30.5 UTC on the next day,
  // 1 March.
  answer(R"({"parameters":{"params":[0.1,1.2931,2.3065,8.2956,6.4133,0.8334,3.0194,0.001,1.8722,0.1666,0.796,
              1.4835,0.0614,0.2629,1.6483,0.6014,1.8729,0.5425,0.0912,0.0658,0.30000000000000004],
              "review_count":-5,"trained_at":"2025-02-28T23:15:30.5-01:00"}})");
  must(pull(kavren::testing::TestPass(pool, account, client.clock())));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/reviews/parameters");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-1");

  EXPECT_EQ(stored(USER),
            R"({"params":[0.1,1.2931,2.3065,8.2956,6.4133,0.8334,3.0194,0.001,1.8722,0.1666,0.796,1.4835,0.0614,)"
            R"(0.2629,1.6483,0.6014,1.8729,0.5425,0.0912,0.0658,0.3],"trained_at":"2025-03-01T00:15:30.500+00:00",)"
            R"("review_count":0})");
  auto read = stored_parameters(pool);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->params.size(), 21u);
  EXPECT_EQ(read->params[0], 0.1f);
  EXPECT_EQ(read->trained_at, Instant::from_unix(1'740'788'130, 500'000'000));
  EXPECT_EQ(read->review_count, 0u);
}

TEST_F(Weights, PullKeepsWhatTheServerSentAndSaysWhichSetsAreRefused) {
  auto logs = kavren::testing::LogCapture::install(support::log::Level::Warn);
  auto account = sign_in(USER);
  // Writes n - 1 times 0.5 and then the given last element as raw text, so a number too large for
  // a float can be placed there. A count of 0 would still give one element.
  auto list = [](std::size_t n, std::string last) {
    std::string s = "[";
    for (std::size_t i = 0; i + 1 < n; ++i) s += "0.5,";
    return s + last + "]";
  };
  struct Case {
    const char* name;
    std::string params;
    std::size_t stored_count;  // 0: the stored text is unreadable
  };
  // The order is tied to the log check below: the 25 weights give the first warning and 1e39 the
  // second. 1e39 exceeds the largest float, about 3.4e38, so it cannot be kept as a finite value.
  const Case cases[] = {
      {"19 weights", list(19, "0.5"), 19},
      {"25 weights", list(25, "0.5"), 25},
      {"a weight beyond single precision", list(21, "1e39"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(R"({"parameters":{"params":)" + c.params + R"(,"review_count":7,"trained_at":"2025-01-01T00:00:00Z"}})");
    must(pull(kavren::testing::TestPass(pool, account, client.clock())));
    ASSERT_TRUE(stored(USER));
    auto read = stored_parameters(pool);
    if (c.stored_count == 0) {
      // The weight that is not finite ends up as null in the stored text, and the reader then
      // rejects the whole set.
      EXPECT_NE(stored(USER)->find("null"), std::string::npos);
      EXPECT_FALSE(read);
    } else {
      // A refused set of 25 is still stored and read back in full: pull warns about it, and
      // whoever uses the weights has to check them.
      ASSERT_TRUE(read);
      EXPECT_EQ(read->params.size(), c.stored_count);
      EXPECT_EQ(read->review_count, 7u);
    }
  }
  auto lines = logs->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "WARN kavren::srs::parameters refused trained weights of " + USER +
                          ": 25 values trained at 2025-01-01T00:00:00Z are not a usable set");
  EXPECT_NE(lines[1].find(": 21 values"), std::string::npos);
}

TEST_F(Weights, NoSetOnTheServerDeletesTheKey) {
  auto account = sign_in(USER);
  // The old text is not JSON, which shows that the delete does not depend on reading what was
  // there.
  must(settings::set(pool, parameters_key(USER), "old"));
  answer(R"({"parameters":null})");
  must(pull(kavren::testing::TestPass(pool, account, client.clock())));
  EXPECT_FALSE(stored(USER));
  answer("{}");
  must(pull(kavren::testing::TestPass(pool, account, client.clock())));  // an absent key stays absent
  EXPECT_FALSE(stored(USER));
}

TEST_F(Weights, AFailedPullLeavesTheStoredSet) {
  auto account = sign_in(USER);
  must(settings::set(pool, parameters_key(USER), "kept"));
  // The first answer fails by its status, the second has status 200 but params of the wrong type.
  // Both must fail before the stored text is touched.
  const std::string answers[] = {R"({"errors":[{"code":"internal"}]})", R"({"parameters":{"params":"no"}})"};
  const uint16_t statuses[] = {500, 200};
  for (std::size_t i = 0; i < 2; ++i) {
    answer(answers[i], statuses[i]);
    EXPECT_FALSE(pull(kavren::testing::TestPass(pool, account, client.clock())).has_value());
    EXPECT_EQ(stored(USER), "kept");
  }
}

TEST_F(Weights, StoredParametersReadsOnlyTheCurrentUsersReadableSet) {
  const std::string good = R"({"params":[0.5,1.5],"trained_at":"2025-01-01T09:00:00+09:00","review_count":3})";
  must(settings::set(pool, parameters_key(USER), good));
  must(settings::set(pool, parameters_key(OTHER), R"({"params":[9.5],"trained_at":"2025-01-01T00:00:00Z","review_count":1})"));
  EXPECT_FALSE(stored_parameters(pool));  // signed out

  sign_in(USER);
  struct Case {
    const char* name;
    std::string text;
    std::optional<TrainedParameters> expected;
  };
  // 09:00 at +09:00 and 00:00Z are the same instant, so both spellings in the cases below must
  // give this value. Two weights are enough for the reader, which does not judge the count.
  const TrainedParameters parsed{{0.5f, 1.5f}, Instant::from_unix(1'735'689'600), 3};
  const Case cases[] = {
      {"readable", good, parsed},
      {"other keys ignored", R"({"x":1,"params":[0.5,1.5],"trained_at":"2025-01-01T00:00:00Z","review_count":3})", parsed},
      {"no review_count", R"({"params":[0.5],"trained_at":"2025-01-01T00:00:00Z"})", std::nullopt},
      {"a string among the params", R"({"params":["0.5"],"trained_at":"2025-01-01T00:00:00Z","review_count":3})", std::nullopt},
      {"params given twice", R"({"params":[1],"params":[2],"trained_at":"2025-01-01T00:00:00Z","review_count":3})", std::nullopt},
      {"not JSON", "fsrs", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    must(settings::set(pool, parameters_key(USER), c.text));
    EXPECT_EQ(stored_parameters(pool), c.expected);
  }
  must(settings::remove(pool, parameters_key(USER)));
  EXPECT_FALSE(stored_parameters(pool));

  // The reader finds its key through the signed-in account, so the first account has to go before
  // the second user's set can be seen.
  sign_out();
  sign_in(OTHER);
  auto theirs = stored_parameters(pool);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->params, std::vector<float>{9.5f});
}

TEST(StoredText, RoundTripsThroughTheReader) {
  const TrainedParameters p{{0.1f, 2.5f, 1e-7f}, Instant::from_unix(1'740'816'930, 250'000'000), 42};
  const std::string text = stored_text(p);
  EXPECT_EQ(text, R"({"params":[0.1,2.5,1e-7],"trained_at":"2025-03-01T08:15:30.250+00:00","review_count":42})");
  // Exact equality is fair here, because the shortest decimal text of a float reads back as the
  // same float.
  EXPECT_EQ(must(support::json::read<TrainedParameters>(text)), p);
}

}  // namespace
}  // namespace kavren::srs::parameters
