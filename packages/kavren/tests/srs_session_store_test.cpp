/*
 * Checks the session store functions against a real store in a temporary directory: starting,
 * patching, looking up, absorbing server copies and settling on one open session. A typical test
 * writes rows with the fixture's helpers, sets the manual clock, calls one function and compares
 * what it returns and what a fresh read finds with an expected row. A row without synced_at counts
 * as dirty, meaning it still has to be pushed, so many checks turn on whether a call clears that
 * field. Ownership is the other thread: a row without user_id belongs to the guest, and signing in
 * changes whose sessions a call works on.
 */
#include <atomic>

#include <gtest/gtest.h>

#include "kavren/account.hpp"
#include "kavren/models/review.hpp"
#include "kavren/srs/session/life_cycle.hpp"
#include "kavren/srs/session/merge.hpp"
#include "kavren_testing/session_fixture.hpp"
#include "kavren_testing/store_fixture.hpp"
#include "support/runtime.hpp"

namespace kavren::srs::session {
namespace {

namespace wire = zintral::api::types;
using kavren::testing::must;
using models::review_session::find_session;
using models::review_session::insert_session;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Parses as a UUID. Rows carry it directly as their owner, even in tests that never create the
// account.
constexpr const char* USER = "11111111-1111-4111-8111-111111111111";

using kavren::testing::at;

// "5e55...000n": a readable session id.
std::string sid(int n) { return fmt::format("5e550000-0000-4000-8000-{:012}", n); }
// The number is padded to twelve digits so the result parses as a UUID: card(7) ends in
// 000000000007. The tests that build server copies depend on that.
std::string card(int n) { return fmt::format("c0000000-0000-4000-8000-{:012}", n); }

// An open, pushed desktop session of the owner started at `started` (a local
// day of 2024-03-10 at offset 0).
ReviewSession session_row(int n, std::optional<std::string> owner, support::Instant started) {
  ReviewSession r;
  r.id = sid(n);
  r.user_id = std::move(owner);
  r.started_at = started;
  // Fixed whatever `started` is, so a caller that picks a start on another day gets a row whose
  // date and start disagree.
  r.started_local_date = must(support::parse_date("2024-03-10"));
  r.surface = ReviewSessionSurface::Desktop;
  r.planned_cards = 3;
  r.queue_ids = {{card(1), card(2), card(3)}};
  r.updated_at = started;
  // Set, so the row counts as pushed. Tests that need a dirty row reset this field before storing
  // it.
  r.synced_at = started + seconds(1);
  return r;
}

using kavren::testing::copy_of;

// Gives each test its own store, clock and runtime, so rows and push counts never carry over from
// one test to the next.
class SessionStore : public ::testing::Test {
 protected:
  // A push may still be running when the test body ends, and its callback writes to `pushes`
  // through `this`. Waiting here keeps the fixture alive until it has finished.
  void TearDown() override { runtime->wait_idle(); }

  // Stands in for the real push: it ignores the pool, adds one to the count and reports success,
  // so a test sees how many pushes were asked for without any network.
  Detached detached() {
    return {*runtime, [this](const KavrenPool&) {
              ++pushes;
              return support::ok();
            }};
  }
  // start and apply_update take no owner argument; they find it through the store. Creating the
  // account is therefore what switches them from the guest to USER.
  void sign_in() { must(account::create_account(pool, {USER, "a@example.com", "aiko", "token-1"})); }
  void put(const ReviewSession& row) {
    auto conn = must(pool.get());
    must(insert_session(*conn, row));
  }
  // The id must be stored: `must` unwraps the result, but the optional inside is dereferenced
  // unchecked. Tests that expect a missing row call find_session themselves.
  ReviewSession row(const std::string& id) {
    auto conn = must(pool.get());
    return *must(find_session(*conn, id));
  }
  // `n` names both the review and its card, so it must differ between reviews of one test. Without
  // `pushed` the review has no synced_at, which marks it as one the server has not counted yet.
  void review(const std::string& session, int n, int32_t rating, support::Instant reviewed_at, bool pushed = false) {
    models::review::Review r;
    r.id = fmt::format("r{:04}", n);
    r.card_id = card(n);
    r.rating = rating;
    r.reviewed_at = reviewed_at;
    if (pushed) r.synced_at = reviewed_at;
    r.session_id = session;
    auto conn = must(pool.get());
    must(models::review::insert_review(*conn, r));
  }
  // `started` fills both the start time and the last field, so a new row's updated_at is the
  // page's time and not the store clock's.
  ReviewSessionStart start_input(int n, support::Instant started) {
    return {sid(n), started,   must(support::parse_date("2024-03-10")), 0, ReviewSessionSurface::Desktop,
            15,     2,         QueueIds{{card(1), card(2)}},           "window-1", started};
  }
  // Sets the update time alone; the other fields keep their defaults, and a test fills in just the
  // ones it wants changed.
  ReviewSessionPatch patch(support::Instant updated_at) { return {updated_at}; }

