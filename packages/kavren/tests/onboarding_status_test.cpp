/*
 * Checks which onboarding view a reader is shown as time passes, milestones are reached and the
 * checklist is dismissed. The tests share a fixture that opens a store in a temporary directory,
 * drives the onboarding calls against it, and reads the settings and event_spool rows back.
 * Instants and calendar dates are passed in, so no test waits on a real clock. Together the cases
 * fix an order of precedence: a permanent dismissal beats the completion card, which beats both a
 * snooze and the end of the week.
 */
#include <gtest/gtest.h>

#include "kavren/onboarding.hpp"
#include "kavren_testing/store_fixture.hpp"

namespace kavren::onboarding {
namespace {

using kavren::testing::must;

constexpr auto T0 = support::Instant::from_unix(1'709'078'400);  // 2024-02-28T00:00:00Z
constexpr support::Date FEB_28{2024, 2, 28};

class Onboard : public ::testing::Test {
 protected:
  std::optional<std::string> value(std::string_view key) {
    auto conn = must(pool.get());
    return must(conn->query_optional<std::string>("SELECT value FROM settings WHERE key = ?", key));
  }
  void put(std::string_view key, std::string_view v) {
    auto conn = must(pool.get());
    must(conn->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, v));
  }
  // Latches every milestone at one fixed instant, so a test that needs different times calls this
  // more than once.
  void done(std::initializer_list<Milestone> milestones, support::Instant at = T0) {
    for (auto m : milestones) latch(pool, m, support::ManualClock(at));
  }
  int64_t events(std::string_view name) {
    auto conn = must(pool.get());
    return must(conn->query_one<int64_t>("SELECT count(*) FROM event_spool WHERE name = ?", name));
  }
  // The date does not follow the instant: moving only now forward leaves the reader on 28
  // February, and a snooze set that day stays in force.
  OnboardingView view(support::Instant now, support::Date date = FEB_28) {
    return must(status(pool, now, date)).view;
  }

  testing::TempDir dir;
  // Declared after dir, so it is destroyed first and the store closes before its directory goes.
  OpenedStore pool = testing::open_store(dir, 2);
};

TEST_F(Onboard, FirstCallStartsTheWeek) {
  auto first = must(status(pool, T0, FEB_28));
  EXPECT_EQ(first, (Onboarding{OnboardingView::Checklist, {}}));
  EXPECT_EQ(value("onboarding.started_at"), "2024-02-28T00:00:00+00:00");
  EXPECT_FALSE(value("onboarding.first_save_at"));
  EXPECT_EQ(support::json::write(first),
            R"({"view":"checklist","items":{"first_lookup":false,"first_save":false,"first_review":false,)"
            R"("sign_in":false}})");

  // The week is 7 * 86,400 = 604,800 seconds from the stored start, and its last second still
  // shows the checklist.
  EXPECT_EQ(view(T0 + std::chrono::seconds(604'799)), OnboardingView::Checklist);
  EXPECT_EQ(view(T0 + std::chrono::seconds(604'800)), OnboardingView::Hidden);

  // An unreadable start is replaced by the current time.
  put("onboarding.started_at", "yesterday");
  EXPECT_EQ(view(T0 + std::chrono::days(30)), OnboardingView::Checklist);
  EXPECT_EQ(value("onboarding.started_at"), "2024-03-29T00:00:00+00:00");
}

TEST_F(Onboard, StoredRowsSeedTheirMilestones) {
  {
    auto conn = must(pool.get());
    // The card is already deleted, yet it counts as a first save. The milestone gets the time of
    // the status call, not the row's 2020 date.
    must(conn->execute(
        "INSERT INTO cards (id, entry_id, target_lang, inserted_at, updated_at, deleted_at) VALUES "
        "('c', 'e', 'eng', '2020-01-01 00:00:00+00:00', '2020-01-01 00:00:00+00:00', '2020-01-02 00:00:00+00:00')"));
    must(conn->execute("INSERT INTO reviews (id, card_id, rating, reviewed_at) VALUES ('r', 'c', 3, '2020-01-01')"));
  }
  auto s = must(status(pool, T0, FEB_28));
  EXPECT_EQ(s.items, (OnboardingItems{false, true, true, false}));
  EXPECT_EQ(value("onboarding.first_save_at"), "2024-02-28T00:00:00+00:00");

  {
    auto conn = must(pool.get());
    must(conn->execute("INSERT INTO accounts (user_id, email, token) VALUES ('u', 'e', 't')"));
  }
  s = must(status(pool, T0 + std::chrono::hours(1), FEB_28));
  EXPECT_EQ(s.items, (OnboardingItems{false, true, true, true}));
  EXPECT_EQ(value("onboarding.first_save_at"), "2024-02-28T00:00:00+00:00");  // first time stays
  EXPECT_EQ(value("onboarding.signed_in_at"), "2024-02-28T01:00:00+00:00");
}

TEST_F(Onboard, StudyDoneTwoDaysAgoHidesTheChecklist) {
  must(status(pool, T0, FEB_28));
  done({Milestone::FirstLookup, Milestone::FirstReview}, T0);
  done({Milestone::FirstSave}, T0 + std::chrono::hours(1));  // the latest of the three
  EXPECT_EQ(view(T0 + std::chrono::hours(1) + std::chrono::seconds(172'799)), OnboardingView::Checklist);
  // Two days are 2 * 86,400 = 172,800 seconds, counted from the save at 01:00 and not from the
  // earlier two. Sign-in is still open, so it is not needed for hiding.
  EXPECT_EQ(view(T0 + std::chrono::hours(1) + std::chrono::seconds(172'800)), OnboardingView::Hidden);
}

TEST_F(Onboard, AllFourShowTheCompletionCardUntilAcknowledged) {
  must(status(pool, T0, FEB_28));
  done({Milestone::FirstLookup, Milestone::FirstSave, Milestone::FirstReview, Milestone::SignIn});
  must(dismiss(pool, OnboardingDismissal::UntilTomorrow, T0, FEB_28));
  EXPECT_EQ(view(T0 + std::chrono::days(30)), OnboardingView::Complete);  // week over and snoozed

  must(acknowledge_complete(pool, T0 + std::chrono::days(30)));
  EXPECT_EQ(view(T0 + std::chrono::days(30)), OnboardingView::Hidden);
  // A second acknowledgement adds no event and keeps the first time, 29 March.
  must(acknowledge_complete(pool, T0 + std::chrono::days(31)));
  EXPECT_EQ(events("onboarding.complete"), 1);
  EXPECT_EQ(value("onboarding.complete_seen_at"), "2024-03-29T00:00:00+00:00");
}

TEST_F(Onboard, SnoozeLastsUntilTheNextDay) {
  struct Case {
    support::Date reader;
    std::string stored;
  };
  // The stored date is the first day the checklist returns. Each call replaces the last one, even
  // with an earlier date, as the final case does.
  const Case cases[] = {
      {{2024, 2, 28}, "2024-02-29"},  // leap day
      {{2024, 2, 29}, "2024-03-01"},
      {{2025, 1, 31}, "2025-02-01"},  // month end
      {{2023, 12, 31}, "2024-01-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    must(dismiss(pool, OnboardingDismissal::UntilTomorrow, T0, c.reader));
    EXPECT_EQ(value("onboarding.snoozed_until"), c.stored);
  }
  must(dismiss(pool, OnboardingDismissal::UntilTomorrow, T0, FEB_28));
  EXPECT_EQ(view(T0, FEB_28), OnboardingView::Hidden);
  EXPECT_EQ(view(T0, {2024, 2, 29}), OnboardingView::Checklist);
  put("onboarding.snoozed_until", "soon");
  EXPECT_EQ(view(T0, FEB_28), OnboardingView::Checklist);
  // Four dismissals from the loop and one after it.
  EXPECT_EQ(events("onboarding.dismiss"), 5);

  // This date has no following day within four-digit years, so the call fails and records no
  // event.
  EXPECT_FALSE(dismiss(pool, OnboardingDismissal::UntilTomorrow, T0, {9999, 12, 31}).has_value());
  EXPECT_EQ(events("onboarding.dismiss"), 5);
}

TEST_F(Onboard, ForeverHidesEverything) {
  must(dismiss(pool, OnboardingDismissal::Forever, T0, FEB_28));
  EXPECT_EQ(view(T0), OnboardingView::Hidden);
  // Completing all four does not bring up the completion card here, unlike after a snooze.
  done({Milestone::FirstLookup, Milestone::FirstSave, Milestone::FirstReview, Milestone::SignIn});
  EXPECT_EQ(view(T0), OnboardingView::Hidden);
  auto conn = must(pool.get());
  EXPECT_EQ(must(conn->query_one<std::string>("SELECT props FROM event_spool WHERE name = 'onboarding.dismiss'")),
            R"({"mode":"forever"})");
}

TEST_F(Onboard, UnreadableMilestoneIsLatchedButNotDone) {
  put("onboarding.first_lookup_at", "long ago");
  // Being latched needs only a stored value, while status also needs a readable time. Latching
  // again keeps the old text, so the item stays undone.
  EXPECT_TRUE(must(latched(pool, Milestone::FirstLookup)));
  EXPECT_FALSE(must(status(pool, T0, FEB_28)).items.first_lookup);
  latch(pool, Milestone::FirstLookup, support::ManualClock(T0));
  EXPECT_EQ(value("onboarding.first_lookup_at"), "long ago");
  EXPECT_FALSE(must(latched(pool, Milestone::SignIn)));
}

}  // namespace
}  // namespace kavren::onboarding
