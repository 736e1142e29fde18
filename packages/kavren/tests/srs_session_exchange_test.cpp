/*
 * Checks how a review session row is kept in step with the server through heartbeat, update and
 * open_session. Each test puts a row in a temporary store, scripts or routes the fake server's
 * answer, makes the call, and compares the row, the requests and the log lines. An update returns
 * after its local write and pushes on the runtime, so tests call wait_idle before they look at its
 * effects. A row without synced_at is dirty, which decides whether one change is sent or the push
 * of all dirty sessions runs. The last test runs updates and heartbeats from several threads at
 * once.
 */
#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "kavren/account.hpp"
#include "kavren/srs/session/exchange.hpp"
#include "kavren/srs/session/merge.hpp"
#include "kavren_testing/session_fixture.hpp"
#include "kavren_testing/store_fixture.hpp"
#include "support/runtime.hpp"
#include "zintral/endpoints.hpp"
#include "zintral_testing/client_fixture.hpp"
#include "zintral_testing/fake_server.hpp"

namespace kavren::srs::session {
namespace {

namespace wire = zintral::api::types;
using kavren::testing::must;
using models::review_session::find_session;
using models::review_session::insert_session;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using zintral_testing::Answer;
using zintral_testing::RecordedRequest;

constexpr const char* SIGNED_IN_USER = "11111111-1111-4111-8111-111111111111";
constexpr const char* ID = "5e550000-0000-4000-8000-000000000001";
constexpr const char* HEARTBEAT_PATH = "/reviews/sessions/5e550000-0000-4000-8000-000000000001/heartbeat";
constexpr const char* UPDATE_PATH = "/reviews/sessions/5e550000-0000-4000-8000-000000000001";

using kavren::testing::at;
using kavren::testing::copy_of;

class SessionExchanges : public ::testing::Test {
 protected:
  // Info lets both the warnings of failed requests and the errors of failed merges through.
  void SetUp() override { logs = kavren::testing::LogCapture::install(support::log::Level::Info); }
  // Detached pushes use the pool, the server and the counters of this fixture, so they must have
  // ended before the members are destroyed.
  void TearDown() override { runtime->wait_idle(); }

  void sign_in() { must(account::create_account(pool, {SIGNED_IN_USER, "a@example.com", "aiko", "token-1"})); }

