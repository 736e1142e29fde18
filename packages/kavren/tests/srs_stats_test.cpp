/*
 * Checks the day counts, streaks, accuracy and calendar that review_stats, review_calendar and
 * local_days work out from stored reviews. Each fixture test has its own temporary store, fills it
 * through small helpers and compares the results with values worked out by hand or by a second
 * query. Dates depend on the process's time zone, so a test that sets one puts its ZoneScope in
 * place before it asks for today or turns a local time into an instant. Loops over zones reuse one
 * store, and those that write rows call clear first.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <random>
#include <tuple>

#include "kavren/account.hpp"
#include "kavren/models/review.hpp"
#include "kavren/srs/stats.hpp"
#include "kavren_testing/store_fixture.hpp"
#include "support_testing/zone_scope.hpp"

namespace kavren::srs::stats {
namespace {

using kavren::testing::must;
using support::Date;
using support::Instant;

}  // namespace

// GoogleTest finds this by argument-dependent lookup, which does not look inside an unnamed
// namespace, so it stands between the two.
void PrintTo(const ReviewCalendarDay& day, std::ostream* os) {
  *os << support::to_date_text(day.date) << ": " << day.count;
}

namespace {

// Ahead of UTC, behind it and on it, so that the local date can differ from the UTC date in either
// direction.
const char* const ZONES[] = {"Asia/Tokyo", "America/New_York", "UTC"};
const std::string USER = "11111111-1111-4111-8111-111111111111";
const std::string OTHER = "22222222-2222-4222-8222-222222222222";

using support_testing::ZoneScope;

// The instant of a local wall-clock time on a local date.
Instant local_at(Date d, int hour, int minute, int second) {
  struct tm t {};
  // struct tm counts years from 1900 and months from 0: 2026-03-01 becomes 126, 2, 1.
  t.tm_year = d.year - 1900;
  t.tm_mon = d.month - 1;
  t.tm_mday = d.day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // -1 lets mktime decide from the zone's rules whether daylight saving applies; 0 would read a
  // summer time as standard time.
  t.tm_isdst = -1;
  return Instant::from_unix(mktime(&t));
}

// What a test may vary in a review. The defaults make a right answer by a guest outside any
// session, so {1} changes the rating alone.
struct R {
  int32_t rating = 3;
  std::optional<int32_t> duration_ms;
  std::optional<std::string> session_id;
  std::optional<std::string> user_id;
};

class Stats : public ::testing::Test {
 protected:
  Date today() {
    auto conn = must(pool.get());
    return must(local_today(*conn, support::system_clock().now()));
  }
  // Both tables are emptied: a session left from the zone before would add to the next zone's
  // active time.
  void clear() {
    auto conn = must(pool.get());
    must(conn->execute_batch("DELETE FROM reviews; DELETE FROM review_sessions;"));
  }
  void review(Instant at, R r = {}) {
    auto conn = must(pool.get());
    auto row = models::review::new_review();
    // All these reviews share one card, so a count of 6 cards today means six reviews, not six
    // different cards.
    row.card_id = "card";
    row.reviewed_at = at;
    row.rating = r.rating;
    row.duration_ms = r.duration_ms;
    row.session_id = std::move(r.session_id);
    row.user_id = std::move(r.user_id);
    must(models::review::insert_review(*conn, row));
  }
  // Reviews at local noon of today + each offset.
  void on_days(std::initializer_list<int> offsets, std::optional<std::string> user = std::nullopt) {
    // Read once, so that all the offsets count from the same day.
    const Date t = today();
    for (int o : offsets) review(local_at(t.add_days(o), 12, 0, 0), {3, std::nullopt, std::nullopt, user});
  }
  void session(const std::string& id, Date started, int64_t active_ms, std::optional<std::string> user = {}) {
    auto conn = must(pool.get());
    must(conn->execute(
        "INSERT INTO review_sessions (id, user_id, started_at, started_local_date, utc_offset_minutes, surface, "
        "planned_cards, active_ms, updated_at) VALUES (?, ?, ?, ?, 0, 'review', 10, ?, ?)",
        id, user, support::to_store_text(local_at(started, 9, 0, 0)), support::to_date_text(started), active_ms,
        support::to_store_text(local_at(started, 9, 0, 0))));
  }

  // Declared before the pool, which is opened in it: members are destroyed in reverse order, so
  // the pool goes first.
  kavren::testing::TempDir dir;
  OpenedStore pool = kavren::testing::open_store(dir, 2);
};

TEST_F(Stats, NothingStudiedYet) {
  for (const char* zone : ZONES) {
    SCOPED_TRACE(zone);
    ZoneScope tz(zone);
    EXPECT_EQ(today(), support::local_date(support::system_clock().now()));
    auto stats = must(review_stats(pool, support::system_clock()));
    EXPECT_EQ(stats, ReviewDayStats{});
    // With no answers there is no accuracy at all, which differs from 0, and the JSON below writes
    // it as null.
    EXPECT_FALSE(stats.today.accuracy);
    auto calendar = must(review_calendar(pool, support::system_clock()));
    EXPECT_EQ(calendar.today, today());
    EXPECT_TRUE(calendar.days.empty());
    EXPECT_EQ(support::json::write(stats),
              R"({"day_streak":0,"days_learned":0,"today":{"cards":0,"active_ms":0,"accuracy":null,"best_streak":0}})");
  }
}

TEST_F(Stats, TodaysCardsAccuracyRunAndActiveTime) {
  for (const char* zone : ZONES) {
    SCOPED_TRACE(zone);
    ZoneScope tz(zone);
    clear();
    const Date t = today();
    // The first answer just after local midnight: today, whatever its UTC date.
    const R answers[] = {
        {3, 4'000, std::nullopt},  {3, std::nullopt, std::nullopt}, {1, 5'000, "s-today"},
        {3, 5'000, "s-yesterday"}, {4, 5'000, "s-today"},           {3, 5'000, "s-today"},
    };
    review(local_at(t, 0, 0, 1), answers[0]);
    // Answers 1 to 5 follow at 08:01 to 08:05, so the order of the array is the order in time that
    // the run of right answers depends on.
    for (int i = 1; i < 6; ++i) review(local_at(t, 8, i, 0), answers[i]);
    session("s-today", t, 60'000);
    session("s-yesterday", t.add_days(-1), 7'777);
    // Another user's work today counts for nobody here.
    review(local_at(t, 9, 0, 0), {1, 50'000, std::nullopt, OTHER});
    session("s-other", t, 100'000, OTHER);
    // Yesterday's late review is not today's.
    review(local_at(t.add_days(-1), 23, 59, 59), {1, 3'000, std::nullopt});

    auto stats = must(review_stats(pool, support::system_clock()));
    EXPECT_EQ(stats.today.cards, 6);
    ASSERT_TRUE(stats.today.accuracy);
    EXPECT_DOUBLE_EQ(*stats.today.accuracy, 5.0 / 6.0);
    // In time order the ratings are 3, 3, 1, 3, 4, 3: the 1 ends a run of two, and three right
    // answers follow.
    EXPECT_EQ(stats.today.best_streak, 3);
    // 4,000 from the review outside a session plus 60,000 from today's session. Reviews within a
    // session add nothing of their own, or its three would bring 15,000 more; the session begun
    // yesterday is left out although one of its reviews is from today.
    EXPECT_EQ(stats.today.active_ms, 64'000);
    // Yesterday holds a single wrong answer, and it still counts as a day studied.
    EXPECT_EQ(stats.day_streak, 2);
    EXPECT_EQ(stats.days_learned, 2);

    auto calendar = must(review_calendar(pool, support::system_clock()));
    EXPECT_EQ(calendar.days, (std::vector<ReviewCalendarDay>{{t.add_days(-1), 1}, {t, 6}}));
  }
}

TEST_F(Stats, DayStreak) {
  struct Case {
    const char* name;
    std::initializer_list<int> days;  // offsets from today
    int32_t streak;
    int32_t learned;
  };
  // The streak runs back from today, or from yesterday while today has no review, and ends at the
  // first empty day. For {-5, -4, -2, -1, 0} it counts 0, -1 and -2 and stops at -3, giving 3,
  // while all 5 days are learned. A day after today counts as learned but adds nothing to the
  // streak.
  const Case cases[] = {
      {"the last three days", {-2, -1, 0}, 3, 3},
      {"not yet today", {-2, -1}, 2, 2},
      {"latest two days ago", {-3, -2}, 0, 2},
      {"a gap resets the count", {-5, -4, -2, -1, 0}, 3, 5},
      {"only tomorrow (a clock change)", {1}, 0, 1},
      {"today and a review dated tomorrow", {-1, 0, 1}, 2, 3},
      {"yesterday and a review dated tomorrow", {-1, 1}, 1, 2},
  };
  for (const char* zone : ZONES) {
    ZoneScope tz(zone);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(zone) + ": " + c.name);
      clear();
      on_days(c.days);
      auto stats = must(review_stats(pool, support::system_clock()));
      EXPECT_EQ(stats.day_streak, c.streak);
      EXPECT_EQ(stats.days_learned, c.learned);
    }
  }
}

TEST_F(Stats, OnlyTheCurrentUsersRowsCount) {
  ZoneScope tz("Asia/Tokyo");
  const Date t = today();
  on_days({-3, -1}, USER);
  on_days({-1}, USER);
  on_days({0}, std::nullopt);
  on_days({-2}, OTHER);

  auto guest = must(review_calendar(pool, support::system_clock()));
  EXPECT_EQ(guest.days, (std::vector<ReviewCalendarDay>{{t, 1}}));

  // From here USER is the current user on the same pool. The guest's review of today is not taken
  // over: today's count below is 0.
  must(account::create_account(pool, {USER, "a@example.com", "aiko", "token"}));
  auto mine = must(review_calendar(pool, support::system_clock()));
  EXPECT_EQ(mine.today, t);
  EXPECT_EQ(mine.days, (std::vector<ReviewCalendarDay>{{t.add_days(-3), 1}, {t.add_days(-1), 2}}));
  auto stats = must(review_stats(pool, support::system_clock()));
  // Yesterday counts though today is empty; the day before belongs to OTHER, so the streak stops
  // at 1.
  EXPECT_EQ(stats.day_streak, 1);
  EXPECT_EQ(stats.days_learned, 2);
  EXPECT_EQ(stats.today.cards, 0);

  EXPECT_EQ(support::json::to_value(mine)["days"][0],
            nlohmann::json::parse(fmt::format(R"({{"date":"{}","count":1}})", support::to_date_text(t.add_days(-3)))));
}

// Both ends of the local day belong to it, 00:00:00 and 23:59:59. The neighbours one second
// outside are wrong answers, so letting one in would change the count of 2. Tomorrow's review
// still makes a third day learned.
TEST_F(Stats, TodaysReviewsInZonesFarFromUtc) {
  for (const char* zone : {"Pacific/Kiritimati", "Pacific/Pago_Pago", "Asia/Kolkata"}) {
    SCOPED_TRACE(zone);
    ZoneScope tz(zone);
    clear();
    const Date t = today();
    review(local_at(t.add_days(-1), 23, 59, 59), {1});
    review(local_at(t, 0, 0, 0));
    review(local_at(t, 23, 59, 59));
    review(local_at(t.add_days(1), 0, 0, 0), {1});
    auto stats = must(review_stats(pool, support::system_clock()));
    EXPECT_EQ(stats.today.cards, 2);
    EXPECT_EQ(stats.today.best_streak, 2);
    EXPECT_EQ(stats.days_learned, 3);
  }
}

// The calendar is worked out hour by hour where it can be; whatever the
// zone, it must say what the database's own date(reviewed_at, 'localtime')
// says of every review.
TEST_F(Stats, LocalDaysAgreeWithTheDatabaseInEveryKindOfZone) {
  std::vector<std::string> times;
  // The fixed seed gives the same times on every run, so a failure can be repeated.
  std::mt19937_64 random(20261215);
  auto nanos = [&] {
    switch (random() % 3) {
      case 0: return uint32_t{0};
      case 1: return static_cast<uint32_t>(random() % 1'000) * 1'000'000;
      default: return static_cast<uint32_t>(random() % 1'000'000'000);
    }
  };
  // 1965 to 2040: across the years the database moves into 1970-2037.
  for (int i = 0; i < 3'000; ++i) {
    // From the start of 1965 up to, but not including, the start of 2041, in UTC.
    const int64_t s = -157'766'400 + static_cast<int64_t>(random() % 2'398'377'600);
    times.push_back(support::to_store_text(Instant::from_unix(s, nanos())));
  }
  // All of 2011 densely: every zone's clock changes, and a whole day skipped
  // at its end in Samoa.
  for (int64_t s = 1'293'840'000; s < 1'325'376'000 + 2 * 86'400; s += 47 * 60 + 13) {
    times.push_back(support::to_store_text(Instant::from_unix(s, nanos())));
  }
  // The first and the last instant of some hours.
  for (int64_t hour = 1'300'000'000 / 3'600; hour < 1'300'000'000 / 3'600 + 48; ++hour) {
    times.push_back(support::to_store_text(Instant::from_unix(hour * 3'600)));
    times.push_back(support::to_store_text(Instant::from_unix(hour * 3'600 + 3'599, 999'999'999)));
  }
  // Texts of other shapes, which only the database reads.
  for (const char* text : {"2026-03-01T10:00:00Z", "2026-03-01 23:30", "2026-03-01 15:00:00-09:00",
                           "2011-12-29 10:30:00.5+00:00 ", "2460000.5"}) {
    times.push_back(text);
  }
  {
    auto conn = must(pool.get());
    // One transaction spares a commit for each of the many thousand rows.
    auto tx = must(conn->begin());
    int n = 0;
    for (const auto& text : times) {
      must(conn->execute("INSERT INTO reviews (id, card_id, rating, reviewed_at) VALUES (?, 'c', 3, ?)",
                         std::to_string(n++), text));
    }
    must(tx.commit());
  }

  for (const char* zone : {"UTC", "Asia/Tokyo", "America/New_York", "Asia/Kolkata", "Asia/Kathmandu",
                           "America/St_Johns", "Australia/Lord_Howe", "Pacific/Chatham", "Pacific/Apia",
                           "America/Sao_Paulo", "America/Havana", "Europe/Dublin"}) {
    SCOPED_TRACE(zone);
    ZoneScope tz(zone);
    auto conn = must(pool.get());
    std::vector<ReviewCalendarDay> expected;
    // SQLite's 'localtime' follows the process's zone, which ZoneScope has set. Dates as text sort
    // in order of time, the order local_days must return.
    for (auto [date, count] : must(conn->query_all<std::tuple<std::string, int32_t>>(
             "SELECT date(reviewed_at, 'localtime'), count(*) FROM reviews GROUP BY 1 ORDER BY 1"))) {
      expected.push_back({must(support::parse_date(date)), count});
    }
    // No user is given, and the rows were inserted without a user_id, so both queries cover all of
    // them.
    const auto actual = must(local_days(*conn, std::nullopt));
    EXPECT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
      // Stops at the first day that differs, since one shifted day would make those after it fail
      // too.
      ASSERT_EQ(actual[i], expected[i]) << "day " << i;
    }
  }
}

TEST_F(Stats, AnUnreadableReviewTimeFailsBothOperations) {
  // A readable review stands beside the bad one, so the failure below shows that an unreadable row
  // is not just skipped.
  on_days({0});
  {
    auto conn = must(pool.get());
    must(conn->execute("INSERT INTO reviews (id, card_id, rating, reviewed_at) VALUES ('x', 'c', 3, 'garbage')"));
  }
  EXPECT_FALSE(review_stats(pool, support::system_clock()).has_value());
  EXPECT_FALSE(review_calendar(pool, support::system_clock()).has_value());
}

TEST(StatsText, DebugTextShowsEveryField) {
  ReviewDayStats s{3, 10, {6, 64'000, 0.5, 3}};
  EXPECT_EQ(fmt::format("{}", s),
            "ReviewDayStats { day_streak: 3, days_learned: 10, today: ReviewToday { cards: 6, active_ms: 64000, "
            "accuracy: Some(0.5), best_streak: 3 } }");
  EXPECT_EQ(fmt::format("{}", ReviewToday{}), "ReviewToday { cards: 0, active_ms: 0, accuracy: None, best_streak: 0 }");
}

}  // namespace
}  // namespace kavren::srs::stats