  // Declaration order matters from here down: the store is opened inside `dir` and the clock
  // begins at T10. Destruction runs in reverse, so the pool closes before its directory goes.
  kavren::testing::TempDir dir;
  OpenedStore pool = kavren::testing::open_store(dir, 2);
  const support::Instant T10 = at("2024-03-10T10:00:00Z");
  support::ManualClock clock{T10};
  std::shared_ptr<support::Runtime> runtime = must(support::Runtime::create());
  // Atomic because the callback runs on the runtime while the test reads the count. Read it after
  // wait_idle, or a push still queued would be missed.
  std::atomic<int> pushes{0};
};

// Runs once as the guest and once signed in, on the same store. The second round numbers its rows
// from 11, so they cannot collide with rows 1 to 5 of the first.
TEST_F(SessionStore, StartSupersedesTheOwnersOpenSessionsOnly) {
  for (bool signed_in : {false, true}) {
    SCOPED_TRACE(signed_in ? "signed in" : "guest");
    if (signed_in) sign_in();
    std::optional<std::string> owner = signed_in ? std::optional<std::string>(USER) : std::nullopt;
    std::optional<std::string> other = signed_in ? std::nullopt : std::optional<std::string>(USER);
    int base = signed_in ? 10 : 0;
    put(session_row(base + 1, owner, T10 - hours(2)));
    put(session_row(base + 2, owner, T10 - hours(1)));
    put(session_row(base + 3, other, T10 - hours(1)));
    // Already ended before the start, so it must keep its own end time and reason instead of being
    // superseded.
    auto ended = session_row(base + 4, owner, T10 - hours(3));
    ended.ended_at = T10 - hours(2);
    ended.ended_by = ReviewSessionEndedBy::User;
    put(ended);

    clock.set(T10 + minutes(base));
    // Three seconds behind the store's clock, 09:59:57 against 10:00:00 in the guest round, so the
    // checks below can tell which fields take the page's time and which the store's.
    auto started_at = T10 + minutes(base) - seconds(3);  // the page's clock
    auto v = must(start(pool, detached(), start_input(base + 5, started_at), clock));

    for (int n : {base + 1, base + 2}) {
      auto superseded = row(sid(n));
      EXPECT_EQ(superseded.ended_by, ReviewSessionEndedBy::Superseded);
      EXPECT_EQ(superseded.ended_at, clock.now());
      EXPECT_EQ(superseded.updated_at, clock.now());
      // These rows were stored as pushed. Their new end has to reach the server, so superseding
      // must make them dirty again.
      EXPECT_FALSE(superseded.synced_at);
    }
    // Comparing whole rows also catches a stray change to updated_at or synced_at.
    EXPECT_EQ(row(sid(base + 3)), session_row(base + 3, other, T10 - hours(1)));
    EXPECT_EQ(row(sid(base + 4)), ended);

    ReviewSession expected;
    expected.id = sid(base + 5);
    expected.user_id = owner;
    expected.started_at = started_at;
    expected.started_local_date = must(support::parse_date("2024-03-10"));
    expected.surface = ReviewSessionSurface::Desktop;
    expected.budget_minutes = 15;
    expected.planned_cards = 2;
    expected.queue_ids = {{card(1), card(2)}};
    expected.holder = "window-1";
    expected.holder_seen_at = clock.now();
    expected.updated_at = started_at;
    EXPECT_EQ(row(sid(base + 5)), expected);
    EXPECT_EQ(v.id, sid(base + 5));
    // Equals holder_seen_at, which is three seconds later than the start.
    EXPECT_EQ(v.last_activity_at, clock.now());
    EXPECT_EQ(v.answered, 0);
    EXPECT_FALSE(v.expired);
  }
  runtime->wait_idle();
  // One push for each of the two starts, not one for each superseded row.
  EXPECT_EQ(pushes, 2);
}

TEST_F(SessionStore, FailedStartEndsNothingAndPushesNothing) {
  // The open session that a successful start would supersede. It shows whether a failed start
  // leaves a half-done change behind.
  put(session_row(1, std::nullopt, T10 - hours(1)));
  auto taken = session_row(2, std::nullopt, T10 - hours(3));
  taken.ended_at = T10 - hours(2);
  taken.ended_by = ReviewSessionEndedBy::Drained;
  put(taken);

  // Session 2 exists already, so the new row cannot be inserted. The end of session 1 must not
  // survive that failure.
  EXPECT_FALSE(start(pool, detached(), start_input(2, T10), clock).has_value());
  auto malformed = start_input(3, T10);
  malformed.id = "5e55-not-a-uuid";
  auto refused = start(pool, detached(), malformed, clock);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "review session id is not a UUID");