  // An open session started an hour ago, pushed and confirmed.
  ReviewSession base_row() {
    ReviewSession r;
    r.id = ID;
    r.user_id = SIGNED_IN_USER;
    r.started_at = T10 - hours(1);
    r.started_local_date = must(support::parse_date("2024-03-10"));
    r.surface = ReviewSessionSurface::Desktop;
    r.planned_cards = 4;
    r.holder = "tab-1";
    r.holder_seen_at = T10 - minutes(30);
    r.active_ms = 1'000;
    r.updated_at = T10 - minutes(30);
    // A set synced_at marks the row as clean. Tests that need a dirty row reset it.
    r.synced_at = T10 - minutes(29);
    return r;
  }
  // The connection goes back to the pool when the helper returns. The store is opened with two, so
  // a test should not sit on one while the code under test runs.
  void put(const ReviewSession& row) {
    auto conn = must(pool.get());
    must(insert_session(*conn, row));
  }
  ReviewSession row() {
    auto conn = must(pool.get());
    // Dereferences the found session, so the row with ID must be in the store before this is
    // called.
    return *must(find_session(*conn, ID));
  }
  std::vector<std::string> lines_with(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& line : logs->lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Both routes have to change together. A test that needs the server again sets both back to
  // 127.0.0.1.
  void unreachable() {
    client.route_default_to("127.0.0.2");
    client.route_ipv4_to("127.0.0.2");
  }
  // A push of dirty sessions that only counts its calls (and the requests sent before it).
  PushDirtySessions counting_push() {
    // Sends nothing itself and reports success, so a request seen by the server comes from the
    // code under test. The counters are atomic because update may run this on the runtime's
    // threads.
    return [this](const KavrenPool&) {
      ++dirty_pushes;
      requests_before_push = server.requests().size();
      return support::ok();
    };
  }
  Detached detached(PushDirtySessions push) { return {*runtime, std::move(push)}; }

  kavren::testing::TempDir dir;
  OpenedStore pool = kavren::testing::open_store(dir, 2);
  // Declared before clock, which starts from it. Members are initialised in the order of their
  // declaration.
  const support::Instant T10 = at("2024-03-10T10:00:00Z");
  support::ManualClock clock{T10};
  std::shared_ptr<support::Runtime> runtime = must(support::Runtime::create());
  zintral_testing::FakeServer server;
  zintral_testing::ClientFixture client{server.port()};
  std::shared_ptr<kavren::testing::LogCapture> logs;
  std::atomic<int> dirty_pushes{0};
  std::atomic<size_t> requests_before_push{0};
};

TEST_F(SessionExchanges, GuestHeartbeatIsOfflineWithoutARequest) {
  // Nobody is signed in and the row has no user. The 5'000 ms passed below are not written either:
  // the row stays as it was put.
  auto guest = base_row();
  guest.user_id.reset();
  put(guest);
  auto outcome = must(heartbeat(pool, counting_push(), ID, "tab-1", 5'000));
  EXPECT_EQ(support::json::write(outcome), R"({"type":"offline"})");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(dirty_pushes, 0);
  EXPECT_EQ(row(), guest);
}

TEST_F(SessionExchanges, HeartbeatOutcomesFromTheServersCopy) {
  sign_in();
  auto local = base_row();
  local.synced_at.reset();  // a change not pushed yet: kept against an older copy
  put(local);
  // The end of a session is looked at before its holder, and a session without a holder counts as
  // held by the caller.
  struct Case {
    const char* name;
    std::optional<std::string> holder;
    bool ended;
    HeartbeatOutcome expected;
  } cases[] = {
      {"the caller holds it", "tab-1", false, Held{}},
      {"no holder on the server", std::nullopt, false, Held{}},
      {"ended, even held by the caller", "tab-1", true, Ended{}},
      {"another holder", "phone-7", false, TakenOver{"phone-7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    // The copy is older than the local row: only the holder reaches it.
    auto remote = local;
    remote.updated_at = local.updated_at - seconds(10);
    remote.holder = c.holder;
    // The outcome is read from the server's copy and not from the merged row: this end reaches the
    // caller as Ended, while the older copy leaves the row's own ended_at empty.
    if (c.ended) remote.ended_at = T10 - minutes(40);
    server.script("POST", HEARTBEAT_PATH,
                  Answer::json(200, support::json::write(copy_of(remote, T10 + seconds(1)))));

    // Read anew in each round, because the holder written by the previous case is still in the
    // row.
    auto before = row();
    // An upper-case id from the page goes out in its canonical form.
    auto outcome = must(heartbeat(pool, counting_push(), "5E550000-0000-4000-8000-000000000001", "tab-1", 7'000));
    EXPECT_EQ(outcome, c.expected);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, HEARTBEAT_PATH);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-1");
    EXPECT_EQ(nlohmann::json::parse(requests[0].body), nlohmann::json::parse(R"({"active_ms":7000,"holder":"tab-1"})"));
    EXPECT_EQ(requests_before_push, 0u);  // the dirty sessions went first

    auto after = before;
    after.holder = c.holder;  // nothing else: the server's holder is no local change
    EXPECT_EQ(row(), after);
  }
  EXPECT_EQ(dirty_pushes, 4);
}

TEST_F(SessionExchanges, HeartbeatMergesANewerCopy) {
  sign_in();
  put(base_row());
  auto remote = base_row();
  // Half an hour newer than the local row and with no unsent change to protect, so the server's
  // values replace the local ones. The time given to copy_of ends up as synced_at.
  remote.updated_at = T10;
  remote.active_ms = 9'000;
  remote.holder = "phone-7";
  server.script("POST", HEARTBEAT_PATH, Answer::json(200, support::json::write(copy_of(remote, T10 + seconds(2)))));
  EXPECT_EQ(must(heartbeat(pool, {}, ID, "tab-1", 9'000)), HeartbeatOutcome(TakenOver{"phone-7"}));
  auto merged_row = row();
  EXPECT_EQ(merged_row.active_ms, 9'000);
  EXPECT_EQ(merged_row.holder, "phone-7");
  EXPECT_EQ(merged_row.synced_at, T10 + seconds(2));
}

TEST_F(SessionExchanges, UnreachableServerHeartbeatIsOfflineAndLoggedOnce) {
  sign_in();
  put(base_row());
  unreachable();
  // An unreachable server is an outcome and not an error: the call succeeds, writes one warning
  // and leaves the row alone.
  EXPECT_EQ(must(heartbeat(pool, counting_push(), ID, "tab-1", 5'000)), HeartbeatOutcome(Offline{}));
  auto warned = lines_with("review session heartbeat: ");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].rfind("WARN kavren::srs::session review session heartbeat: ", 0), 0u) << warned[0];
  EXPECT_EQ(row(), base_row());

  // A refusal is no different.
  client.route_default_to("127.0.0.1");
  client.route_ipv4_to("127.0.0.1");
  server.script("POST", HEARTBEAT_PATH, Answer::json(500, R"({"errors":{"detail":"boom"}})"));
  EXPECT_EQ(must(heartbeat(pool, {}, ID, "tab-1", 5'000)), HeartbeatOutcome(Offline{}));
  // The capture still holds the line of the unreachable attempt, so two means one line for each
  // attempt.
  EXPECT_EQ(lines_with("review session heartbeat: ").size(), 2u);
  EXPECT_EQ(row(), base_row());
}

TEST_F(SessionExchanges, MalformedIdFailsBeforeAnyRequestOrWrite) {
  sign_in();
  put(base_row());
  // One digit short, a step up the path, and an extra path segment. The id becomes part of the
  // request path, so these must be refused before a path is built.
  for (auto id : {"5e550000-0000-4000-8000-00000000000", "../cards", "5e550000-0000-4000-8000-000000000001/x"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(heartbeat(pool, counting_push(), id, "tab-1", 5).has_value());
    auto p = ReviewSessionPatch{T10};
    // A value that would stand out in the row if update wrote before checking the id.
    p.active_ms = 99'999;
    EXPECT_FALSE(update(pool, detached(counting_push()), id, p, clock).has_value());
  }
  // Without the wait, a push started by mistake could arrive after the checks and go unnoticed.
  runtime->wait_idle();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(dirty_pushes, 0);
  EXPECT_EQ(row(), base_row());
}

TEST_F(SessionExchanges, ChangeOfACleanSessionSendsOnlyTheChange) {
  sign_in();
  put(base_row());
  std::vector<std::string> bodies;
  std::mutex mutex;
  // A server that takes each change: its copy holds what was sent.
  auto remote = base_row();
  // The handler holds references to locals of this test, so no request may be under way when the
  // test returns. The wait_idle after each update sees to that.
  server.route("PUT", UPDATE_PATH, [&](const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    bodies.push_back(request.body);
    auto body = must(support::json::read<wire::ReviewSessionUpdateParams>(request.body));
    remote.updated_at = body.updated_at;
    remote.active_ms = std::max(remote.active_ms, body.active_ms.value_or(0));
    remote.extended_minutes = std::max(remote.extended_minutes, body.extended_minutes.value_or(0));
    if (body.ended_at) {
      remote.ended_at = body.ended_at;
      remote.ended_by = ReviewSessionEndedBy::User;
    }
    // The server's time is one second after the change's own, which lets the checks below tell a
    // merged answer from the local write.
    return Answer::json(200, support::json::write(copy_of(remote, body.updated_at + seconds(1))));
  });

  auto p = ReviewSessionPatch{T10};
  p.extended_minutes = 10;
  // The returned session already has the change, before any answer from the server.
  auto v = must(update(pool, detached(counting_push()), ID, p, clock));
  EXPECT_EQ(v.extended_minutes, 10);
  runtime->wait_idle();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], R"({"extended_minutes":10,"updated_at":"2024-03-10T10:00:00Z"})");
  EXPECT_EQ(row().synced_at, T10 + seconds(1));  // the answer was merged
  EXPECT_EQ(row().extended_minutes, 10);

  // The clock reads 10:01:00 while the patch carries 10:00:59. In the body below ended_at comes
  // from the clock and updated_at from the patch, so the two sources can be told apart.
  clock.advance(minutes(1));
  p = ReviewSessionPatch{T10 + seconds(59)};
  p.ended_by = ReviewSessionEndedBy::User;
  p.active_ms = 4'000;
  must(update(pool, detached(counting_push()), ID, p, clock));
  runtime->wait_idle();
  ASSERT_EQ(bodies.size(), 2u);
  // The end names the extension it was made in: the server places it by
  // that, not by this device's clock.
  EXPECT_EQ(bodies[1], R"({"active_ms":4000,"ended_at":"2024-03-10T10:01:00Z","ended_by":"user",)"
                       R"("extended_minutes":10,"updated_at":"2024-03-10T10:00:59Z"})");
  EXPECT_EQ(row().active_ms, 4'000);
  // The change's 10:00:59 plus the server's one second.
  EXPECT_EQ(row().synced_at, T10 + minutes(1));
  // The row was clean before both changes, so each went out alone and the push of all dirty
  // sessions was not needed.
  EXPECT_EQ(dirty_pushes, 0);
}

TEST_F(SessionExchanges, ChangeOfADirtySessionPushesEveryDirtySession) {
  sign_in();
  auto never_pushed = base_row();
  // Already dirty before the change. Sending the new change alone would leave the earlier one
  // behind, so the push of dirty sessions is called instead.
  never_pushed.synced_at.reset();
  put(never_pushed);
  auto p = ReviewSessionPatch{T10};
  p.active_ms = 2'000;
  must(update(pool, detached(counting_push()), ID, p, clock));
  runtime->wait_idle();
  EXPECT_EQ(dirty_pushes, 1);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SessionExchanges, FailedPushIsLoggedAndLeavesTheRowDirty) {
  sign_in();
  put(base_row());
  server.script("PUT", UPDATE_PATH, Answer::json(503, R"({"errors":{"detail":"later"}})"));
  auto p = ReviewSessionPatch{T10};
  p.holder = "tab-2";
  // Succeeds although the server answers 503: the local write is what the caller waits for, and
  // the push fails later in the background.
  must(update(pool, detached(counting_push()), ID, p, clock));
  runtime->wait_idle();
  auto warned = lines_with("review session update push: ");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].rfind("WARN kavren::srs::session ", 0), 0u);
  // The update cleared synced_at and only a merged answer would set it again, so the row stays
  // marked for a later push.
  EXPECT_FALSE(row().synced_at);
  EXPECT_EQ(row().holder, "tab-2");

  // A guest's change is never sent.
  {
    auto conn = must(pool.get());
    must(conn->execute("DELETE FROM accounts"));
    // Setting synced_at makes the row clean again, so the next update cannot be held back merely
    // because of the failed push before it.
    must(conn->execute("UPDATE review_sessions SET user_id = NULL, synced_at = updated_at"));
  }
  server.clear_requests();
  must(update(pool, detached(counting_push()), ID, ReviewSessionPatch{T10 + seconds(1)}, clock));
  runtime->wait_idle();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SessionExchanges, FailedMergeOfThePushAnswerIsLogged) {
  sign_in();
  put(base_row());
  server.route("PUT", UPDATE_PATH, [&](const RecordedRequest&) {
    // The row turns unreadable while the push is out.
    auto conn = must(pool.get());
    // The local write is done by now and the push is still waiting for its answer. The merge that
    // follows has to read the row and fails on this surface.
    must(conn->execute("UPDATE review_sessions SET surface = 'phone'"));
    return Answer::json(200, support::json::write(copy_of(base_row(), T10)));
  });
  must(update(pool, detached(counting_push()), ID, ReviewSessionPatch{T10}, clock));
  runtime->wait_idle();
  auto logged = lines_with("review session update absorb: ");
  ASSERT_EQ(logged.size(), 1u);
  // A failed merge is logged as an error, whereas a failed push is a warning.
  EXPECT_EQ(logged[0], "ERROR kavren::srs::session review session update absorb: unknown review surface phone");
}

TEST_F(SessionExchanges, OpenSessionFallsBackToTheLocalRows) {
  auto timer_end = base_row();
  // Ended ten minutes ago by its timer, yet still offered as the session to go on with, both to
  // the guest and to the signed-in user.
  timer_end.ended_at = T10 - minutes(10);
  timer_end.ended_by = ReviewSessionEndedBy::Timer;
  timer_end.user_id.reset();
  put(timer_end);
  int due_checks = 0;
  SyncDue due = [&](const KavrenPool&, const models::account::Account&, const wire::FeedHeads&) {
    ++due_checks;
    // Answers true, so a sync_due of false below shows that the check was not asked at all.
    return support::Result<bool>(true);
  };

  // A guest: the local rows, no request.
  auto guest = must(open_session(pool, due, std::nullopt, clock));
  EXPECT_EQ(guest.session, must(local_open_session(pool, std::nullopt, clock)));
  ASSERT_TRUE(guest.session);
  EXPECT_EQ(guest.session->id, ID);
  EXPECT_FALSE(guest.sync_due);
  EXPECT_TRUE(server.requests().empty());

  // The server down: one warn line, the same answer as the local read.
  sign_in();
  {
    auto conn = must(pool.get());
    // The row belonged to the guest until now. It has to change hands, or the local read for the
    // signed-in user would not find it.
    must(conn->execute("UPDATE review_sessions SET user_id = ?", std::string(SIGNED_IN_USER)));
  }
  unreachable();
  auto offline = must(open_session(pool, due, std::nullopt, clock));
  EXPECT_EQ(offline.session, must(local_open_session(pool, std::nullopt, clock)));
  ASSERT_TRUE(offline.session);
  EXPECT_FALSE(offline.sync_due);
  auto warned = lines_with("open review session: ");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].rfind("WARN kavren::srs::session open review session: ", 0), 0u);
  EXPECT_NE(warned[0].find("; reading the local row"), std::string::npos);
  EXPECT_EQ(due_checks, 0);
}

TEST_F(SessionExchanges, OpenSessionReconcilesTheServersAnswerAndReportsTheDueSync) {
  sign_in();
  must(account::update_account_synced_at(pool, *must(account::get_account(pool)), T10 - hours(2)));
  // The feeds against the cursors, as the engine's check compares them.
  std::optional<models::account::Account> checked_account;
  SyncDue due = [&](const KavrenPool&, const models::account::Account& account, const wire::FeedHeads& heads) {
    checked_account = account;
    // A missing head is never newer, and a present head is newer than a missing cursor. With the
    // cards cursor at 08:00, a head of 09:00 makes a sync due and one of 07:00 does not.
    auto later = [](const std::optional<support::Instant>& head, const std::optional<support::Instant>& cursor) {
      return head && (!cursor || *head > *cursor);
    };
    return support::Result<bool>(later(heads.cards, account.synced_at) ||
                                 later(heads.reviews, account.reviews_synced_at));
  };

  // The server's open session wins over a pushed local one.
  auto local = base_row();
  local.id = "5e550000-0000-4000-8000-000000000002";
  // Started at 09:00 and clean. The server's session began later, at 09:40, and replaces it as the
  // open one.
  put(local);
  auto remote = base_row();
  remote.started_at = T10 - minutes(20);
  remote.updated_at = T10 - minutes(5);
  wire::OpenReviewSession answer;
  answer.feeds.cards = T10 - hours(1);  // newer than the cards cursor
  answer.session = copy_of(remote, T10 - minutes(4));
  server.script("GET", "/reviews/session", Answer::json(200, support::json::write(answer)));

  auto open = must(open_session(pool, due, std::nullopt, clock));
  EXPECT_TRUE(open.sync_due);
  ASSERT_TRUE(checked_account);
  EXPECT_EQ(checked_account->user_id, SIGNED_IN_USER);
  ASSERT_TRUE(open.session);
  EXPECT_EQ(open.session->id, ID);
  EXPECT_EQ(row().synced_at, T10 - minutes(4));
  {
    auto conn = must(pool.get());
    // The local session is not deleted; it is closed and records why.
    EXPECT_EQ(must(find_session(*conn, local.id))->ended_by, ReviewSessionEndedBy::Superseded);
  }

  // No server session and nothing open: the reopenable one; heads not newer.
  answer.feeds.cards = T10 - hours(3);
  answer.session.reset();
  {
    auto conn = must(pool.get());
    // Both rows are now ended. A superseded session is not offered again and a drained one is, so
    // the answer must switch from ID to the other row.
    must(conn->execute("UPDATE review_sessions SET ended_by = 'superseded', ended_at = ? WHERE id = ?",
                       std::string("2024-03-10 09:50:00+00:00"), std::string(ID)));
    must(conn->execute("UPDATE review_sessions SET ended_by = 'drained' WHERE id = ?", local.id));
  }
  server.script("GET", "/reviews/session", Answer::json(200, support::json::write(answer)));
  open = must(open_session(pool, due, std::nullopt, clock));
  EXPECT_FALSE(open.sync_due);
  ASSERT_TRUE(open.session);
  EXPECT_EQ(open.session->id, local.id);
  EXPECT_EQ(open.session->ended_by, ReviewSessionEndedBy::Drained);

  // A failing due check after a good answer is the caller's error.
  server.script("GET", "/reviews/session", Answer::json(200, support::json::write(answer)));
  SyncDue broken = [](const KavrenPool&, const models::account::Account&, const wire::FeedHeads&) {
    return support::Result<bool>(support::Error("due check failed"));
  };
  // Unlike an unreachable server, this does not fall back to the local rows: the error comes back
  // with its text unchanged.
  EXPECT_EQ(open_session(pool, broken, std::nullopt, clock).error().display(), "due check failed");
}

// The server as far as one session goes: changes apply when not older than
// its copy, the active time only grows, a heartbeat takes the holder.
class SessionServer {
 public:
  explicit SessionServer(wire::ReviewSession copy) : copy_(std::move(copy)) {}

  Answer update(const RecordedRequest& request) {
    auto body = must(support::json::read<wire::ReviewSessionUpdateParams>(request.body));
    std::lock_guard lock(mutex_);
    // Raised whatever the age of the change, while the holder and the time below are taken only
    // from a change that is not older. Equal times pass that check.
    if (body.active_ms) copy_.active_ms = std::max(copy_.active_ms, *body.active_ms);
    if (body.updated_at >= copy_.updated_at) {
      if (body.holder) copy_.holder = body.holder;
      copy_.updated_at = body.updated_at;
    }
    return answer();
  }
  Answer heartbeat(const RecordedRequest& request) {
    auto body = must(support::json::read<wire::ReviewSessionHeartbeatParams>(request.body));
    std::lock_guard lock(mutex_);
    copy_.active_ms = std::max(copy_.active_ms, body.active_ms);
    // The holder changes but updated_at does not, so a heartbeat does not make the copy newer than
    // the changes.
    copy_.holder = body.holder;
    return answer();
  }

 private:
  Answer answer() {
    // Runs with the mutex already held by update or heartbeat and must not lock it again. Each
    // answer gets a later server time than the one before, even when nothing else changed.
    copy_.server_updated_at = copy_.server_updated_at + std::chrono::microseconds(1);
    return Answer::json(200, support::json::write(copy_));
  }

  std::mutex mutex_;
  wire::ReviewSession copy_;
};

TEST_F(SessionExchanges, ConcurrentChangesAndHeartbeatsKeepTheLargestActiveTime) {
  kavren::testing::TempDir own_dir;
  // Four connections instead of the fixture's two, since eight threads and their background pushes
  // share this store.
  OpenedStore four = kavren::testing::open_store(own_dir, 4);
  must(account::create_account(four, {SIGNED_IN_USER, "a@example.com", "aiko", "token-1"}));
  auto start_row = base_row();
  start_row.updated_at = T10;
  {
    auto conn = must(four.get());
    must(insert_session(*conn, start_row));
  }
  // The two routes below refer to this object, so it has to outlive the last request; the joins
  // and the wait_idle near the end take care of that.
  SessionServer fake(copy_of(start_row, T10));
  server.route("PUT", UPDATE_PATH, [&](const RecordedRequest& r) { return fake.update(r); });
  server.route("POST", HEARTBEAT_PATH, [&](const RecordedRequest& r) { return fake.heartbeat(r); });

  // The engine's push, reduced to this one session: the whole row, then the merge.
  PushDirtySessions push_dirty = [](const KavrenPool& pool) -> support::Result<void> {
    std::optional<ReviewSession> dirty;
    {
      // The inner scope gives the connection back before the request goes out. Held across it,
      // waiting pushes could use up the pool that absorb_remote also needs.
      auto conn = TRY(pool.get());
      dirty = TRY(find_session(*conn, ID));
    }
    // Another thread may have pushed the row in the meantime, in which case there is nothing left
    // to send.
    if (!dirty || dirty->synced_at) return support::ok();
    auto copy = TRY(zintral::update_review_session({"token-1"}, ID, dirty->to_update_params()));
    TRY(absorb_remote(pool, copy, std::string(SIGNED_IN_USER)));
    return support::ok();
  };

  // One page clock reading for every change: every merge then meets equal
  // times, and only the larger active time may survive it.
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 20;
  // Starts from the row's own 1'000 ms, which would remain the answer if no thread drew a larger
  // value.
  std::atomic<int64_t> largest{start_row.active_ms};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      // Seeded by the thread number, so the values repeat from run to run even though the
      // interleaving does not.
      std::mt19937_64 random(t);
      for (int i = 0; i < ROUNDS; ++i) {
        int64_t active = static_cast<int64_t>(random() % 1'000'000);
        int64_t seen = largest.load();
        // Raises the shared maximum without a lock. A failed exchange reloads seen, and the loop
        // ends once this value is stored or another thread has stored one at least as large.
        while (active > seen && !largest.compare_exchange_weak(seen, active)) {
        }
        bool ok;
        // In each round half of the threads update and half send a heartbeat, and each thread
        // alternates between the two.
        if ((i + t) % 2 == 0) {
          ReviewSessionPatch p{T10};
          p.active_ms = active;
          p.holder = fmt::format("tab-{}", t);
          // Success here covers the local write. Trouble in the detached push shows up only in the
          // log, which the last check reads.
          ok = update(four, {*runtime, push_dirty}, ID, p, clock).has_value();
        } else {
          ok = heartbeat(four, push_dirty, ID, fmt::format("tab-{}", t), active).has_value();
        }
        if (!ok) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The joins end the callers but not the pushes they left on the runtime; until those have
  // merged, the row may still change.
  runtime->wait_idle();

  EXPECT_EQ(failures, 0);
  auto conn = must(four.get());
  // If one merge had put back a smaller active time than the row already held, the row could end
  // below the largest value sent.
  EXPECT_EQ(must(find_session(*conn, ID))->active_ms, largest.load());
  // The text matches both the warning of a failed push and the error of a failed merge.
  EXPECT_TRUE(lines_with("review session update").empty());
}

}  // namespace
}  // namespace kavren::srs::session
