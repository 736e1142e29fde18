/*
 * Runs whole sync passes against a fake server and checks what they request, store, log and
 * report. With an account, a pass pulls cards, reviews, sessions and weights in that order, then
 * the settings, and sends the spooled events last. A failed pull ends the card stages but not the
 * settings or events, while damage to the store ends the pass where it is met. The fixture's
 * pass() fills the collectors the tests read. The remaining tests cover sync_due, which tells
 * whether a pass is needed, and PassQueue, which keeps passes from overlapping.
 */
#include "kavren/sync/pass.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <new>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "kavren/account.hpp"
#include "kavren/auth.hpp"
#include "kavren/flash/cards.hpp"
#include "kavren/flash/replicator/sync_cards.hpp"
#include "kavren/health.hpp"
#include "kavren/models/columns.hpp"
#include "kavren/sync/holds.hpp"
#include "kavren/track.hpp"
#include "kavren_testing/card_fixture.hpp"
#include "kavren_testing/session_fixture.hpp"
#include "support/json.hpp"
#include "zintral/api/types/reviews.hpp"
#include "zintral_testing/client_fixture.hpp"
#include "zintral_testing/fake_server.hpp"

namespace kavren::sync {
namespace {

using namespace std::chrono_literals;
using kavren::testing::must;
using zintral_testing::Answer;
using zintral_testing::RecordedRequest;

constexpr std::string_view USER = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view EMPTY_PAGE = R"({"entries":[],"metadata":{"limit":100}})";

class SyncPass : public testing::CardStore {
 protected:
  // The server's cards name entry 1, which has to exist here. Some of the lines the tests look for
  // are logged at debug level.
  void SetUp() override {
    add_entry(1, "行く");
    add_entry(2, "来る");
    logs = testing::LogCapture::install(support::log::Level::Debug);
  }