  EXPECT_EQ(row(sid(1)), session_row(1, std::nullopt, T10 - hours(1)));
  EXPECT_EQ(row(sid(2)), taken);
  // Without the wait, a push wrongly queued by a failed start could run after the count is read.
  runtime->wait_idle();
  EXPECT_EQ(pushes, 0);
}

TEST_F(SessionStore, ChangeKeepsTheLargerActiveTimeAndMarksTheRowDirty) {
  auto base = session_row(1, std::nullopt, T10 - hours(1));
  base.active_ms = 50'000;
  put(base);

  // Five seconds before the clock: updated_at must take the patch's time, while holder_seen_at
  // takes the clock's 10:00:00.
  auto p = patch(T10 - seconds(5));
  p.active_ms = 40'000;
  p.holder = "tab-2";
  auto applied = must(apply_update(pool, sid(1), p, clock));
  // Tells how the row stood before this change. The stored row was pushed, so it is false here;
  // this change clears synced_at, so the next one reports true.
  EXPECT_FALSE(applied.was_dirty);
  auto expected = base;
  expected.holder = "tab-2";
  expected.holder_seen_at = T10;
  expected.updated_at = T10 - seconds(5);
  expected.synced_at.reset();
  EXPECT_EQ(applied.row, expected);
  EXPECT_EQ(row(sid(1)), expected);
  // The patch's 40,000 is below the stored 50,000 and is dropped, though its holder is still
  // applied. The 70,000 further down is larger and is taken.
  EXPECT_EQ(applied.view.active_ms, 50'000);
  EXPECT_EQ(applied.view.last_activity_at, T10);

  p = patch(T10);
  p.active_ms = 70'000;
  applied = must(apply_update(pool, sid(1), p, clock));
  EXPECT_TRUE(applied.was_dirty);
  EXPECT_EQ(applied.row.active_ms, 70'000);
}

TEST_F(SessionStore, RaisingTheExtensionReopensOnlyTimerAndDrainedEnds) {
  // Started 02:00 (local day 2024-03-10 at offset 0), ended 02:30.
  const auto started = at("2024-03-10T02:00:00Z");
  // With no review, idleness counts from the 02:00 start, not the 02:30 end: 07:59 is within six
  // hours and 08:00:01 is past them. A review at 07:30 leaves 09:00 only an hour and a half idle.
  // One at 23:59 does not help at 00:00, because the local day has changed.
  struct Case {
    const char* name;
    // How the stored session ended, before the patch is applied.
    ReviewSessionEndedBy ended_by;
    int32_t extend_to;
    // An end sent in the same patch as the extension. It decides the outcome, so the session stays
    // closed with the new reason and time.
    std::optional<ReviewSessionEndedBy> end_again;
    std::optional<support::Instant> review_at;  // a review of the session
    support::Instant now;
    bool reopened;
  } cases[] = {
      {"timer within the day", ReviewSessionEndedBy::Timer, 10, {}, {}, at("2024-03-10T07:59:00Z"), true},
      {"timer idle past six hours", ReviewSessionEndedBy::Timer, 10, {}, {}, at("2024-03-10T08:00:01Z"), false},
      {"drained, a late review keeps it active", ReviewSessionEndedBy::Drained, 10, {},
       at("2024-03-10T07:30:00Z"), at("2024-03-10T09:00:00Z"), true},
      {"timer after the local midnight", ReviewSessionEndedBy::Timer, 10, {}, at("2024-03-10T23:59:00Z"),
       at("2024-03-11T00:00:00Z"), false},
      {"ended by the user", ReviewSessionEndedBy::User, 10, {}, {}, at("2024-03-10T03:00:00Z"), false},
      {"superseded", ReviewSessionEndedBy::Superseded, 10, {}, {}, at("2024-03-10T03:00:00Z"), false},
      {"not raised", ReviewSessionEndedBy::Timer, 5, {}, {}, at("2024-03-10T03:00:00Z"), false},
      {"raised and ended at once", ReviewSessionEndedBy::Timer, 10, ReviewSessionEndedBy::User, {},
       at("2024-03-10T03:00:00Z"), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    auto base = session_row(n, std::nullopt, started);
    // Each row starts with five extra minutes, so a patch to 10 raises the extension and a patch
    // to 5 does not.
    base.extended_minutes = 5;
    base.ended_at = started + minutes(30);
    base.ended_by = c.ended_by;
    put(base);
    if (c.review_at) review(sid(n), n, 3, *c.review_at);
    clock.set(c.now);

    auto p = patch(c.now);
    p.extended_minutes = c.extend_to;
    p.ended_by = c.end_again;
    auto saved = must(apply_update(pool, sid(n), p, clock)).row;
    // The extension is saved even where the session stays ended.
    EXPECT_EQ(saved.extended_minutes, c.extend_to);
    EXPECT_EQ(saved.is_open(), c.reopened);
    if (c.end_again) {
      EXPECT_EQ(saved.ended_by, c.end_again);
      EXPECT_EQ(saved.ended_at, c.now);
    } else if (!c.reopened) {
      EXPECT_EQ(saved.ended_by, c.ended_by);
      // A refused reopening must leave the old end at 02:30, not move it to the time of the patch.
      EXPECT_EQ(saved.ended_at, base.ended_at);
    } else {
      EXPECT_FALSE(saved.ended_by);
    }
  }
}

// Nobody is signed in, so the caller is the guest and USER's row is out of reach. The error reads
// as if the row did not exist, and the row stays as it was.
TEST_F(SessionStore, ChangeOfAnotherOwnersSessionIsNotFound) {
  put(session_row(1, USER, T10 - hours(1)));
  auto p = patch(T10);
  p.active_ms = 99;
  auto result = apply_update(pool, sid(1), p, clock);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Record not found");
  EXPECT_EQ(row(sid(1)), session_row(1, USER, T10 - hours(1)));
}

TEST_F(SessionStore, LocalOpenSessionOrTheReopenableOne) {
  EXPECT_EQ(must(local_open_session(pool, std::nullopt, clock)), std::nullopt);

  const auto morning = at("2024-03-10T08:00:00Z");
  clock.set(at("2024-03-10T09:00:00Z"));
  // Ended at 08:50, the latest of the three, so it would be offered if the reason for the end were
  // ignored. Drained ended at 08:10 and timer at 08:20, which leaves timer.
  auto user_end = session_row(1, std::nullopt, morning);
  user_end.ended_at = morning + minutes(50);
  user_end.ended_by = ReviewSessionEndedBy::User;
  put(user_end);
  auto drained = session_row(2, std::nullopt, morning);
  drained.ended_at = morning + minutes(10);
  drained.ended_by = ReviewSessionEndedBy::Drained;
  put(drained);
  auto timer = session_row(3, std::nullopt, morning);
  timer.ended_at = morning + minutes(20);
  timer.ended_by = ReviewSessionEndedBy::Timer;
  put(timer);

  // The one ended last by the timer or by draining, still ended.
  auto offered = must(local_open_session(pool, std::nullopt, clock));
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->id, sid(3));
  EXPECT_EQ(offered->ended_by, ReviewSessionEndedBy::Timer);
  EXPECT_FALSE(offered->expired);
  // Not once expired, here by the reader's next day.
  EXPECT_EQ(must(local_open_session(pool, must(support::parse_date("2024-03-11")), clock)), std::nullopt);

  // An open session wins even when expired; the latest start first.
  put(session_row(4, std::nullopt, at("2024-03-10T00:10:00Z")));
  put(session_row(5, std::nullopt, at("2024-03-10T00:20:00Z")));
  put(session_row(6, USER, at("2024-03-10T08:59:00Z")));  // not the guest's
  auto open = must(local_open_session(pool, std::nullopt, clock));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->id, sid(5));
  EXPECT_TRUE(open->expired);
}

TEST_F(SessionStore, UnchangedHolderIsNotWritten) {
  auto base = session_row(1, std::nullopt, T10);
  base.holder = "tab-1";
  put(base);
  auto conn = must(pool.get());
  // Makes an UPDATE of the table fail with "written", so a write that changes nothing still shows.
  // A temporary trigger exists on its own connection alone, so set_holder has to be given this
  // same `conn`.
  must(conn->execute("CREATE TEMP TRIGGER no_writes BEFORE UPDATE ON review_sessions "
                     "BEGIN SELECT RAISE(ABORT, 'written'); END"));
  EXPECT_EQ(must(set_holder(*conn, base, "tab-1")), base);
  // Shows that the trigger does fire, without which the check before it would prove nothing.
  EXPECT_EQ(set_holder(*conn, base, "tab-2").error().display(), "written");
  must(conn->execute("DROP TRIGGER temp.no_writes"));

  // An absent holder is a real change here: it clears "tab-1" and is written.
  auto changed = must(set_holder(*conn, base, std::nullopt));
  EXPECT_FALSE(changed.holder);
  EXPECT_EQ(*must(find_session(*conn, sid(1))), changed);  // updated_at and synced_at as they were
}

TEST_F(SessionStore, AbsorbInsertsReplacesOrMergesByUpdateTime) {
  // The time given to each server copy. It differs from session_row's own synced_at, T10 plus one
  // second, so the checks can tell which one was stored.
  const auto server_time = T10 + seconds(30);
  // No local row: inserted with the given owner, synced at the server's time.
  auto remote_only = session_row(1, std::nullopt, T10);
  auto absorbed = must(absorb_remote(pool, copy_of(remote_only, server_time), USER));
  EXPECT_EQ(absorbed.user_id, USER);
  EXPECT_EQ(absorbed.synced_at, server_time);
  EXPECT_EQ(row(sid(1)), absorbed);

  // Local later by a microsecond: nothing written, the row stays dirty.
  auto local = session_row(2, std::nullopt, T10);
  local.updated_at = T10 + minutes(5);
  local.synced_at.reset();
  local.active_ms = 1;
  put(local);
  auto older = copy_of(local, server_time);
  // The smallest step that still makes the copy older. Its larger active time, 500 against 1, must
  // not be merged in: an older copy is ignored as a whole.
  older.updated_at = local.updated_at - std::chrono::microseconds(1);
  older.active_ms = 500;
  EXPECT_EQ(must(absorb_remote(pool, older, USER)), local);
  EXPECT_EQ(row(sid(2)), local);

  // Equal: 90,000 locally over 60,000; the copy's lack of a holder and its end.
  auto equal_local = session_row(3, std::nullopt, T10);
  // On equal update times the two are merged field by field: the larger active time stays, while
  // the holder and the end come from the copy.
  equal_local.active_ms = 90'000;
  equal_local.holder = "tab-1";
  equal_local.synced_at.reset();
  put(equal_local);
  auto equal = copy_of(equal_local, server_time);
  equal.active_ms = 60'000;
  equal.holder.reset();
  equal.ended_at = T10 + minutes(3);
  equal.ended_by = wire::ReviewSessionEndedBy::User;
  auto merged_row = must(absorb_remote(pool, equal, USER));
  EXPECT_EQ(merged_row.active_ms, 90'000);
  EXPECT_FALSE(merged_row.holder);
  EXPECT_EQ(merged_row.ended_by, ReviewSessionEndedBy::User);
  // The server lacks the unpushed time: the row goes out again.
  EXPECT_EQ(merged_row.synced_at, std::nullopt);
  EXPECT_EQ(merged_row.user_id, std::nullopt);  // equal times keep the row's owner
  EXPECT_EQ(row(sid(3)), merged_row);

  // Newer copies: a guest row takes the given owner, an owned row keeps its own.
  for (auto [n, owner, expected] : {std::tuple{4, std::optional<std::string>(), std::optional<std::string>(USER)},
                                    std::tuple{5, std::optional<std::string>("someone"),
                                               std::optional<std::string>("someone")}}) {
    // Stored as pushed and one minute older than the copy, so the copy replaces the row outright;
    // only the owner is decided locally.
    put(session_row(n, owner, T10));
    auto newer = copy_of(session_row(n, owner, T10), server_time);
    newer.updated_at = T10 + minutes(1);
    newer.active_ms = 7;
    auto replaced = must(absorb_remote(pool, newer, USER));
    EXPECT_EQ(replaced, ReviewSession::from_remote(newer, expected));
  }
}

// Candidates are unpushed local sessions and the server's open one, and the latest start wins. A
// pushed local session that the server does not name as open is superseded even if it started
// later: in the fourth case session 2 starts at 10:07 and still loses to the server's 10:05.
TEST_F(SessionStore, ReconcileKeepsOneOpenSession) {
  const auto t1000 = at("2024-03-10T10:00:00Z");
  const auto t1005 = at("2024-03-10T10:05:00Z");
  clock.set(at("2024-03-10T10:30:00Z"));
  const auto now = clock.now();
  sign_in();

  // A session the server has not heard of yet, which is why it may compete with the server's own.
  auto unpushed = [&](int n, support::Instant started) {
    auto r = session_row(n, USER, started);
    r.synced_at.reset();
    return r;
  };

  struct Case {
    const char* name;
    std::vector<ReviewSession> local;
    std::optional<ReviewSession> server;  // the server's open session
    // Session numbers, not positions in `local`. No winner means the call must answer with no
    // session.
    std::optional<int> winner;
    std::vector<int> superseded;
  };
  // Starts at 10:06, later than the local 10:00, so it would win on start time if its end were
  // overlooked.
  auto ended_server = session_row(9, USER, t1005 + minutes(1));
  ended_server.ended_at = t1005 + minutes(2);
  ended_server.ended_by = ReviewSessionEndedBy::User;
  ended_server.updated_at = t1005 + minutes(2);
  std::vector<Case> cases = {
      {"two unpushed: the later start wins", {unpushed(1, t1000), unpushed(2, t1005)}, {}, 2, {1}},
      {"only pushed sessions: none", {session_row(1, USER, t1000), session_row(2, USER, t1005)}, {}, {}, {1, 2}},
      {"a newer unpushed local beats the server's", {unpushed(1, t1005)}, session_row(9, USER, t1000), 1, {9}},
      {"the server's beats older and pushed locals",
       {unpushed(1, t1000), session_row(2, USER, t1005 + minutes(2))},
       session_row(9, USER, t1005),
       9,
       {1, 2}},
      {"an ended server session never wins", {unpushed(1, t1000)}, ended_server, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The cases reuse the same session numbers, so the table is emptied first. The inner scope
      // gives the connection back before `put` asks for one.
      auto conn = must(pool.get());
      must(conn->execute("DELETE FROM review_sessions"));
    }
    for (const auto& r : c.local) put(r);
    std::optional<wire::ReviewSession> copy;
    if (c.server) copy = copy_of(*c.server, now - seconds(1));

    auto answer = must(reconcile_open(pool, USER, copy, now, std::nullopt));
    if (c.winner) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->id, sid(*c.winner));
      EXPECT_TRUE(row(sid(*c.winner)).is_open());
    } else {
      EXPECT_FALSE(answer);
    }
    for (int n : c.superseded) {
      auto ended = row(sid(n));
      EXPECT_EQ(ended.ended_by, ReviewSessionEndedBy::Superseded) << n;
      EXPECT_EQ(ended.ended_at, now);
      EXPECT_EQ(ended.updated_at, now);
      // Holds for rows that were pushed before too, including the server's session 9 when it
      // loses: the server must learn that it ended.
      EXPECT_FALSE(ended.synced_at);
    }
    auto conn = must(pool.get());
    EXPECT_LE(must(open_rows(*conn, std::string(USER))).size(), 1u);
    if (c.server) {
      EXPECT_TRUE(must(find_session(*conn, sid(9))));  // absorbed either way
    }
  }
}

TEST_F(SessionStore, ServerWonSessionCountsTheServersAnswersAndUnpushedReviews) {
  sign_in();
  clock.set(at("2024-03-10T10:30:00Z"));
  // Never stored by the test; reconcile_open has to take it in from the copy.
  auto won = session_row(9, USER, T10);
  won.holder_seen_at = T10 + minutes(2);
  auto copy = copy_of(won, T10 + minutes(20));
  // The server's totals are the base and the two unpushed reviews, both rated 3, are added:
  // answered 5 + 2 = 7, correct 4 + 2 = 6, streak 2 + 2 = 4. The best streak rises from 3 to 4
  // because the running one passes it.
  copy.answered = 5;
  copy.correct = 4;
  copy.streak = 2;
  copy.best_streak = 3;
  copy.graded_card_ids = {must(support::Uuid::parse(card(7)))};
  copy.last_activity_at = T10 + minutes(10);
  review(sid(9), 1, 4, T10 + minutes(5), /*pushed=*/true);  // counted by the server already
  review(sid(9), 2, 3, T10 + minutes(15));
  review(sid(9), 3, 3, T10 + minutes(16));

  auto v = must(reconcile_open(pool, USER, copy, clock.now(), std::nullopt));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->answered, 7);
  EXPECT_EQ(v->correct, 6);
  EXPECT_EQ(v->streak, 4);
  EXPECT_EQ(v->best_streak, 4);
  // The server's card comes first, then the unpushed ones in review order. card(1) is absent
  // because its review was pushed and the server's list is taken as it stands.
  EXPECT_EQ(v->graded_card_ids, (std::vector<std::string>{card(7), card(2), card(3)}));
  EXPECT_DOUBLE_EQ(*v->accuracy, 6.0 / 7.0);
  // The latest of the holder's 10:02, the server's 10:10 and the last unpushed review at 10:16.
  EXPECT_EQ(v->last_activity_at, T10 + minutes(16));
  EXPECT_FALSE(v->expired);

