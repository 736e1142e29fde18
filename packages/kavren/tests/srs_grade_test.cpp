/*
 * Follows an answer from the card's stored memory state to the rows and pushes it leaves behind.
 * The first tests take the pure steps alone: elapsed days, interval in seconds, due time and the
 * JSON form of the grade context. The fixture tests then grade cards or change their status in a
 * real store and compare the rows with states worked out separately by the scheduler. Pushes run
 * in the background after the commit, so they are read only once the runtime is idle.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kavren_testing/card_fixture.hpp"
#include "kavren/models/review.hpp"
#include "kavren/onboarding.hpp"
#include "kavren/settings.hpp"
#include "kavren/srs/grade.hpp"
#include "kavren/srs/parameters.hpp"

namespace kavren::srs {
namespace {

using namespace std::chrono_literals;
using kavren::testing::must;
using support::Instant;

GradeContext context(std::optional<int32_t> ms, std::optional<ReviewMode> mode, std::optional<std::string> session) {
  GradeContext c;
  c.duration_ms = ms;
  c.mode = mode;
  c.session_id = std::move(session);
  return c;
}

// Sets just the fields the memory state is derived from; the others keep their defaults.
Card card_with(std::optional<double> stability, std::optional<double> difficulty, std::optional<Instant> last) {
  Card c;
  c.stability = stability;
  c.difficulty = difficulty;
  c.last_reviewed_at = last;
  return c;
}

// An hour is added before whole days are counted: 22 h 59 min becomes 23 h 59 min and gives 0, 23
// h gives 1, and 47 h becomes 48 h and gives 2. A last review in the future, or none at all, gives
// 0.
TEST(CurrentMemoryState, ElapsedDaysHaveAnHourOfGrace) {
  // The half second makes the instant carry nanoseconds, so the case one nanosecond short of 23 h
  // shows that they are not cut off before the comparison.
  const Instant now = Instant::from_unix(1'750'000'000, 500'000'000);
  struct Case {
    const char* name;
    Card card;
    // None when either stored value is missing. The days are then 0 as well, although 100 hours
    // would otherwise count as 4.
    std::optional<fsrs::MemoryState> memory;
    uint32_t days;
  };
  // Both values are exact in single precision, so the states can be compared with ==.
  const fsrs::MemoryState state{4.5f, 6.25f};
  const Case cases[] = {
      {"22 h 59 min", card_with(4.5, 6.25, now - 22h - 59min), state, 0},
      {"23 h", card_with(4.5, 6.25, now - 23h), state, 1},
      {"23 h less a nanosecond", card_with(4.5, 6.25, now - 23h + 1ns), state, 0},
      {"47 h", card_with(4.5, 6.25, now - 47h), state, 2},
      {"last review in the future", card_with(4.5, 6.25, now + 5h), state, 0},
      {"never reviewed", card_with(4.5, 6.25, std::nullopt), state, 0},
      {"stability without difficulty", card_with(4.5, std::nullopt, now - 100h), std::nullopt, 0},
      {"difficulty without stability", card_with(std::nullopt, 6.25, now - 100h), std::nullopt, 0},
      {"centuries ago", card_with(4.5, 6.25, Instant::from_unix(-62'000'000'000)), state, 737'847},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = current_memory_state(c.card, now);
    EXPECT_EQ(got.memory, c.memory);
    EXPECT_EQ(got.elapsed_days, c.days);
  }
}

// Neither 0.1 nor 1/3 is exact in binary, so each must match the float nearest to the stored
// double.
TEST(CurrentMemoryState, NarrowsTheStoredValuesToSinglePrecision) {
  auto got = current_memory_state(card_with(0.1, 1.0 / 3.0, std::nullopt), Instant::from_unix(0));
  ASSERT_TRUE(got.memory);
  EXPECT_EQ(got.memory->stability, 0.1f);
  EXPECT_EQ(got.memory->difficulty, static_cast<float>(1.0 / 3.0));
}

// The days are multiplied by 86,400 and rounded: 0.00001 days is 0.864 s and gives 1, half of that
// gives 0. NaN gives 0, and values beyond 64 bits stop at the limits of int64_t, as converting
// them directly would be undefined.
TEST(IntervalDuration, RoundsToWholeSecondsAndSaturates) {
  struct Case {
    const char* name;
    float days;
    int64_t seconds;
  };
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  const Case cases[] = {
      {"a day and a half", 1.5f, 129'600},
      {"0.864 s rounds up", 0.00001f, 1},
      {"0.432 s rounds down", 0.000005f, 0},
      {"zero", 0.0f, 0},
      {"not a number", std::numeric_limits<float>::quiet_NaN(), 0},
      {"infinite", std::numeric_limits<float>::infinity(), MAX},
      {"beyond 64 bits", 3e38f, MAX},
      {"negative infinity", -std::numeric_limits<float>::infinity(), std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(interval_duration(c.days).count(), c.seconds);
  }
  // 2^-8 days is exactly 337.5 s: halves go away from zero.
  EXPECT_EQ(interval_duration(std::ldexp(1.0f, -8)).count(), 338);
  // −337.5 goes to −338, where rounding halves upwards would give −337.
  EXPECT_EQ(interval_duration(-std::ldexp(1.0f, -8)).count(), -338);
}

// The nanoseconds of the start are kept when the span is added. The largest span cannot be added
// to a present-day time in 64 bits, so the clamp has to work without forming that sum.
TEST(DueAfter, ClampsToTheLastStorableInstant) {
  const Instant now = Instant::from_unix(1'750'000'000, 250'000'000);
  const Instant top = Instant::max_storable();
  struct Case {
    const char* name;
    Instant from;
    std::chrono::seconds span;
    Instant due;
  };
  const Case cases[] = {
      {"a day", now, 86'400s, Instant::from_unix(1'750'086'400, 250'000'000)},
      {"nothing", now, 0s, now},
      {"saturated interval", now, std::chrono::seconds(std::numeric_limits<int64_t>::max()), top},
      {"a thousand years past the end", top - 10s, std::chrono::seconds(31'557'600'000), top},
      {"just reaching the end", Instant::from_unix(top.unix_seconds() - 10, 0), 10s,
       Instant::from_unix(top.unix_seconds(), 0)},
      {"the end's last second, with nanoseconds", Instant::from_unix(top.unix_seconds() - 10, 999'999'999), 10s,
       top},
      {"far below the start", now, std::chrono::seconds(std::numeric_limits<int64_t>::min()),
       Instant::from_unix(-62'167'219'200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(due_after(c.from, c.span), c.due);
  }
  // The clamped due time is one the store can write.
  EXPECT_EQ(support::to_store_text(due_after(now, std::chrono::seconds(std::numeric_limits<int64_t>::max()))),
            "9999-12-31 23:59:59.999999999+00:00");
}

TEST(GradeContextJson, ObjectAndArrayForms) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<GradeContext> expected;  // none: fails
    std::string error;                     // part of the message
  };
  // The array form is positional: duration, mode, session id, with null for a missing one, and it
  // must have all three places. The duration case is 2^31, one more than a signed 32-bit integer
  // holds.
  const Case cases[] = {
      {"all given", R"({"duration_ms":4200,"mode":"flip","session_id":"s-1"})", GradeContext{4200, ReviewMode::Flip, "s-1"}, ""},
      {"nulls and missing keys", R"({"duration_ms":null,"mode":"type"})", GradeContext{std::nullopt, ReviewMode::Type, std::nullopt}, ""},
      {"other keys ignored", R"({"extra":[1,2],"session_id":"x"})", GradeContext{std::nullopt, std::nullopt, "x"}, ""},
      {"empty object", "{}", GradeContext{}, ""},
      {"array of three", R"([null,"type",null])", GradeContext{std::nullopt, ReviewMode::Type, std::nullopt}, ""},
      {"mode differs in case", R"({"mode":"Flip"})", std::nullopt, "unknown variant `Flip`"},
      {"array of two", R"([null,"type"])", std::nullopt, "struct GradeContext"},
      {"duration beyond 32 bits", R"({"duration_ms":2147483648})", std::nullopt, ""},
      {"duration given twice", R"({"duration_ms":1,"duration_ms":2})", std::nullopt, "duplicate field"},
      {"session id of another type", R"({"session_id":5})", std::nullopt, "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = support::json::read<GradeContext>(c.text);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << got.error().full();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().full().find(c.error), std::string::npos) << got.error().full();
    }
  }
}

// ---- grading in the store ---------------------------------------------------

using models::review::Review;
using Push = kavren::testing::RecordingReplicator::Push;

// Holds a store with two dictionary entries and records what grading pushes. The helpers that read
// pushes wait for the runtime first; those that read rows need no wait, since the rows are
// committed when grading returns.
class Grading : public kavren::testing::CardStore {
 protected:
  // The fraction of a second shows that stored times keep more than whole seconds.
  static constexpr Instant NOW = Instant::from_unix(1'736'000'000, 125'000'000);

  void SetUp() override {
    // The entries come first because the cards the tests put are built on them; entry 1 supplies
    // the headword checked later.
    add_entry(1, "行く");
    add_entry(2, "犬");
  }
  // The pushes use members of this fixture: they must end before it does.
  void TearDown() override { runtime->wait_idle(); }
  // Carries only the id, so whatever else grading needs of the card has to come from the store.
  KavrenCard ref(const std::string& id) {
    KavrenCard k;
    k.id = id;
    return k;
  }
  support::Result<KavrenCard> grade(const std::string& id, bool correct, GradeContext ctx = {}, Instant at = NOW) {
    return grade_card_at(pool, detached(), sync_pushes(), ref(id), correct, std::move(ctx), at);
  }
  // Each engine push notes how many card pushes had arrived before it.
  GradePushes sync_pushes() {
    // Makes a push callback that appends its kind and the number of card pushes so far, as in
    // "reviews:1". The kind is captured by value because the callback runs after this function has
    // returned, and the mutex guards the list against pushes on other threads.
    auto note = [this](std::string kind) {
      return [this, kind](const KavrenPool&) -> support::Result<void> {
        std::lock_guard lock(order_mutex);
        order.push_back(fmt::format("{}:{}", kind, replicator.pushes().size()));
        return support::ok();
      };
    };
    return {note("sessions"), note("reviews")};
  }
  // The wait must come before the lock: a push still running needs the mutex to add its note, so
  // waiting with it held would never end.
  std::vector<std::string> push_order() {
    runtime->wait_idle();
    std::lock_guard lock(order_mutex);
    return order;
  }
  std::mutex order_mutex;
  std::vector<std::string> order;
  // Replaces the whole row, so a test can set fields that grading itself would not, such as
  // synced_at or deleted_at. The old row goes first to free its id.
  void write(const Card& c) {
    auto conn = must(pool.get());
    must(conn->execute("DELETE FROM cards WHERE id = ?", c.id));
    must(models::card::insert_card(*conn, c));
  }
  // Ordered by review time, so that tests can index the reviews in the order they were given.
  std::vector<Review> reviews() {
    auto conn = must(pool.get());
    return must(conn->query_all<Review>(fmt::format("SELECT {} FROM reviews ORDER BY reviewed_at, id",
                                                    models::review::REVIEW_COLUMNS)));
  }
  int64_t count(std::string_view sql) {
    auto conn = must(pool.get());
    return must(conn->query_one<int64_t>(sql));
  }
  // Waits for pushes still running, so an empty result means that nothing was pushed.
  std::vector<Push> pushes() {
    runtime->wait_idle();
    return replicator.pushes();
  }
  // Works out the expected states straight from the scheduler, with default weights and a
  // retention of 0.9, as a measure for what grading stored.
  fsrs::NextStates defaults_from(std::optional<fsrs::MemoryState> memory, uint32_t days) {
    return must(must(fsrs::Scheduler::create(fsrs::DEFAULT_PARAMETERS)).next_states(memory, 0.9f, days));
  }
};

TEST_F(Grading, FirstRightAnswerStoresTheGoodStateInOneWriteWithItsReview) {
  Card c = put_card(1);
  // Marked as synced so that the check below can show that the grade clears the mark.
  c.synced_at = T0;
  write(c);

  auto record = must(grade(c.id, true, {4200, ReviewMode::Flip, "session-1"}));
  const auto good = defaults_from(std::nullopt, 0).good;
  Card stored = row(c.id);
  EXPECT_EQ(stored.status, CardStatus::Learning);
  // Widening a float to double loses nothing, so the stored value must be equal without a
  // tolerance.
  EXPECT_EQ(stored.stability, static_cast<double>(good.memory.stability));
  EXPECT_EQ(stored.difficulty, static_cast<double>(good.memory.difficulty));
  EXPECT_EQ(stored.last_reviewed_at, NOW);
  EXPECT_EQ(stored.updated_at, NOW);
  EXPECT_FALSE(stored.synced_at);
  // A right answer is never due in less than a day. A first good grade gives about 2.3 days, so
  // the floor does not change the value here.
  const float interval = std::max(good.interval, 1.0f);
  EXPECT_EQ(stored.next_review_at, NOW + interval_duration(interval));
  EXPECT_GE(*stored.next_review_at, NOW + 86'400s);

  EXPECT_EQ(record.id, c.id);
  EXPECT_EQ(record.headword, "行く");
  EXPECT_EQ(record.stability, stored.stability);
  EXPECT_EQ(record.next_review_at, stored.next_review_at);

  auto stored_reviews = reviews();
  ASSERT_EQ(stored_reviews.size(), 1u);
  const Review& r = stored_reviews[0];
  EXPECT_EQ(r.card_id, c.id);
  // A right answer is stored as rating 3 and a wrong one as 1.
  EXPECT_EQ(r.rating, 3);
  EXPECT_EQ(r.reviewed_at, NOW);
  EXPECT_FALSE(r.synced_at);
  EXPECT_EQ(r.duration_ms, 4200);
  EXPECT_EQ(r.mode, "flip");
  EXPECT_FALSE(r.user_id);
  EXPECT_EQ(r.session_id, "session-1");
  // Parsing and printing give the same text back, so the id is a UUID in its canonical form.
  EXPECT_TRUE(must(support::Uuid::parse(r.id)).to_string() == r.id);

  EXPECT_TRUE(must(onboarding::latched(pool, onboarding::Milestone::FirstReview)));
  auto conn = must(pool.get());
  auto props = must(conn->query_all<std::string>("SELECT props FROM event_spool WHERE name = 'review.grade'"));
  ASSERT_EQ(props.size(), 1u);
  // Both sides are parsed, so key order and spacing do not matter. The doubled braces are fmt's
  // way of writing a literal one.
  EXPECT_EQ(nlohmann::json::parse(props[0]),
            nlohmann::json::parse(fmt::format(R"({{"card_id":"{}","correct":true,"stability":{}}})", c.id,
                                              static_cast<double>(good.memory.stability))));

  auto seen = pushes();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, "updated");
  EXPECT_EQ(seen[0].pushed, stored);
  EXPECT_EQ(seen[0].seen_in_store, stored);  // the push starts after the commit
  // The sessions push ran before any card push had arrived and the reviews push after the one of
  // this card, so the order is sessions, card, reviews.
  EXPECT_EQ(push_order(), (std::vector<std::string>{"sessions:0", "reviews:1"}));
}

TEST_F(Grading, WrongAnswerStoresTheAgainStateAsGiven) {
  Card c = put_card(1);
  must(grade(c.id, false));
  const auto again = defaults_from(std::nullopt, 0).again;
  ASSERT_LT(again.interval, 1.0f);  // not raised to a day
  Card stored = row(c.id);
  EXPECT_EQ(stored.stability, static_cast<double>(again.memory.stability));
  EXPECT_EQ(stored.difficulty, static_cast<double>(again.memory.difficulty));
  // About 0.212 of a day, some five hours. The one-day floor of a right answer must not apply to a
  // wrong one.
  EXPECT_EQ(stored.next_review_at, NOW + interval_duration(again.interval));
  auto r = reviews();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].rating, 1);
}

TEST_F(Grading, ContextValuesOfTheReview) {
  struct Case {
    const char* name;
    GradeContext context;
    std::optional<int32_t> duration_ms;
    std::optional<std::string> mode;
    std::optional<std::string> session_id;
  };
  // A negative duration is dropped without failing the grade or losing the mode, while zero is a
  // real value and is kept.
  const Case cases[] = {
      {"negative duration", context(-5, ReviewMode::Type, std::nullopt), std::nullopt, "type", std::nullopt},
      {"zero duration", context(0, std::nullopt, "s"), 0, std::nullopt, "s"},
      {"nothing given", GradeContext{}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Card card = put_card(1);
    must(grade(card.id, true, c.context));
    auto conn = must(pool.get());
    // The cases share one store, so the review is looked up by its card.
    auto r = must(conn->query_one<Review>(
        fmt::format("SELECT {} FROM reviews WHERE card_id = ?", models::review::REVIEW_COLUMNS), card.id));
    EXPECT_EQ(r.duration_ms, c.duration_ms);
    EXPECT_EQ(r.mode, c.mode);
    EXPECT_EQ(r.session_id, c.session_id);
  }
}

TEST_F(Grading, AKnownCardResumesFromItsMemoryStateAndBecomesDue) {
  Card c = put_card(2, "11111111-1111-4111-8111-111111111111");
  c.status = CardStatus::Known;
  // A known card has no due time, and the grade has to give it one again.
  c.next_review_at = std::nullopt;
  c.stability = 12.5;
  c.difficulty = 4.0;
  // Ten days and a half hour; with the hour of grace this is still 10 whole days, the number
  // passed to the scheduler below.
  c.last_reviewed_at = NOW - 10 * 24h - 30min;
  c.deleted_at = T0;  // a soft-deleted card is graded all the same
  write(c);

  must(grade(c.id, true));
  const auto good = defaults_from(fsrs::MemoryState{12.5f, 4.0f}, 10).good;
  Card stored = row(c.id);
  EXPECT_EQ(stored.status, CardStatus::Learning);
  EXPECT_EQ(stored.stability, static_cast<double>(good.memory.stability));
  // Written without the one-day floor, since a right answer from a stability of 12.5 days gives an
  // interval well above it.
  EXPECT_EQ(stored.next_review_at, NOW + interval_duration(good.interval));
  EXPECT_EQ(stored.deleted_at, T0);
  auto r = reviews();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].user_id, "11111111-1111-4111-8111-111111111111");  // the card's owner
}

TEST_F(Grading, AHalfMemoryStateIsGradedAsNew) {
  Card c = put_card(1);
  // Only the stability is set. Without a difficulty there is no memory state, so the 30 days and
  // the 40 days since the last review are both ignored and the result is that of a first good
  // grade.
  c.stability = 30.0;
  c.last_reviewed_at = NOW - 40 * 24h;
  write(c);
  must(grade(c.id, true));
  EXPECT_EQ(row(c.id).stability, static_cast<double>(defaults_from(std::nullopt, 0).good.memory.stability));
}

TEST_F(Grading, FailuresWriteNothing) {
  // Unknown card.
  auto unknown = grade("no-such-card", true);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().display(), "Record not found");

  // A card whose dictionary entry is gone: its answer cannot be built, so the
  // grade is not stored either and a retry cannot store a second review.
  Card orphan = put_card(1);
  orphan.entry_id = "00000000-0000-4000-8000-000000000099";
  orphan.synced_at = T0;
  write(orphan);
  auto failed = grade(orphan.id, true);
  ASSERT_FALSE(failed.has_value());
  // Compares the whole row: the sync mark set above must survive too, so no part of the failed
  // grade was kept.
  EXPECT_EQ(row(orphan.id), orphan);

  // These checks cover both failures together: no review, event, milestone or push from either.
  EXPECT_EQ(count("SELECT count(*) FROM reviews"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM event_spool"), 0);
  EXPECT_FALSE(must(onboarding::latched(pool, onboarding::Milestone::FirstReview)));
  EXPECT_TRUE(pushes().empty());
  EXPECT_TRUE(push_order().empty());
}

TEST_F(Grading, StoredWeightsAreUsedOnlyWhenTheModelTakesThem) {
  const std::string user = "11111111-1111-4111-8111-111111111111";
  // The weights are stored under a key made from the user id, so the scheduler needs a signed-in
  // user to find them.
  sign_in(user);
  std::vector<float> w19(fsrs::DEFAULT_PARAMETERS.begin(), fsrs::DEFAULT_PARAMETERS.begin() + 19);
  w19[0] = 1.0f;  // a first "good" stability of its own

  struct Case {
    const char* name;
    std::optional<std::string> stored;
    // The set the scheduler should end up with: the stored one when it is accepted, otherwise the
    // defaults.
    std::vector<float> expected_weights;
  };
  auto text = [](std::vector<float> p) {
    return parameters::stored_text({std::move(p), Instant::from_unix(1'700'000'000), 100});
  };
  std::vector<float> defaults(fsrs::DEFAULT_PARAMETERS.begin(), fsrs::DEFAULT_PARAMETERS.end());
  std::vector<float> twenty(defaults.begin(), defaults.end() - 1);
  std::vector<float> empty;
  const Case cases[] = {
      {"none stored", std::nullopt, defaults},
      {"19 weights", text(w19), w19},
      {"20 weights are refused", text(twenty), defaults},
      {"an empty set is refused", text(empty), defaults},
      {"unreadable text", std::string("{\"params\":[1]}"), defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored) {
      must(settings::set(pool, parameters::parameters_key(user), *c.stored));
    } else {
      // The cases share one store, so the case with nothing stored removes the key instead of
      // relying on its place in the table.
      must(settings::remove(pool, parameters::parameters_key(user)));
    }
    auto expected = must(fsrs::Scheduler::create(c.expected_weights));
    // The expected set goes through Scheduler::create as well, so 19 weights are compared in their
    // converted, 21-value form.
    EXPECT_EQ(must(scheduler(pool)).weights(), expected.weights());

    Card card = put_card(1, user);
    must(grade(card.id, true));
    // The graded card is new, so the expected state starts from no memory and 0 days.
    auto good = must(expected.next_states(std::nullopt, 0.9f, 0)).good;
    EXPECT_EQ(row(card.id).stability, static_cast<double>(good.memory.stability));
  }
}

TEST_F(Grading, TwoGradesOfOneCardStoreTwoReviews) {
  Card c = put_card(1);
  must(grade(c.id, true, {}, NOW));
  // Two days later, so the second grade sees 2 elapsed days and starts from the memory state the
  // first one stored.
  must(grade(c.id, false, {}, NOW + 2 * 24h));
  auto r = reviews();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].rating, 3);
  EXPECT_EQ(r[1].rating, 1);
  const auto first = defaults_from(std::nullopt, 0).good.memory;
  // Chained from the first result. The state passes through the store as a double and narrows back
  // to the same float, so the comparison can be exact.
  const auto again = defaults_from(first, 2).again;
  EXPECT_EQ(row(c.id).stability, static_cast<double>(again.memory.stability));
  // Grades close together may share one coalesced push; the last push
  // carries the card as the second grade left it.
  auto seen = pushes();
  ASSERT_FALSE(seen.empty());
  EXPECT_LE(seen.size(), 2u);
  EXPECT_EQ(seen.back().pushed, row(c.id));
}

// ---- status ------------------------------------------------------------------

class StatusChange : public Grading {
 protected:
  // Takes the time from the fixture's clock, where grade is given an instant.
  support::Result<KavrenCard> set(const std::string& id, CardStatus status) {
    return set_card_status(pool, detached(), id, status, clock);
  }
};

TEST_F(StatusChange, DueTimeFollowsTheNewStatus) {
  const Instant later_now = T0 + 5h;
  // Moved away from T0, so a time taken from the clock can be told from one already on the card.
  clock.set(later_now);
  const Instant due = T0 + 48h;
  struct Case {
    const char* name;
    CardStatus from;
    std::optional<Instant> from_due;
    CardStatus to;
    std::optional<Instant> due;
  };
  // A change to learning keeps a due time the card already has and otherwise makes it due now; a
  // change to known or later clears it.
  const Case cases[] = {
      {"learning stays learning", CardStatus::Learning, due, CardStatus::Learning, due},
      {"later without a due time", CardStatus::Later, std::nullopt, CardStatus::Learning, later_now},
      {"later keeps an old due time", CardStatus::Later, due, CardStatus::Learning, due},
      {"known clears it", CardStatus::Learning, due, CardStatus::Known, std::nullopt},
      {"later clears it", CardStatus::Learning, due, CardStatus::Later, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Card card = put_card(1);
    card.status = c.from;
    card.next_review_at = c.from_due;
    // The memory state and the last review time are set so that the checks below can show that a
    // status change leaves them alone.
    card.stability = 3.5;
    card.difficulty = 5.5;
    card.last_reviewed_at = T0 - 24h;
    card.synced_at = T0;
    write(card);

    auto record = must(set(card.id, c.to));
    Card stored = row(card.id);
    EXPECT_EQ(stored.status, c.to);
    EXPECT_EQ(stored.next_review_at, c.due);
    EXPECT_EQ(stored.updated_at, later_now);
    // The card was marked as synced, and the change must clear that so the new status is sent.
    EXPECT_FALSE(stored.synced_at);
    EXPECT_EQ(stored.stability, 3.5);
    EXPECT_EQ(stored.difficulty, 5.5);
    EXPECT_EQ(stored.last_reviewed_at, T0 - 24h);
    EXPECT_EQ(record.status, c.to);
    EXPECT_EQ(record.next_review_at, c.due);
  }
  // Changing a status is not an answer, so it leaves no review.
  EXPECT_EQ(count("SELECT count(*) FROM reviews"), 0);
}

TEST_F(StatusChange, SeveralCardsChangeAllOrNone) {
  Card a = put_card(1);
  Card c = put_card(2);
  // The unknown id stands in the middle: the first card comes before the failure, so a change
  // already made to it has to be undone.
  auto result = set_cards_status(pool, detached(), {a.id, "x-unknown", c.id}, CardStatus::Known, clock);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Record not found");
  // Full rows are compared, so a changed updated_at would show as well.
  EXPECT_EQ(row(a.id), a);
  EXPECT_EQ(row(c.id), c);
  EXPECT_TRUE(pushes().empty());

  // The ids are given in the reverse of the order the cards were made, so the checks show that the
  // results follow the request.
  auto both = must(set_cards_status(pool, detached(), {c.id, a.id}, CardStatus::Later, clock));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].id, c.id);
  EXPECT_EQ(both[1].id, a.id);
  EXPECT_EQ(pushes().size(), 2u);
  // An empty list is not an error and gives an empty result.
  EXPECT_TRUE(must(set_cards_status(pool, detached(), {}, CardStatus::Later, clock)).empty());
}

}  // namespace
}  // namespace kavren::srs