  std::vector<std::string> progress_names() {
    std::vector<std::string> out;
    for (const auto& p : records) out.push_back(debug_text(p));
    return out;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // What is still in the spool. An event the server took is gone from it, so a test that wants to
  // read one makes the event request fail.
  std::vector<std::string> event_names() {
    auto conn = must(pool.get());
    return must(conn->query_all<std::string>("SELECT name FROM event_spool ORDER BY id"));
  }
  void pass() {
    // A new breaker for each pass, so failures met in one do not weigh on the next.
    zintral::HostBreaker breaker(client.clock());
    sync_flashcards(
        pool, pool.health(), [this](SyncProgress p) { records.push_back(std::move(p)); }, reporter, client.clock(),
        breaker);
    // The pass leaves work to the runtime; without this wait a test could read its collectors or
    // requests too early.
    runtime->wait_idle();
  }
  // Every stage answers success with nothing new.
  void quiet_server() {
    // Tests lay a scripted answer or a later route over one of these, so they call this first.
    for (const char* feed : {"/cards/modifications", "/reviews/modifications", "/reviews/sessions/modifications"}) {
      server.route("GET", feed, [](const RecordedRequest&) { return Answer::json(200, std::string(EMPTY_PAGE)); });
    }
    server.route("GET", "/reviews/parameters", [](const RecordedRequest&) { return Answer::json(200, R"({})"); });
    server.route("GET", "/settings", [](const RecordedRequest&) { return Answer::json(200, R"({"settings":[]})"); });
    server.route("POST", "/e", [](const RecordedRequest&) { return Answer::json(204, ""); });
  }

  // One page of the feed at `path` holding a single entry.
  template <class Entry>
  static std::string one_entry_page(const Entry& entry) {
    // Doubled braces are literal ones in a format string: an entry {"a":1} gives
    // {"entries":[{"a":1}],"metadata":{"limit":100}}.
    return fmt::format(R"({{"entries":[{}],"metadata":{{"limit":100}}}})", support::json::write(entry));
  }
  // The time goes into both update fields; a pull takes its new cursor from server_updated_at.
  zintral::api::types::Card server_card(const std::string& id, support::Instant at) {
    zintral::api::types::Card c;
    c.id = must(support::Uuid::parse(id));
    c.entry_id = must(support::Uuid::parse(testing::entry_uuid(1)));
    c.inserted_at = T0;
    c.updated_at = at;
    c.server_updated_at = at;
    c.status = zintral::api::types::CardStatus::Learning;
    c.target_lang = zintral::api::types::CardTargetLang::Jpn;
    return c;
  }
  int64_t count(std::string_view sql) {
    auto conn = must(pool.get());
    return must(conn->query_one<int64_t>(sql));
  }
  bool logged(std::string_view start) {
    for (const auto& l : logs->lines()) {
      if (l.starts_with(start)) return true;
    }
    return false;
  }

  zintral_testing::FakeServer server;
  zintral_testing::ClientFixture client{server.port()};
  std::shared_ptr<testing::LogCapture> logs;
  std::vector<SyncProgress> records;
  std::vector<std::string> crashes;
  // Its callback writes to crashes, so it is declared after it and destroyed before it.
  Reporter reporter{*runtime, [this](const support::Error& e, const CrashTags&) { crashes.push_back(e.full()); }};
};

TEST_F(SyncPass, WithoutAnAccountOnlyTheEventsGoOut) {
  server.route("POST", "/e", [](const RecordedRequest&) { return Answer::json(204, ""); });
  track::track(pool, events::SyncRecover{});
  pass();
  EXPECT_EQ(progress_names(), (std::vector<std::string>{"CardsStarted", "CardsCompleted"}));
  EXPECT_EQ(paths(), std::vector<std::string>{"POST /e"});
  EXPECT_TRUE(logs->wait_for("DEBUG kavren::flash::replicator no account for card sync"));
}

// What sync holds back is reported once, by the pass that first finds it
// held: a card the server refused for good, a feed entry skipped after
// failing on its passes. The next pass says nothing of them again.
TEST_F(SyncPass, HeldRowsAreReportedOncePassesLater) {
  server.route("POST", "/e", [](const RecordedRequest&) { return Answer::json(204, ""); });
  const std::string card = testing::entry_uuid(7), entry = testing::entry_uuid(8);
  // Records the refusal as if an earlier push had been answered with 422, since this pass has no
  // account to push for.
  must(holds::refuse(pool, holds::CARD, card, "v1", "request failed with status 422", client.clock().now()));
  {
    auto conn = must(pool.get());
    // Reaches the number of failed passes at which the entry is given up and skipped.
    for (int64_t i = 0; i < holds::FEED_FAILURES; ++i) {
      (void)must(
          holds::fail_entry(*conn, holds::CARD_FEED, entry, "v1", "no such dictionary entry", client.clock().now()));
    }
  }
  pass();
  pass();
  std::vector<std::string> expected = {
      fmt::format("the server refused card {} for good; it is kept here: request failed with status 422", card),
      fmt::format("cards/modifications entry {} could not be written here on {} passes and is skipped: no such "
                  "dictionary entry",
                  entry, holds::FEED_FAILURES)};
  // The order of the two reports is not fixed, so both lists are sorted; a report repeated by the
  // second pass would still make them differ.
  std::sort(crashes.begin(), crashes.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(crashes, expected);
}

TEST_F(SyncPass, ACardPullFailureStopsTheReplicationButNotTheSettings) {
  sign_in();
  quiet_server();
  server.script("GET", "/cards/modifications", Answer::json(500, "{}"));
  pass();
  // CardsPulled is missing because the card pull failed; CardsCompleted comes even so.
  EXPECT_EQ(progress_names(), (std::vector<std::string>{"CardsStarted", "CardsCompleted"}));
  // No reviews, sessions or weights were asked for, while the settings and the events, which do
  // not depend on the cards, were.
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /cards/modifications", "GET /settings", "POST /e"}));
  // The report's event went out with the spool.
  EXPECT_TRUE(event_names().empty());
  bool reported = false;
  for (const auto& l : logs->lines()) reported |= l.starts_with("ERROR kavren::sync sync cards error: ");
  EXPECT_TRUE(reported);
}

// Damage met by one kind stops the pass there: no later kind (the reviews,
// the sessions, the weights, the settings) writes to the store, and the
// spool stays.
TEST_F(SyncPass, DamageMetByOneKindEndsThePassAtIt) {
  sign_in();
  quiet_server();
  server.route("GET", "/cards/modifications", [&](const RecordedRequest&) {
    // Marked while the answer is under way, so the pass finds the damage after a request that
    // itself succeeds.
    pool.health().mark_user_damaged();
    return Answer::json(200, std::string(EMPTY_PAGE));
  });
  pass();
  EXPECT_EQ(paths(), std::vector<std::string>{"GET /cards/modifications"});
  // The card page was good, so CardsPulled is still announced; the damage stops what comes after
  // it.
  EXPECT_EQ(progress_names(), (std::vector<std::string>{"CardsStarted", "CardsPulled", "CardsCompleted"}));
}

TEST_F(SyncPass, ARefusedTokenOnTheCardPullSignsOut) {
  sign_in();
  quiet_server();
  server.route("POST", "/e", [](const RecordedRequest&) { return Answer::json(500, "{}"); });  // keep the events here
  server.script("GET", "/cards/modifications", Answer::json(401, "{}"));
  pass();
  EXPECT_FALSE(must(account::get_account(pool)).has_value());
  EXPECT_TRUE(logs->wait_for("WARN kavren::sync sync cards refused the device token; signing out"));
  // Just the sign-out's event: a refused token is not recorded as a sync.fail as well.
  EXPECT_EQ(event_names(), std::vector<std::string>{"sync.signed_out"});
  // The settings found no account; the spool went out without a token.
  for (const auto& r : server.requests()) {
    EXPECT_NE(r.path, "/settings");
    if (r.path == "/e") {
      EXPECT_EQ(r.header("authorization"), std::nullopt);
    }
  }
}

TEST_F(SyncPass, ASignOutWhileAPageIsInFlightWritesNothingForAnyone) {
  constexpr std::string_view OTHER = "22222222-2222-4222-8222-222222222222";
  struct Case {
    const char* name;
    const char* feed;  // held while the device signs out and another account signs in
  };
  const Case cases[] = {
      {"the card page", "/cards/modifications"},
      {"the review page", "/reviews/modifications"},
      {"the session page", "/reviews/sessions/modifications"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto conn = must(pool.get());
      // The cases share one store, so the last one's second account and rows have to go before
      // sign_in().
      must(conn->execute_batch("DELETE FROM accounts; DELETE FROM cards; DELETE FROM reviews; "
                               "DELETE FROM review_sessions; DELETE FROM event_spool"));
    }
    sign_in();
    // Also replaces the previous case's feed route, whose handler refers to locals of an iteration
    // that has ended.
    quiet_server();
    logs = testing::LogCapture::install(support::log::Level::Debug);
    crashes.clear();
    server.route("POST", "/e", [](const RecordedRequest&) { return Answer::json(500, "{}"); });  // keep the events here
    const std::string card_id = support::Uuid::v4().to_string();
    server.route("GET", c.feed, [&](const RecordedRequest&) {
      // Both happen before the page is returned, so the pass, still working for the first account,
      // receives its rows when another account is stored.
      must(auth::logout(pool, *runtime));
      must(account::create_account(pool, {std::string(OTHER), "b@example.com", "bo", "token-2"}));
      std::string page;
      if (std::string_view(c.feed) == "/cards/modifications") {
        page = one_entry_page(server_card(card_id, T0));
      } else if (std::string_view(c.feed) == "/reviews/modifications") {
        zintral::api::types::Review r;
        r.id = support::Uuid::v4();
        r.card_id = must(support::Uuid::parse(card_id));
        r.rating = 3;
        r.reviewed_at = T0;
        r.inserted_at = T0;
        r.updated_at = T0;
        page = one_entry_page(r);
      } else {
        models::review_session::ReviewSession row;
        row.id = support::Uuid::v4().to_string();
        row.started_at = T0;
        row.started_local_date = support::Date{2025, 1, 1};
        row.updated_at = T0;
        page = one_entry_page(testing::copy_of(row, T0));
      }
      return Answer::json(200, page);
    });
    pass();
    // Nothing of the first account was written, and nothing as a guest's.
    for (const char* table : {"cards", "reviews", "review_sessions"}) {
      EXPECT_EQ(count(fmt::format("SELECT count(*) FROM {}", table)), 0) << table;
    }
    // Rows without a user are a guest's and go to the signed-in account here, so a card written
    // without its owner would turn up under the second user.
    must(flash::assign_guest_data_to_current_user(pool));
    EXPECT_EQ(count("SELECT count(*) FROM cards WHERE user_id IS NOT NULL"), 0);
    // The pass ends quietly: one info line, no failure event, no crash report.
    EXPECT_TRUE(logged("INFO kavren::sync sync cards ended: the account signed out during the pass"));
    // The review and session pages end with the same line about cards, since the three kinds share
    // that subsystem.
    EXPECT_FALSE(logged("ERROR kavren::sync"));
    EXPECT_TRUE(crashes.empty());
    EXPECT_EQ(event_names(), std::vector<std::string>{});
    EXPECT_EQ(must(account::get_account(pool))->user_id, OTHER);
  }
}

TEST_F(SyncPass, ARefusalOfAnOldTokenKeepsTheNewSession) {
  sign_in();
  quiet_server();
  server.route("POST", "/e", [](const RecordedRequest&) { return Answer::json(500, "{}"); });
  // The user signs out and in again while the card page is on its way; the
  // server refuses the old token.
  server.route("GET", "/cards/modifications", [&](const RecordedRequest&) {
    must(auth::logout(pool, *runtime));
    // The same user with a new token: only the token tells the two sessions apart, so a sign-out
    // decided by the user id would remove the new one.
    must(account::create_account(pool, {std::string(USER), "a@example.com", "aiko", "token-2"}));
    return Answer::json(401, R"({"errors":[{"code":"invalid_token"}]})");
  });
  pass();
  const auto stored = must(account::get_account(pool));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->token, "token-2");
  EXPECT_FALSE(logged("WARN kavren::sync sync cards refused the device token"));
  EXPECT_TRUE(crashes.empty());
  EXPECT_EQ(event_names(), std::vector<std::string>{});
}

TEST_F(SyncPass, CursorsAdvanceStageByStage) {
  const auto account = sign_in();
  quiet_server();
  // Later than the card's own updated_at of T0, so the cursor checked below can only come from
  // server_updated_at.
  const auto head = T0 + 5s;
  // One card arrives; then the review pull fails.
  auto card = put_card(1);
  // Hides the fixture's function of that name; this card takes the id of the guest's card already
  // in the store.
  zintral::api::types::Card server_card;
  server_card.id = must(support::Uuid::parse(card.id));
  server_card.entry_id = must(support::Uuid::parse(card.entry_id));
  server_card.inserted_at = T0;
  server_card.updated_at = T0;
  server_card.server_updated_at = head;
  server_card.status = zintral::api::types::CardStatus::Learning;
  server_card.target_lang = zintral::api::types::CardTargetLang::Jpn;
  server.script("GET", "/cards/modifications",
                Answer::json(200, fmt::format(R"({{"entries":[{}],"metadata":{{"limit":100}}}})",
                                              support::json::write(server_card))));
  server.script("GET", "/reviews/modifications", Answer::json(503, "{}"));
  pass();
  EXPECT_EQ(progress_names(), (std::vector<std::string>{"CardsStarted", "CardsPulled", "CardsCompleted"}));
  const auto after = must(account::get_account(pool));
  // Saved although the review pull failed later, so the next pass asks for cards only from T0 + 5
  // s on; the feeds not finished keep no cursor.
  EXPECT_EQ(after->synced_at, head);
  EXPECT_EQ(after->reviews_synced_at, std::nullopt);
  EXPECT_EQ(after->review_sessions_synced_at, std::nullopt);
  (void)account;
}

TEST_F(SyncPass, ASuccessfulPassGivesEachPullItsCursorAndStoresWhatEachReturns) {
  sign_in();
  {
    auto conn = must(pool.get());
    // Three different offsets, and 11, 12 and 13 s in the answers, so a cursor read from or saved
    // to the wrong column shows.
    must(conn->execute("UPDATE accounts SET synced_at = ?, reviews_synced_at = ?, review_sessions_synced_at = ?",
                       models::store_text(T0 + 1s), models::store_text(T0 + 2s), models::store_text(T0 + 3s)));
  }
  quiet_server();
  server.script("GET", "/cards/modifications", Answer::json(200, one_entry_page(server_card(support::Uuid::v4().to_string(), T0 + 11s))));
  zintral::api::types::Review review;
  review.id = support::Uuid::v4();
  review.card_id = support::Uuid::v4();
  review.rating = 3;
  review.reviewed_at = T0;
  review.inserted_at = T0;
  // A review is given no separate server time; its updated_at becomes the cursor, T0 + 12 s.
  review.updated_at = T0 + 12s;
  server.script("GET", "/reviews/modifications", Answer::json(200, one_entry_page(review)));
  models::review_session::ReviewSession session;
  session.id = support::Uuid::v4().to_string();
  session.started_at = T0;
  session.started_local_date = support::Date{2025, 1, 1};
  session.updated_at = T0;
  server.script("GET", "/reviews/sessions/modifications", Answer::json(200, one_entry_page(testing::copy_of(session, T0 + 13s))));
  pass();

  std::map<std::string, std::string> since;
  for (const auto& r : server.requests()) {
    for (const auto& [key, value] : r.query) {
      if (key == "since") since[r.path] = value;
    }
  }
  EXPECT_EQ(since, (std::map<std::string, std::string>{{"/cards/modifications", "2025-01-01T00:00:01Z"},
                                                       {"/reviews/modifications", "2025-01-01T00:00:02Z"},
                                                       {"/reviews/sessions/modifications", "2025-01-01T00:00:03Z"}}));
  const auto after = must(account::get_account(pool));
  EXPECT_EQ(after->synced_at, T0 + 11s);
  EXPECT_EQ(after->reviews_synced_at, T0 + 12s);
  EXPECT_EQ(after->review_sessions_synced_at, T0 + 13s);
  // The weights stage ran, after the sessions.
  const auto all = paths();
  // Both searches need iterators into one list, and paths() builds a new one at each call.
  const auto weights = std::find(all.begin(), all.end(), "GET /reviews/parameters");
  ASSERT_NE(weights, all.end());
  // If the sessions were never requested the search gives end(), and this fails as well.
  EXPECT_GT(weights, std::find(all.begin(), all.end(), "GET /reviews/sessions/modifications"));
  EXPECT_TRUE(logs->wait_for("DEBUG kavren::flash::replicator fsrs parameters synced"));
}

TEST_F(SyncPass, SettingsFailuresAreReportedUnderSettingsAfterTheCards) {
  struct Case {
    const char* name;
    bool cards_fail;
    std::vector<std::string> reports;
  };
  const Case cases[] = {
      {"settings alone", false, {"ERROR kavren::sync sync settings error: "}},
      {"both", true, {"ERROR kavren::sync sync cards error: ", "ERROR kavren::sync sync settings error: "}},
  };
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs = testing::LogCapture::install(support::log::Level::Debug);
    quiet_server();
    if (c.cards_fail) server.script("GET", "/cards/modifications", Answer::json(500, "{}"));
    server.script("GET", "/settings", Answer::json(400, R"({"errors":[{"code":"bad"}]})"));
    pass();
    std::vector<std::string> reports;
    for (const auto& l : logs->lines()) {
      // Kept in log order, so the expected list also fixes that the cards are reported before the
      // settings.
      for (const char* start : {"ERROR kavren::sync sync cards error: ", "ERROR kavren::sync sync settings error: "}) {
        if (l.starts_with(start)) reports.push_back(start);
      }
    }
    EXPECT_EQ(reports, c.reports);
  }
}

TEST_F(SyncPass, DueWhenAHeadIsAheadOrRowsWaitToBePushed) {
  auto account = sign_in();
  // Only this copy is changed; sync_due compares the heads with the account it is given. The
  // sessions' cursor stays empty.
  account.synced_at = T0;
  account.reviews_synced_at = T0;
  struct Case {
    const char* name;
    zintral::api::types::FeedHeads heads;
    bool due;
  };
  // The store holds nothing to push yet, so the heads alone decide. A head counts when it is later
  // than its feed's cursor: T0 + 1 us against T0 does, T0 itself does not. The middle head belongs
  // to the feed without a cursor, so even one an hour before T0 counts.
  const Case cases[] = {
      {"equal heads", {T0, std::nullopt, T0}, false},
      {"no heads", {}, false},
      {"a card head one microsecond later", {T0 + 1us, std::nullopt, T0}, true},
      {"a head without a cursor", {std::nullopt, T0 - 1h, std::nullopt}, true},
      {"an earlier head", {T0 - 1s, std::nullopt, T0 - 1s}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(must(sync_due(pool, account, c.heads)), c.due);
  }
  // A guest's card never counts; the user's unsynced deletion does.
  put_card(1);
  EXPECT_FALSE(must(sync_due(pool, account, {})));
  auto mine = put_card(2, std::string(USER));
  EXPECT_TRUE(must(sync_due(pool, account, {})));
  EXPECT_FALSE(must(flash::replicator::has_unpushed_rows(pool, "22222222-2222-4222-8222-222222222222")));
  {
    auto conn = must(pool.get());
    must(conn->execute("UPDATE cards SET deleted_at = ? WHERE id = ?", models::store_text(T0), mine.id));
  }
  EXPECT_TRUE(must(flash::replicator::has_unpushed_rows(pool, USER)));
  // An unpushed review or session counts as well.
  {
    auto conn = must(pool.get());
    // Marks the cards as pushed, so that a review or a session is the only thing left to count.
    must(conn->execute("UPDATE cards SET synced_at = ?", models::store_text(T0)));
  }
  EXPECT_FALSE(must(flash::replicator::has_unpushed_rows(pool, USER)));
  const Case rows[] = {
      {"a review", {}, true},
      {"a session", {}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto conn = must(pool.get());
    if (std::string_view(r.name) == "a review") {
      must(conn->execute("INSERT INTO reviews (id, card_id, rating, reviewed_at, user_id) VALUES ('r', 'c', 3, ?, ?)",
                         models::store_text(T0), std::string(USER)));
    } else {
      // Takes the review away, so that the session has to count by itself.
      must(conn->execute("DELETE FROM reviews"));
      models::review_session::ReviewSession s;
      s.id = support::Uuid::v4().to_string();
      s.user_id = std::string(USER);
      s.started_at = T0;
      s.started_local_date = support::Date{2025, 1, 1};
      s.updated_at = T0;
      must(models::review_session::insert_session(*conn, s));
    }
    EXPECT_EQ(must(flash::replicator::has_unpushed_rows(pool, USER)), r.due);
  }

  // A newer head answers without the store.
  sqlite::native::PoolConfig config;
  // The directory does not exist and SQLite creates only the file, so no connection can open; the
  // short time-out makes the failure quick.
  config.path = (std::filesystem::path(dir.path()) / "missing" / "user.db").string();
  config.max_size = 1;
  config.timing.connection_timeout = 20ms;
  KavrenPool unreachable(must(sqlite::native::Pool::build(config)));
  // True without opening the store, as the newer card head settles it. With no heads the store has
  // to be asked, and its failure is returned as an error, not as false.
  EXPECT_TRUE(must(sync_due(unreachable, account, {T0 + 1us, std::nullopt, std::nullopt})));
  EXPECT_FALSE(sync_due(unreachable, account, {}).has_value());
}

TEST(PassQueue, PassesAskedForWhileOneRunsRunOnceAfterIt) {
  PassQueue queue;
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false, released = false;
  std::vector<int> ran;  // under `mutex`
  std::thread first([&] {
    queue.run([&] {
      std::unique_lock lock(mutex);
      started = true;
      changed.notify_all();
      // The wait gives up the mutex, so the test can go on while this pass is still running inside
      // the queue.
      changed.wait(lock, [&] { return released; });
      ran.push_back(1);
    });
  });
  {
    std::unique_lock lock(mutex);
    // Without this the runs below could reach an idle queue first and run at once.
    changed.wait(lock, [&] { return started; });
  }
  // Both return at once; only the latest runs, after the first.
  queue.run([&] { ran.push_back(2); });
  queue.run([&] {
    std::lock_guard lock(mutex);
    ran.push_back(3);
  });
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(ran.empty());
    released = true;
  }
  changed.notify_all();
  // The first thread's run() also carries out the waiting pass, so both are finished once it is
  // joined.
  first.join();
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  // Idle again: the next pass runs at once.
  queue.run([&] { ran.push_back(4); });
  EXPECT_EQ(ran.back(), 4);
}

TEST(PassQueue, APassThatThrowsLeavesTheQueueIdle) {
  PassQueue queue;
  // The exception reaches the caller, yet the queue must not go on thinking that a pass is
  // running.
  EXPECT_THROW(queue.run([] { throw std::bad_alloc(); }), std::bad_alloc);
  bool ran = false;
  queue.run([&] { ran = true; });
  EXPECT_TRUE(ran);

  // A pass queued behind one that throws goes with it; the next request runs.
  std::vector<int> order;
  EXPECT_THROW(queue.run([&] {
    // Asked for from inside a running pass, so it is queued and returns at once; the throw then
    // drops it.
    queue.run([&] { order.push_back(1); });
    throw std::runtime_error("event callback");
  }),
               std::runtime_error);
  queue.run([&] { order.push_back(2); });
  // Only 2: the dropped pass does not come back with the next request.
  EXPECT_EQ(order, std::vector<int>{2});
}

}  // namespace
}  // namespace kavren::sync