  // Only the server's verdict and the reader's date expire it, not idleness.
  clock.set(at("2024-03-10T23:00:00Z"));
  // More than twelve hours after the last activity, far past the six that expire a session judged
  // locally.
  EXPECT_FALSE(must(reconcile_open(pool, USER, copy, clock.now(), std::nullopt))->expired);
  EXPECT_TRUE(
      must(reconcile_open(pool, USER, copy, clock.now(), must(support::parse_date("2024-03-11"))))->expired);
  copy.expired = true;
  EXPECT_TRUE(must(reconcile_open(pool, USER, copy, clock.now(), std::nullopt))->expired);
}

// The server's word on who holds a session is not a local edit, so it must neither make a pushed
// row dirty nor mark a dirty row as pushed.
TEST_F(SessionStore, HolderReferencesWriteOnlyTheHolder) {
  auto dirty = session_row(1, USER, T10);
  dirty.synced_at.reset();
  dirty.holder = "tab-1";
  put(dirty);
  put(session_row(2, USER, T10));
  std::vector<wire::ReviewSessionRef> refs = {
      {"tab-9", must(support::Uuid::parse(sid(1)))},
      {"tab-3", must(support::Uuid::parse(sid(77)))},  // not stored here: skipped
      {std::nullopt, must(support::Uuid::parse(sid(2)))},
  };
  must(apply_holder_refs(pool, refs));
  // Still without synced_at and with the same updated_at, so the unpushed changes in this row will
  // go out.
  auto expected = dirty;
  expected.holder = "tab-9";
  EXPECT_EQ(row(sid(1)), expected);
  EXPECT_EQ(row(sid(2)), session_row(2, USER, T10));
  auto conn = must(pool.get());
  // An unknown reference must not create a row, nor stop the references after it from being
  // handled.
  EXPECT_FALSE(must(find_session(*conn, sid(77))));
}

}  // namespace
}  // namespace kavren::srs::session
