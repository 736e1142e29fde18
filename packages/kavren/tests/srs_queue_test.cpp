/*
 * Checks what a review session is given to work on: the due cards, their order, and the expected
 * seconds per card. Table tests take the pure steps one by one: the hourly cut-off, the decay
 * weight, the median, and the pace from gaps or logged durations. The DueQueue fixture then runs
 * the whole path on a store, where list_cards_for_review selects and sorts and review_queue adds
 * the pace and the last review time. Ownership follows the account: without one, cards that have
 * no user are listed, and after sign_in that user's own.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <cmath>

#include "kavren_testing/card_fixture.hpp"
#include "kavren/models/review.hpp"
#include "kavren/settings.hpp"
#include "kavren/srs/fsrs.hpp"
#include "kavren/srs/queue.hpp"
#include "kavren/srs/parameters.hpp"
#include "support_testing/zone_scope.hpp"

namespace kavren::srs {
namespace {

using namespace std::chrono_literals;
using kavren::testing::must;
using models::card::Card;
using models::card::CardStatus;
using support::Instant;

using support_testing::ZoneScope;

TEST(DueCutOff, IsTheEndOfTheCurrentUtcHour) {
  struct Case {
    const char* name;
    Instant now;
    Instant cut_off;
  };
  const Instant hour = Instant::from_unix(1'735'725'600);  // 2025-01-01T10:00:00Z
  // On the hour the cut-off is the next hour, not the current one. The case before 1970 needs
  // rounding down: -1 s belongs to the hour that ends at 0, while division towards zero would give
  // 3600.
  const Case cases[] = {
      {"a quarter past", hour + 15min + 30s + 250ms, hour + 1h},
      {"on the hour", hour, hour + 1h},
      {"a nanosecond before the next", hour + 1h - 1ns, hour + 1h},
      {"before 1970", Instant::from_unix(-1), Instant::from_unix(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(due_cut_off(c.now), c.cut_off);
  }
  // 10:15 UTC is 15:45 in this zone and the cut-off 11:00 UTC is 16:30. Rounding up in local time
  // would give 16:00, which is 10:30 UTC.
  ZoneScope india("Asia/Kolkata");  // +05:30: the cut-off lies at half past a local hour
  EXPECT_EQ(due_cut_off(hour + 15min), hour + 1h);
}

TEST(DecayWeight, ComesOnlyFromAUsableFullSet) {
  auto set = [](std::size_t n, float last) {
    parameters::TrainedParameters p;
    p.params.assign(n, 0.5f);
    // The value goes to index 20 or, in a shorter set, to the last index: 18 for 19 weights, 20
    // for both 21 and 25. The check for n > 0 keeps n - 1 from wrapping around.
    if (n > 0) p.params[std::min<std::size_t>(n - 1, 20)] = last;
    return std::optional(p);
  };
  struct Case {
    const char* name;
    std::optional<parameters::TrainedParameters> stored;
    float decay;
  };
  // Index 20 holds a good 0.3 here and the bad value sits at index 3, so the set has to be judged
  // as a whole and not by its decay alone.
  auto with_nan = set(21, 0.3f);
  with_nan->params[3] = std::nanf("");
  // 0.1542 is the fallback. A set of 19 has no index 20 to take a decay from, and the 25 weights
  // do hold 0.3 there but must still be passed over.
  const Case cases[] = {
      {"none stored", std::nullopt, 0.1542f},
      {"19 weights", set(19, 0.3f), 0.1542f},
      {"21 weights", set(21, 0.3f), 0.3f},
      {"25 weights are not a set the model takes", set(25, 0.3f), 0.1542f},
      {"21 with one not finite", with_nan, 0.1542f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decay_weight(c.stored), c.decay);
  }
}

TEST(Median, NeedsTenValues) {
  struct Case {
    const char* name;
    std::vector<double> values;
    std::optional<double> median;
  };
  // The inputs are out of order on purpose. Ten values give (5 + 6) / 2 = 5.5, eleven give the 6th
  // smallest, and nine give nothing although a middle value exists.
  const Case cases[] = {
      {"nine", {1, 2, 3, 4, 5, 6, 7, 8, 9}, std::nullopt},
      {"ten: the mean of the 5th and 6th smallest", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 5.5},
      {"eleven", {11, 1, 10, 2, 9, 3, 8, 4, 7, 5, 6}, 6.0},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(median(c.values), c.median);
  }
}

// Reviews spaced by the given gaps, newest first.
std::vector<Instant> spaced(std::vector<std::chrono::nanoseconds> gaps) {
  // Starts from one fixed instant and steps back by each gap, so n gaps give n + 1 reviews.
  std::vector<Instant> out{Instant::from_unix(1'750'000'000)};
  for (auto g : gaps) out.push_back(out.back() - g);
  return out;
}

TEST(PaceFromGradeTimes, KeepsGapsFromTwoToSixtySeconds) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    std::vector<nanoseconds> gaps;
    std::optional<double> median;
  };
  std::vector<nanoseconds> nine_kept(9, 5s);
  std::vector<nanoseconds> ten_kept(10, 5s);
  auto with = [](std::vector<nanoseconds> v, std::vector<nanoseconds> more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  // Both limits are inclusive: five gaps of 2 s and five of 60 s give (2 + 60) / 2 = 31. Gaps are
  // cut to whole milliseconds before the comparison, so 60.0009 s counts as 60.000 and becomes the
  // tenth value, while 60.001 s is dropped and leaves nine.
  const Case cases[] = {
      {"nine kept gaps", nine_kept, std::nullopt},
      {"ten kept gaps", ten_kept, 5.0},
      {"both ends kept", with(std::vector<nanoseconds>(5, 2s), std::vector<nanoseconds>(5, 60s)), 31.0},
      {"just outside dropped", with(nine_kept, {1999ms, 60001ms}), std::nullopt},
      {"60.0009 s counts as 60.000", with(nine_kept, {nanoseconds(60'000'900'000)}), 5.0},
      {"2.0009 s is kept as 2.000", with(std::vector<nanoseconds>(9, 2s), {nanoseconds(2'000'900'000)}), 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pace_from_grade_times(spaced(c.gaps)), c.median);
  }
}

// Each mode takes the median of its own durations if at least ten count, else the median of the
// gaps between all reviews, else 10 seconds.
TEST(PaceFromLog, ModeMediansWithFallBacks) {
  auto rows_of = [](std::vector<std::pair<std::optional<int32_t>, std::optional<std::string>>> specs,
                    std::chrono::nanoseconds gap) {
    std::vector<ReviewLogRow> rows;
    Instant t = Instant::from_unix(1'750'000'000);
    for (auto& [d, m] : specs) {
      // Rows run from newest to oldest, one gap apart, so eleven rows are needed for ten gaps.
      rows.push_back({t, d, m});
      t = t - gap;
    }
    return rows;
  };
  using Spec = std::pair<std::optional<int32_t>, std::optional<std::string>>;
  auto repeat = [](Spec s, int n) { return std::vector<Spec>(n, s); };
  auto join = [](std::vector<Spec> a, const std::vector<Spec>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  struct Case {
    const char* name;
    std::vector<ReviewLogRow> rows;
    Pace pace;
  };
  // Gaps of 100 s exceed the 60 s limit and so switch the gap fallback off, while a duration of
  // 300 s still counts. In the 1'999 ms case nine samples and nine gaps of 3 s remain, one short
  // in both ways, and both modes end at 10.
  const Case cases[] = {
      {"no reviews", {}, {10.0, 10.0}},
      {"only gaps", rows_of(repeat({std::nullopt, std::nullopt}, 11), 7s), {7.0, 7.0}},
      {"flip samples, type falls back to the gaps",
       rows_of(repeat({2'000, "flip"}, 11), 30s), {2.0, 30.0}},
      {"a sample below 2 s is dropped",
       rows_of(join(repeat({300'000, "type"}, 9), {{1'999, "type"}}), 3s), {10.0, 10.0}},
      {"ten type samples of 300 s", rows_of(repeat({300'000, "type"}, 10), 100s), {10.0, 300.0}},
      {"mode text in another case counts for neither",
       rows_of(repeat({4'000, "Flip"}, 10), 100s), {10.0, 10.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pace_from_log(c.rows), c.pace);
  }
}

// ---- the due list in the store ------------------------------------------------

class DueQueue : public kavren::testing::CardStore {
 protected:
  static constexpr Instant NOW = Instant::from_unix(1'735'725'600 + 15 * 60 + 30);  // 2025-01-01T10:15:30Z
  // 11:00:00Z, the end of the hour that holds NOW.
  static constexpr Instant CUT_OFF = Instant::from_unix(1'735'725'600 + 3'600);
  const std::string user = "11111111-1111-4111-8111-111111111111";

  void SetUp() override {
    // The cards made below point at these entries; a card whose entry is missing would not be
    // listed.
    add_entry(1, "行く");
    add_entry(2, "犬");
  }
  // A learning card due an hour ago, not yet inserted.
  Card make(int entry = 1) {
    Card c = models::card::new_card(clock);
    c.entry_id = kavren::testing::entry_uuid(entry);
    c.next_review_at = NOW - 1h;
    return c;
  }
  Card insert(const Card& c) {
    auto conn = must(pool.get());
    return must(models::card::insert_card(*conn, c));
  }
  // Keeps the order of the list, so a comparison checks the sorting as well as the selection.
  std::vector<std::string> due_ids(Instant at = NOW) {
    std::vector<std::string> ids;
    for (auto& k : must(list_cards_for_review(pool, at))) ids.push_back(k.id);
    return ids;
  }
};

TEST_F(DueQueue, OnlyTheUsersLearningCardsDueBeforeTheCutOff) {
  auto due_at = [&](std::optional<Instant> at, std::optional<std::string> owner = std::nullopt) {
    Card c = make();
    c.next_review_at = at;
    c.user_id = std::move(owner);
    return insert(c);
  };
  // A card due exactly at the cut-off is still listed; the one a microsecond later, below, is not.
  Card exact = due_at(CUT_OFF);
  Card yesterday = due_at(NOW - 24h - 16min);
  due_at(CUT_OFF + 1us);
  due_at(std::nullopt);
  Card later = make();
  later.status = CardStatus::Later;
  insert(later);
  Card known = make();
  known.status = CardStatus::Known;
  insert(known);
  Card deleted = make();
  deleted.deleted_at = NOW - 1h;
  insert(deleted);
  // Not listed while nobody is signed in, and the only card listed once its user is.
  Card mine = due_at(NOW, user);
  due_at(NOW, "22222222-2222-4222-8222-222222222222");

  // Neither card was ever graded, so they come in insertion order although the second was due a
  // day earlier.
  EXPECT_EQ(due_ids(), (std::vector<std::string>{exact.id, yesterday.id}));
  {
    ZoneScope india("Asia/Kolkata");
    EXPECT_EQ(due_ids(), (std::vector<std::string>{exact.id, yesterday.id}));
  }
  sign_in(user);
  EXPECT_EQ(due_ids(), (std::vector<std::string>{mine.id}));
}

TEST_F(DueQueue, MostLikelyRememberedFirstNeverGradedLastInInsertionOrder) {
  // Each card is due earlier than the one inserted before it, so the order
  // of the due times is not the order of insertion.
  auto earlier = [&, due = NOW - 1h](Card c) mutable {
    // The captured time moves back on each call: the first card is due at 09:14:30, the next at
    // 09:13:30 and so on, all well before the cut-off.
    c.next_review_at = due -= 1min;
    return insert(c);
  };
  auto graded = [&](double stability, std::optional<double> difficulty, Instant last) {
    Card c = make();
    c.stability = stability;
    c.difficulty = difficulty;
    c.last_reviewed_at = last;
    return c;
  };
  Card fresh = earlier(make());
  Card five_days = earlier(graded(10.0, 5.0, NOW - 5 * 24h));
  // It has a stability but no difficulty, and is placed among the never graded cards, not beside
  // the other card reviewed a day ago.
  Card half_state = earlier(graded(10.0, std::nullopt, NOW - 24h));
  Card one_day = earlier(graded(10.0, 5.0, NOW - 24h));
  Card five_days_too = earlier(graded(10.0, 5.0, NOW - 5 * 24h));
  Card future = earlier(graded(1.0, 5.0, NOW + 3h));  // a clock set back: R = 1
  Card fresh_too = earlier(make(2));

  // Elapsed days over stability give 0.1 for one_day and 0.5 for the two five-day cards, whose tie
  // is settled by insertion. A last review in the future counts as no time elapsed and comes
  // first.
  EXPECT_EQ(due_ids(), (std::vector<std::string>{future.id, one_day.id, five_days.id, five_days_too.id, fresh.id,
                                                  half_state.id, fresh_too.id}));
}

TEST_F(DueQueue, DecayWeightComesFromAUsableStoredSet) {
  // For a positive decay the order follows elapsed / stability alone; a
  // stored decay of 0 makes every value 1, so the cards keep their insertion
  // order. That shows which decay was used.
  Card a = make();
  a.user_id = user;
  a.stability = 10.0;
  a.difficulty = 5.0;
  a.last_reviewed_at = NOW - 20 * 24h;
  insert(a);
  Card b = make();
  b.user_id = user;
  b.stability = 2.0;
  b.difficulty = 5.0;
  b.last_reviewed_at = NOW - 3 * 24h;
  insert(b);
  sign_in(user);
  // 3 / 2 = 1.5 for b is less than 20 / 10 = 2 for a, so b leads although it was inserted second.
  EXPECT_EQ(due_ids(), (std::vector<std::string>{b.id, a.id}));

  auto store = [&](std::size_t n) {
    std::vector<float> w(fsrs::DEFAULT_PARAMETERS.begin(), fsrs::DEFAULT_PARAMETERS.end());
    // Set before the resize, so the 25 weights stored later also have a decay of 0. If their count
    // were not checked, the order would become a, b and the last expectation would fail.
    w[20] = 0.0f;
    w.resize(n, 0.5f);
    must(settings::set(pool, parameters::parameters_key(user), parameters::stored_text({w, NOW, 10})));
  };
  store(21);
  EXPECT_EQ(due_ids(), (std::vector<std::string>{a.id, b.id}));
  store(25);  // not a set the model takes: the default decay
  EXPECT_EQ(due_ids(), (std::vector<std::string>{b.id, a.id}));
}

TEST_F(DueQueue, ACardWithoutItsEntryIsLeftOut) {
  Card kept = insert(make(1));
  Card orphan = make(1);
  // No entry was added under this number.
  orphan.entry_id = kavren::testing::entry_uuid(77);
  insert(orphan);
  EXPECT_EQ(due_ids(), (std::vector<std::string>{kept.id}));
}

TEST_F(DueQueue, ReviewQueueOfAStoreWithoutReviews) {
  Card c = insert(make(2));
  support::ManualClock at(NOW);
  auto queue = must(review_queue(pool, at));
  ASSERT_EQ(queue.cards.size(), 1u);
  EXPECT_EQ(queue.cards[0].id, c.id);
  EXPECT_EQ(queue.pace, (Pace{10.0, 10.0}));
  EXPECT_FALSE(queue.last_reviewed_at);

  auto json = support::json::to_value(queue);
  EXPECT_TRUE(json["last_reviewed_at"].is_null());
  EXPECT_EQ(json["pace"], nlohmann::json::parse(R"({"flip":10.0,"type":10.0})"));
  // The comparisons above ignore the order of keys, so the text itself is checked for cards, pace
  // and last_reviewed_at in that order.
  const std::string text = support::json::write(queue);
  EXPECT_EQ(text.rfind("{\"cards\":[{", 0), 0u);
  EXPECT_TRUE(text.ends_with(R"(}],"pace":{"flip":10.0,"type":10.0},"last_reviewed_at":null})")) << text;
}

TEST_F(DueQueue, PaceAndLastReviewComeFromTheUsersReviews) {
  auto add_review = [&](Instant at, std::optional<int32_t> ms, std::optional<std::string> mode,
                        std::optional<std::string> owner) {
    auto conn = must(pool.get());
    auto r = models::review::new_review(clock);
    // No such card exists in the store; the pace and the last review time come from the reviews
    // alone.
    r.card_id = "c";
    r.reviewed_at = at;
    r.duration_ms = ms;
    r.mode = std::move(mode);
    r.user_id = std::move(owner);
    must(models::review::insert_review(*conn, r));
  };
  // Eleven flip reviews 6 s apart, and one later review of another user.
  for (int i = 0; i < 11; ++i) add_review(NOW - std::chrono::seconds(6 * i), 4'000, "flip", user);
  // This review and the ownerless one after it are the newest in the store. If either counted,
  // last_reviewed_at would be 11:15:30 or 12:15:30 instead of NOW.
  add_review(NOW + 1h, 9'000, "type", "22222222-2222-4222-8222-222222222222");
  add_review(NOW + 2h, std::nullopt, std::nullopt, std::nullopt);
  sign_in(user);

  support::ManualClock at(NOW);
  auto queue = must(review_queue(pool, at));
  // Eleven durations of 4'000 ms give flip 4.0. There are no type samples of this user, so type
  // falls back to the ten gaps of 6 s.
  EXPECT_EQ(queue.pace, (Pace{4.0, 6.0}));
  EXPECT_EQ(queue.last_reviewed_at, NOW);
  EXPECT_EQ(support::json::to_value(queue)["last_reviewed_at"], "2025-01-01T10:15:30Z");
}

}  // namespace
}  // namespace kavren::srs
