/*
 * Drives the push and pull workers for cards, reviews and review sessions against a fake HTTP
 * server and a real local store, then checks rows, requests, holds and log lines. A test puts
 * unsynced rows in the store, gives the server its answers, and runs a worker with a pass built
 * from a token or the stored account. Races are made inside the server's handlers: while a client
 * waits for its answer, the handler changes the row or holds the request back. server.script gives
 * an answer for one request and server.route a lasting one, so a scripted failure can come before
 * a routed success. Work started through `Detached` has to be waited for with runtime->wait_idle()
 * before its results are read.
 */
#include <gtest/gtest.h>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "kavren_testing/card_fixture.hpp"
#include "kavren_testing/failing_writes.hpp"
#include "kavren_testing/session_fixture.hpp"
#include "kavren_testing/test_pass.hpp"
#include "kavren/flash/cards.hpp"
#include "kavren/flash/replicator/dirty_pushes.hpp"
#include "kavren/flash/pull_worker.hpp"
#include "kavren/flash/push_worker.hpp"
#include "kavren/flash/replicator.hpp"
#include "kavren/flash/review_pull_worker.hpp"
#include "kavren/flash/review_push_worker.hpp"
#include "kavren/flash/session_pull_worker.hpp"
#include "kavren/flash/session_push_worker.hpp"
#include "kavren/flash/replicator/sync_cards.hpp"
#include "kavren/health.hpp"
#include "kavren/models/columns.hpp"
#include "kavren/srs/grade.hpp"
#include "kavren/sync/holds.hpp"
#include "meklo/build_settings.hpp"
#include "support/clock.hpp"
#include "zintral/date.hpp"
#include "zintral/endpoints.hpp"
#include "zintral/host_breaker.hpp"
#include "zintral/send.hpp"
#include "zintral_testing/client_fixture.hpp"
#include "zintral_testing/fake_server.hpp"

namespace kavren::flash {
namespace {

using kavren::testing::at;
using kavren::testing::must;
using zintral_testing::Answer;
using zintral_testing::RecordedRequest;
namespace wire = zintral::api::types;

// Rows under this id are the ones listed for "token-1", the account that sign_in() stores. A row
// without it is a guest's and is never listed.
constexpr std::string_view USER = "11111111-1111-4111-8111-111111111111";

// The two times do different jobs. `updated_at` is compared with the local row to decide which
// copy wins, while `server_at` is what a pull's cursor is taken from. A push answered with the
// row's own `updated_at` confirms it; a later one replaces it.
wire::Card server_card(const models::card::Card& card, support::Instant updated_at, support::Instant server_at) {
  wire::Card copy;
  copy.id = must(support::Uuid::parse(card.id));
  copy.entry_id = must(support::Uuid::parse(card.entry_id));
  copy.inserted_at = card.inserted_at;
  copy.updated_at = updated_at;
  copy.server_updated_at = server_at;
  copy.status = wire::CardStatus::Learning;
  copy.target_lang = wire::CardTargetLang::Jpn;
  return copy;
}

// `Page` has to be named by the caller, as in page_json<wire::CardsPage>, while `Entry` follows
// from the vector. `after` is the marker the next request must send; without one the walk ends at
// this page.
template <class Page, class Entry>
std::string page_json(std::vector<Entry> entries, std::optional<std::string> after) {
  Page page;
  page.entries = std::move(entries);
  page.metadata.after = std::move(after);
  page.metadata.limit = 100;
  return support::json::write(page);
}

class SyncWorkers : public testing::CardStore {
 protected:
  void SetUp() override {
    add_entry(1, "行く");
    add_entry(2, "来る");
    add_entry(3, "見る");
    // The workers report what they sent, pulled or skipped at debug level, so a higher level would
    // leave many of the checks below without lines.
    logs = testing::LogCapture::install(support::log::Level::Debug);
  }
  // Matches anywhere in the line, so it takes a logger's name as well as a piece of a message such
  // as "update failed: ". The lines keep the order in which they were logged, which the checks on
  // front() and at(1) need.
  std::vector<std::string> lines_of(std::string_view target) {
    std::vector<std::string> out;
    for (const auto& l : logs->lines()) {
      if (l.find(target) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // An unsynced card of the signed-in account. One entry can have several cards: `1 + i % 3` in
  // the tests below spreads eight or more cards over the three entries.
  models::card::Card dirty_card(int entry, bool deleted = false) {
    models::card::Card c = put_card(entry, std::string(USER));
    if (deleted) {
      auto conn = must(pool.get());
      // Written straight to the table so that no push is started: the deletion is still waiting
      // when the test runs its worker. The row is then read again, so that the returned card has
      // its deleted_at too.
      must(conn->execute("UPDATE cards SET deleted_at = ? WHERE id = ?", models::store_text(T0), c.id));
      c = row(c.id);
    }
    return c;
  }
  // An unsynced session of the account. Its local date is fixed and does not follow `started_at`,
  // so it must not be used to check dates.
  models::review_session::ReviewSession dirty_session(support::Instant started_at) {
    models::review_session::ReviewSession s;
    s.id = support::Uuid::v4().to_string();
    s.user_id = std::string(USER);
    s.started_at = started_at;
    s.started_local_date = support::Date{2025, 3, 1};
    s.updated_at = s.started_at;
    auto conn = must(pool.get());
    must(models::review_session::insert_session(*conn, s));
    return s;
  }
  // The table name is put into the SQL text and must be a literal of the test; only the id is
  // bound. The result is the column's text, to be compared with models::store_text, and nullopt
  // stands for NULL.
  std::optional<std::string> synced_at(std::string_view table, const std::string& id) {
    auto conn = must(pool.get());
    return must(conn->query_one<std::optional<std::string>>(fmt::format("SELECT synced_at FROM {} WHERE id = ?", table),
                                                            id));
  }
  // The account as a pass reads it at its start.
  models::account::Account stored() { return *must(account::get_account(pool)); }
  // A worker's pass as `token`, on the client's clock unless given another.
  testing::TestPass pass(std::string_view token, const support::Clock* on = nullptr) {
    // The clock matters to the tests that check stored times or the age of a hold: those pass the
    // fixture's manual clock here, so that the times come out exact.
    return testing::TestPass(pool, testing::TestPass::as(pool, token), on ? *on : client.clock());
  }
  // A worker's pass for the stored account.
  testing::TestPass pass() { return testing::TestPass(pool, stored(), client.clock()); }
  int64_t count(std::string_view sql) {
    auto conn = must(pool.get());
    return must(conn->query_one<int64_t>(sql));
  }

  zintral_testing::FakeServer server;
  // Some handlers do local work and send requests of their own while the
  // client waits: the silence window runs on the real clock.
  zintral_testing::ClientFixture client{server.port(), 1.0};
  std::shared_ptr<testing::LogCapture> logs;
};

// One card for each outcome: a PUT that is confirmed, a DELETE answered 404 and a PUT answered
// 500. The failure of one card neither stops the others nor makes the run itself fail.
TEST_F(SyncWorkers, CardPushSendsDeletionsFirstAnd404RemovesTheRow) {
  sign_in();
  const auto first = dirty_card(1);
  const auto gone = dirty_card(2, true);
  const auto third = dirty_card(3);
  put_card(1);  // a guest's card is never sent
  server.script("DELETE", "/cards/" + gone.id, Answer::json(404, R"({"errors":[{"code":"not_found"}]})"));
  server.route("PUT", "/cards/" + first.id, [&](const RecordedRequest&) {
    return Answer::json(200, support::json::write(server_card(first, first.updated_at, T0)));
  });
  server.script("PUT", "/cards/" + third.id, Answer::json(500, "{}"));

  must(push_worker::run(pass("token-1")));

  const auto requests = server.requests();
  // Three requests for four cards: the guest's card has no user id.
  ASSERT_EQ(requests.size(), 3u);
  // The deletion was made second but goes first. The two updates leave in one batch and may arrive
  // in either order, so only their method is checked.
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[2].method, "PUT");
  EXPECT_EQ(count("SELECT count(*) FROM cards WHERE id = '" + gone.id + "'"), 0);
  EXPECT_TRUE(synced_at("cards", first.id).has_value());
  EXPECT_FALSE(synced_at("cards", third.id).has_value());
  const auto lines = lines_of("kavren::flash::push_worker");
  EXPECT_EQ(lines.front(), "DEBUG kavren::flash::push_worker 3 cards to push");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG kavren::flash::push_worker pushed deleted " + gone.id),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG kavren::flash::push_worker pushed updated " + first.id),
            lines.end());
  // The text after the last colon describes the error and is not fixed here, so only the start of
  // the line is compared.
  bool warned = false;
  for (const auto& l : lines) warned |= l.starts_with("WARN kavren::flash::push_worker push update: ");
  EXPECT_TRUE(warned);
}

TEST_F(SyncWorkers, ChangesWhileAnUpdatePushIsInFlightAreNotLost) {
  struct Case {
    const char* name;
    const char* change;
    bool deletion;  // then sent right after the update, and the row removed
  };
  const Case cases[] = {
      {"an edit", "UPDATE cards SET notes = 'new', updated_at = '2025-01-02 00:00:00.000000+00:00' WHERE id = ?",
       false},
      {"a deletion", "UPDATE cards SET deleted_at = '2025-01-02 00:00:00.000000+00:00' WHERE id = ?", true},
  };
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    const auto card = dirty_card(1);
    // The change is made after the push has read the row and before it can mark it. The answer
    // still confirms the version that was sent, so the push has to notice that the row is no
    // longer that version.
    server.route("PUT", "/cards/" + card.id, [&](const RecordedRequest&) {
      auto conn = must(pool.get());
      must(conn->execute(c.change, card.id));
      return Answer::json(200, support::json::write(server_card(card, card.updated_at, T0)));
    });
    must(push_worker::run(pass("token-1")));
    std::vector<std::string> sent;
    for (const auto& r : server.requests()) sent.push_back(r.method);
    // A deletion is followed up in the same run, since the server has just taken the card as a
    // live one. An edit only stays unsynced and is left for a later run.
    if (c.deletion) {
      EXPECT_EQ(sent, (std::vector<std::string>{"PUT", "DELETE"}));
      EXPECT_EQ(count("SELECT count(*) FROM cards WHERE id = '" + card.id + "'"), 0);
    } else {
      EXPECT_EQ(sent, (std::vector<std::string>{"PUT"}));
      EXPECT_FALSE(synced_at("cards", card.id).has_value());
      // The edited card is still waiting to be pushed; left in the store it would add a request to
      // the next case.
      must(hard_delete_card(pool, card.id));
    }
  }
}

// A device whose clock runs behind edits a card the server holds a later
// copy of: the server keeps its copy and answers with it. The row must take
// that copy; marked synced with its own content it would differ from the
// server for good, the copy being behind the pull's cursor already.
TEST_F(SyncWorkers, APushAnsweredWithALaterServerCopyTakesThatCopy) {
  struct Case {
    const char* name;
    bool through_pass;  // else the push after a change
    bool deleted_there;
  };
  const Case cases[] = {
      {"pass, later edit", true, false},
      {"pass, later deletion", true, true},
      {"change's push, later edit", false, false},
      {"change's push, later deletion", false, true},
  };
  sign_in();
  server.set_default([](const RecordedRequest&) { return Answer::json(204, ""); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto card = dirty_card(1);
    // Ten minutes after the row's own time, so the server's copy wins by `updated_at`.
    const auto later = card.updated_at + std::chrono::minutes(10);
    auto copy = server_card(card, later, later);
    copy.notes = "theirs";
    if (c.deleted_there) copy.deleted_at = later;
    server.route("PUT", "/cards/" + card.id,
                 [&](const RecordedRequest&) { return Answer::json(200, support::json::write(copy)); });
    if (c.through_pass) {
      // `Unclaimed` makes the pass leave out cards that another push has claimed. Nothing is
      // claimed here, so the card is sent as usual.
      must(push_worker::run(pass("token-1"), push_worker::Cards::Unclaimed));
    } else {
      must(replicator::push_dirty_cards(pool, pool.health().card_pushes(), client.clock()));
    }
    // The later copy is a deletion, so taking it means removing the local row, and there is
    // nothing left to compare.
    if (c.deleted_there) {
      EXPECT_EQ(count("SELECT count(*) FROM cards WHERE id = '" + card.id + "'"), 0);
      continue;
    }
    const auto stored = row(card.id);
    EXPECT_EQ(stored.notes, "theirs");
    EXPECT_EQ(stored.updated_at, later);
    // The row counts as synced at the time of the copy it took, not at the time of the push.
    EXPECT_EQ(stored.synced_at, later);
    // server_card sets no owner in the answer, so the row has to keep the one it had.
    EXPECT_EQ(stored.user_id, card.user_id);
    must(hard_delete_card(pool, card.id));
  }
}

TEST_F(SyncWorkers, CardPullCursorIsTheLargestServerTimeOverAllPages) {
  sign_in();
  const auto local = put_card(1, std::string(USER));
  models::card::Card other = local;
  other.id = support::Uuid::v4().to_string();
  models::card::Card third = local;
  third.id = support::Uuid::v4().to_string();
  // This is each copy's own time, an hour past the local row's, so the copy is applied. The server
  // times in the pages below differ from it, which keeps the cursor and the rows' times apart in
  // the checks.
  const auto newer = T0 + std::chrono::hours(1);
  // Scripted answers are used up in the order they were added, so these three become pages one,
  // two and three of a single walk.
  server.script("GET", "/cards/modifications",
                Answer::json(200, page_json<wire::CardsPage>(
                                      std::vector{server_card(local, newer, at("2025-03-01T10:05:00Z"))}, "p2")));
  server.script("GET", "/cards/modifications",
                Answer::json(200, page_json<wire::CardsPage>(
                                      std::vector{server_card(other, newer, at("2025-03-01T10:01:00Z"))}, "p3")));
  server.script("GET", "/cards/modifications",
                Answer::json(200, page_json<wire::CardsPage>(
                                      std::vector{server_card(third, newer, at("2025-03-01T10:03:00Z"))}, std::nullopt)));

  const auto cursor = must(pull_worker::run(pass(), at("2025-02-01T00:00:00Z")));

  // The pages end at 10:05, 10:01 and 10:03. The cursor is the largest, from the first page; a
  // walk that kept the last page's value would return 10:03.
  EXPECT_EQ(cursor, at("2025-03-01T10:05:00Z"));
  EXPECT_EQ(row(local.id).updated_at, newer);
  // A pulled row is marked synced at the copy's own `updated_at`, here T0 plus an hour, and not at
  // the server time 10:01.
  EXPECT_EQ(row(other.id).synced_at, newer);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The starting point is repeated with each page request; the marker is added to it and does not
  // replace it.
  for (const auto& r : requests) EXPECT_EQ(r.query.front().first, "since");
  EXPECT_EQ(requests[2].query.back(), (std::pair<std::string, std::string>{"after", "p3"}));
}

TEST_F(SyncWorkers, PullFailuresReturnNoCursor) {
  sign_in();
  const auto local = put_card(1, std::string(USER));
  const auto first_page =
      page_json<wire::CardsPage>(std::vector{server_card(local, T0 + std::chrono::hours(1), T0)}, "p2");
  struct Case {
    const char* name;
    std::vector<std::string> pages;  // empty text: a 500 answer
  };
  // In the second case the page fetched with the marker p2 names p2 again. Following it would ask
  // for the same page for ever.
  const Case cases[] = {
      {"page 2 fails", {first_page, ""}},
      {"the marker repeats", {first_page, first_page}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& p : c.pages) {
      server.script("GET", "/cards/modifications", p.empty() ? Answer::json(500, "{}") : Answer::json(200, p));
    }
    // Both cases end in an error. That differs from a success holding nullopt, which a pull
    // returns when the walk finished but the cursor must stay where it is.
    EXPECT_FALSE(pull_worker::run(pass(), std::nullopt).has_value());
  }
}

TEST_F(SyncWorkers, AFeedWhoseMarkersCycleEndsTheWalk) {
  sign_in();
  // a, b, a, b…: each marker differs from the one just sent. Past a dozen
  // pages the server gives up, so a walk that follows the cycle ends well.
  int served = 0;
  server.route("GET", "/cards/modifications", [&](const RecordedRequest&) {
    ++served;
    std::optional<std::string> after;
    // Odd requests are given a and even ones b, up to the eleventh; the twelfth names no marker.
    if (served < 12) after = served % 2 ? "a" : "b";
    return Answer::json(200, page_json<wire::CardsPage>(std::vector<wire::Card>{}, after));
  });
  auto walked = pull_worker::run(pass(), std::nullopt);
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error().display(), "cards/modifications repeated the page marker a");
  // Request one brings a, request two brings b, and request three brings a again, which ends the
  // walk. Comparing with the previous marker alone would miss it, as b and a differ; the markers
  // seen so far have to be remembered.
  EXPECT_EQ(served, 3);
}

TEST_F(SyncWorkers, CardPullReturnsNoCursorWhenALocalWriteFailed) {
  sign_in();
  const auto local = put_card(1, std::string(USER));
  {
    // Every write to cards fails; the walk still finishes.
    auto conn = must(pool.get());
    // An abort raised by a trigger is not a passing condition such as a busy store, so it counts
    // as a failure of this entry and leads to its being skipped.
    must(conn->execute_batch("CREATE TRIGGER no_update BEFORE UPDATE ON cards BEGIN SELECT RAISE(ABORT, 'no'); END"));
  }
  server.script("GET", "/cards/modifications",
                Answer::json(200, page_json<wire::CardsPage>(
                                      std::vector{server_card(local, T0 + std::chrono::hours(1), T0)}, std::nullopt)));
  // Read again on the next passes; on the third it is skipped and reported once.
  const auto page = page_json<wire::CardsPage>(std::vector{server_card(local, T0 + std::chrono::hours(1), T0)},
                                               std::nullopt);
  // Success without a cursor: the walk reached its end, but moving the cursor past the failed
  // entry would lose it.
  EXPECT_EQ(must(pull_worker::run(pass(), std::nullopt)), std::nullopt);
  EXPECT_EQ(lines_of("update failed: ").size(), 1u);
  // A first failure is only counted. There is something to report once the entry is given up.
  EXPECT_TRUE(must(sync::holds::take_unreported(pool)).empty());
  server.script("GET", "/cards/modifications", Answer::json(200, page));
  EXPECT_EQ(must(pull_worker::run(pass(), std::nullopt)), std::nullopt);
  server.script("GET", "/cards/modifications", Answer::json(200, page));
  // The third failure in a row turns into a skip, and now the cursor may pass the entry: T0 is the
  // server time in the page.
  EXPECT_EQ(must(pull_worker::run(pass(), std::nullopt)), T0);
  const auto held = must(sync::holds::take_unreported(pool));
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].kind, "cards/modifications");
  EXPECT_EQ(held[0].id, local.id);
  // Taking the list also marks its entries as reported, so that the same skip is not reported
  // twice.
  EXPECT_TRUE(must(sync::holds::take_unreported(pool)).empty());

  // Its next change is written, and its record goes.
  {
    auto conn = must(pool.get());
    must(conn->execute_batch("DROP TRIGGER no_update"));
  }
  server.script("GET", "/cards/modifications",
                Answer::json(200, page_json<wire::CardsPage>(
                                      std::vector{server_card(local, T0 + std::chrono::hours(2), T0 + std::chrono::hours(2))},
                                      std::nullopt)));
  // The entry comes back with a later version. The old skip does not stand in its way, and writing
  // it removes its record.
  EXPECT_EQ(must(pull_worker::run(pass(), std::nullopt)), T0 + std::chrono::hours(2));
  EXPECT_EQ(row(local.id).updated_at, T0 + std::chrono::hours(2));
  EXPECT_EQ(count("SELECT count(*) FROM sync_holds"), 0);
}

// A write that fails for a passing reason of this device (the store busy
// past its time-out, a full disk) says nothing of the change: the walk stops
// at it, nothing after it is applied, nothing is counted or skipped, and the
// pass after the store recovers applies it.
TEST_F(SyncWorkers, APassingWriteFailureStopsThePullUntilTheWriteGoesThrough) {
  struct Case {
    const char* name;
    int code;
  };
  // Both codes describe the state of the device rather than the entry. An abort, as in the test
  // before, is counted against the entry; these are not.
  const Case cases[] = {{"busy", SQLITE_BUSY}, {"full disk", SQLITE_FULL}};
  // More passes than a skip takes.
  constexpr int PASSES = static_cast<int>(sync::holds::FEED_FAILURES);
  sign_in();
  // The failures are set on a connection, not on the file. A pool with a single connection makes
  // sure that the pull writes through the very one that was prepared.
  const auto one = must(db::init_device(dir.path(), 1));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto local = put_card(1, std::string(USER));
    // The card is stored for a moment to get a valid id and entry, and its row is then deleted.
    // For the pull it is an entry to create, which needs no UPDATE and would succeed if the walk
    // got that far.
    const auto created = server_card(put_card(2, std::string(USER)), T0, T0);
    {
      auto conn = must(pool.get());
      must(conn->execute("DELETE FROM cards WHERE id = ?", created.id.to_string()));
    }
    // Each case gets an hour of its own, T0 plus one and T0 plus two, so the cursor expected at
    // its end is not one left from the case before.
    const auto newer = T0 + std::chrono::hours(++n);
    const auto page = page_json<wire::CardsPage>(
        std::vector{server_card(local, newer, newer), created}, std::nullopt);
    {
      // The block hands the connection back before the pull asks for it. The pool has no other, so
      // keeping it would leave the pull without one.
      auto conn = must(one.get());
      // PASSES failures are set and the loop below runs PASSES times with one failing update each,
      // so the run after the loop is the first whose write goes through.
      kavren::testing::fail_writes(*conn, "cards", "UPDATE", PASSES, c.code);
    }
    for (int pass = 0; pass < PASSES; ++pass) {
      SCOPED_TRACE(pass);
      server.script("GET", "/cards/modifications", Answer::json(200, page));
      EXPECT_EQ(must(pull_worker::run(testing::TestPass(one, stored(), client.clock()), std::nullopt)), std::nullopt);
      EXPECT_NE(row(local.id).updated_at, newer);
      // `created` comes after the failing entry in the page. Its absence shows that the walk
      // stopped there instead of going on to the next entry.
      EXPECT_EQ(count(fmt::format("SELECT count(*) FROM cards WHERE id = '{}'", created.id.to_string())), 0);
    }
    EXPECT_EQ(count("SELECT count(*) FROM sync_holds"), 0);
    // The line names the card, and each case has a card of its own, so the count covers this case
    // alone: one line for each pass.
    EXPECT_EQ(lines_of("cards/modifications stopped at " + local.id).size(), static_cast<size_t>(PASSES));
    server.script("GET", "/cards/modifications", Answer::json(200, page));
    // The same page is now applied as a whole. The cursor is the larger of the two server times,
    // `newer` and T0.
    EXPECT_EQ(must(pull_worker::run(testing::TestPass(one, stored(), client.clock()), std::nullopt)), newer);
    EXPECT_EQ(row(local.id).updated_at, newer);
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM cards WHERE id = '{}'", created.id.to_string())), 1);
    EXPECT_EQ(count("SELECT count(*) FROM sync_holds"), 0);
  }
}

// An entry skipped because it cannot be applied here may be a fault of this
// program mended by the next: a day after its skip, and after a program
// update, the pull reads its feed again from that entry, applies it, and
// never moves the account's cursor back.
TEST_F(SyncWorkers, ASkippedEntryIsReadAgainAfterADayAndAfterAnUpdate) {
  sign_in();
  // The holds are dated from the system's clock because pass() runs on the client's clock and not
  // on the fixture's manual one.
  const auto now = support::system_clock().now();
  const std::string program(meklo::build_settings::VERSION);
  struct Case {
    const char* name;
    support::Instant held_at;
    std::string program;
    bool read_again;
  };
  // One hour and 25 hours lie on either side of the one day limit. The third hold is as young as
  // the first, so only its program can make it due.
  const Case cases[] = {
      {"skipped an hour ago", now - std::chrono::hours(1), program, false},
      {"skipped a day ago", now - std::chrono::hours(25), program, true},
      {"skipped by another program", now - std::chrono::hours(1), "0.0.0-older", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto local = put_card(1, std::string(USER));
    const auto newer = T0 + std::chrono::hours(++n);
    const auto cursor = T0 + std::chrono::hours(100);
    {
      auto conn = must(pool.get());
      must(conn->execute("DELETE FROM sync_holds"));
      // The hold is written as an entry given up after three failures and already reported. Its
      // version is the entry's own time, which is what the renewed walk starts from.
      must(conn->execute(
          "INSERT INTO sync_holds (kind, id, version, failures, held, reported, error, held_at, program) "
          "VALUES ('cards/modifications', ?, ?, 3, 1, 1, 'create failed', ?, ?)",
          local.id, models::store_text(newer), models::store_text(c.held_at), c.program));
    }
    const auto page = page_json<wire::CardsPage>(std::vector{server_card(local, newer, newer)}, std::nullopt);
    server.script("GET", "/cards/modifications", Answer::json(200, page));
    server.clear_requests();
    const auto returned = must(pull_worker::run(pass(), cursor));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // A due hold moves the start to one microsecond before its version, so that the entry itself
    // lies after the start. In the second case that is T0 plus two hours less a microsecond, far
    // behind the cursor at T0 plus 100 hours.
    EXPECT_EQ(requests[0].query.at(0).second,
              zintral::date::to_iso8601(c.read_again ? newer - std::chrono::microseconds(1) : cursor));
    if (c.read_again) {
      // The walk met nothing later than `newer`, which is behind the cursor the account already
      // has, so there is no new cursor to return.
      EXPECT_EQ(returned, std::nullopt) << "the cursor never moves back";
    }
    // This holds in the first case too: the server sends the page whatever start it is asked for,
    // the entry is applied, and applying it removes its hold.
    EXPECT_EQ(count("SELECT count(*) FROM sync_holds"), 0);

    // Read again a day later, it no longer is.
    server.script("GET", "/cards/modifications", Answer::json(200, page));
    server.clear_requests();
    (void)must(pull_worker::run(pass(), cursor));
    // With the hold gone the next walk starts at the cursor again.
    EXPECT_EQ(server.requests().at(0).query.at(0).second, zintral::date::to_iso8601(cursor));
  }
}

// A skipped entry the walk from it did not meet again (its card changed
// since, say) waits another day: the walk does not start back every pass.
TEST_F(SyncWorkers, ASkippedEntryNotMetAgainWaitsAnotherDay) {
  sign_in();
  const auto cursor = T0 + std::chrono::hours(100);
  {
    auto conn = must(pool.get());
    must(conn->execute(
        "INSERT INTO sync_holds (kind, id, version, failures, held, reported, error, held_at, program) "
        "VALUES ('cards/modifications', 'gone', ?, 3, 1, 1, 'create failed', '', '')",
        models::store_text(T0)));
  }
  // The start each round asked for, taken from the first query parameter.
  std::vector<std::string> sent;
  for (int round = 0; round < 2; ++round) {
    server.script("GET", "/cards/modifications",
                  Answer::json(200, page_json<wire::CardsPage>(std::vector<wire::Card>{}, std::nullopt)));
    server.clear_requests();
    (void)must(pull_worker::run(pass(), cursor));
    sent.push_back(server.requests().at(0).query.at(0).second);
  }
  // Round one goes back to just before the held version T0. The page it gets is empty, so the
  // entry is not met, and round two starts at the cursor although the hold is still there.
  EXPECT_EQ(sent, (std::vector<std::string>{zintral::date::to_iso8601(T0 - std::chrono::microseconds(1)),
                                            zintral::date::to_iso8601(cursor)}));
  // The hold is put off and not dropped: the entry has still not been applied here.
  EXPECT_EQ(count("SELECT count(*) FROM sync_holds WHERE held = 1"), 1);
}

TEST_F(SyncWorkers, RowsTheServerRefusesForGoodWaitHereUntilTheyChange) {
  sign_in();
  const auto card = dirty_card(1);
  const auto session = dirty_session(T0);
  std::vector<std::string> review_ids;
  {
    auto conn = must(pool.get());
    for (int i = 0; i < 5; ++i) {
      models::review::Review r = models::review::new_review(clock);
      r.user_id = std::string(USER);
      r.rating = 3;
      must(models::review::insert_review(*conn, r));
      review_ids.push_back(r.id);
    }
  }
  // The fourth of five, so there are good reviews on both sides of it and the split has to find it
  // in the middle.
  const std::string refused = review_ids[3];
  // The workers take a 422 as a refusal for good and hold the row. After a 500, as in the other
  // tests, the row would simply be sent again.
  const auto refusal = Answer::json(422, R"({"errors":[{"code":"invalid"}]})");
  server.route("PUT", "/cards/" + card.id, [&](const RecordedRequest&) { return refusal; });
  server.route("PUT", "/reviews/sessions/" + session.id, [&](const RecordedRequest&) { return refusal; });
  // A batch holding the refused review is refused whole.
  server.route("POST", "/reviews", [&](const RecordedRequest& r) {
    return r.body.find(refused) != std::string::npos ? refusal : Answer::json(200, R"({"sessions":[]})");
  });

  // The first run finds the refused rows and holds them; the second shows that a held row is left
  // out of the lists.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    server.clear_requests();
    must(push_worker::run(pass("token-1")));
    must(review_push_worker::run(pass("token-1")));
    must(session_push_worker::run(pass("token-1")));
    if (run == 1) {
      EXPECT_TRUE(server.requests().empty());  // nothing is tried again
    }
  }
  for (const auto& id : review_ids) {
    // The refused batch is split and its parts sent again until the bad review stands alone. The
    // other four get through in the first run.
    EXPECT_EQ(synced_at("reviews", id).has_value(), id != refused) << id;
  }
  EXPECT_FALSE(synced_at("cards", card.id).has_value());
  // Held rows do not count as waiting, although they have no synced_at. A caller asking whether
  // there is anything left to push gets a no.
  EXPECT_FALSE(must(replicator::has_unpushed_rows(pool, USER)));
  auto held = must(sync::holds::take_unreported(pool));
  std::vector<std::string> kinds;
  for (const auto& h : held) kinds.push_back(h.kind + " " + h.id);
  // The order in which the holds are reported is not part of the check.
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"card " + card.id, "review " + refused, "session " + session.id}));
  EXPECT_TRUE(must(sync::holds::take_unreported(pool)).empty());

  // A change sends the card again.
  clock.advance(std::chrono::minutes(1));
  must(update_card(pool, detached(), {card.id, "changed"}, clock));
  server.clear_requests();
  must(push_worker::run(pass("token-1")));
  EXPECT_EQ(server.requests().size(), 1u);
}

// A refusal for good may be a server fault mended later: a held row is
// pushed again a day after its refusal and after a program update, and each
// refusal is reported once.
TEST_F(SyncWorkers, HeldRowsAreTriedAgainAfterADayAndAfterAnUpdate) {
  sign_in();
  const auto card = dirty_card(1);
  const auto session = dirty_session(T0);
  models::review::Review review = models::review::new_review(clock);
  review.user_id = std::string(USER);
  review.rating = 3;
  {
    auto conn = must(pool.get());
    must(models::review::insert_review(*conn, review));
  }
  bool refusing = true;
  // `refusing` is captured by reference, so turning it off later changes the answers of routes
  // already set. `ok` is captured by value because the parameter is gone by the time a request
  // comes in.
  const auto answer = [&](std::string ok) {
    return [&refusing, ok](const RecordedRequest&) {
      return refusing ? Answer::json(409, R"({"errors":[{"code":"conflict"}]})") : Answer::json(200, ok);
    };
  };
  server.route("PUT", "/cards/" + card.id, answer(support::json::write(server_card(card, card.updated_at, T0))));
  server.route("PUT", "/reviews/sessions/" + session.id,
               answer(support::json::write(testing::copy_of(session, T0 + std::chrono::hours(1)))));
  server.route("POST", "/reviews", answer(R"({"sessions":[]})"));
  // Runs the three workers once on the manual clock and returns how many requests that took: with
  // one row of each kind, three if all are tried and none if all are held.
  const auto push = [&] {
    server.clear_requests();
    must(push_worker::run(pass("token-1", &clock)));
    must(review_push_worker::run(pass("token-1", &clock)));
    must(session_push_worker::run(pass("token-1", &clock)));
    return server.requests().size();
  };
  // Taking the list empties it, so each call counts only what was refused since the last one.
  const auto reported = [&] { return must(sync::holds::take_unreported(pool)).size(); };
  // Holds are stored at the pass's time, not the machine's.
  const auto now = clock.now();
  const std::string program(meklo::build_settings::VERSION);

  EXPECT_EQ(push(), 3u);
  EXPECT_EQ(reported(), 3u);
  // The clock itself stands still in this test; time passes only in the argument given here. At 23
  // hours the holds are an hour short of a day, so nothing is released.
  must(sync::holds::release_due(pool, now + std::chrono::hours(23), program));
  EXPECT_EQ(push(), 0u) << "held for a day";

  must(sync::holds::release_due(pool, now + std::chrono::hours(25), program));
  EXPECT_EQ(push(), 3u) << "a day later each is tried again";
  // The second refusal is a new event: the rows are held afresh and reported again, once.
  EXPECT_EQ(reported(), 3u) << "and reported once more";
  EXPECT_EQ(reported(), 0u);

  refusing = false;
  // The time is that of the refusal itself, so age cannot release the rows. The program's name
  // differs from the one the holds were stored with, and that alone is enough.
  must(sync::holds::release_due(pool, now, "0.0.0-older"));
  EXPECT_EQ(push(), 3u) << "another program tries again";
  EXPECT_TRUE(synced_at("cards", card.id).has_value());
  EXPECT_TRUE(synced_at("reviews", review.id).has_value());
  EXPECT_FALSE(must(replicator::has_unpushed_rows(pool, USER)));
  // A row that gets through takes its hold with it.
  EXPECT_EQ(count("SELECT count(*) FROM sync_holds"), 0);
}

// A server that refuses every review costs a batch about twice log2 of its
// size in requests, not two per review; what the split did not reach is
// neither sent nor held, and goes once the server takes it.
TEST_F(SyncWorkers, ASplitOfARefusedBatchIsBounded) {
  sign_in();
  // A power of two keeps the arithmetic plain: 16 reviews can be halved four times before one is
  // left.
  constexpr size_t REVIEWS = 16;
  {
    auto conn = must(pool.get());
    for (size_t i = 0; i < REVIEWS; ++i) {
      models::review::Review r = models::review::new_review(clock);
      r.user_id = std::string(USER);
      r.rating = 3;
      must(models::review::insert_review(*conn, r));
    }
  }
  bool refusing = true;
  server.route("POST", "/reviews", [&](const RecordedRequest&) {
    return refusing ? Answer::json(409, R"({"errors":[{"code":"conflict"}]})") : Answer::json(200, R"({"sessions":[]})");
  });
  must(review_push_worker::run(pass("token-1")));
  // The bound is 11 requests. Splitting down to each single review would take 31, one for each
  // node of a binary tree over 16 leaves.
  EXPECT_LE(server.requests().size(), 2u * 5 + 1);
  const auto held = count("SELECT count(*) FROM sync_holds WHERE held = 1");
  // At least one review was tried alone and refused, so the split did reach single reviews. Fewer
  // than 16 are held, so those it did not reach were not blamed for the refusal.
  EXPECT_GE(held, 1);
  EXPECT_LT(held, static_cast<int64_t>(REVIEWS));
  EXPECT_EQ(count("SELECT count(*) FROM reviews WHERE synced_at IS NULL"), static_cast<int64_t>(REVIEWS));

  refusing = false;
  server.clear_requests();
  must(review_push_worker::run(pass("token-1")));
  // What is not held goes out in a single batch again, since the earlier split leaves no mark on
  // those rows.
  EXPECT_EQ(server.requests().size(), 1u);
  // The held reviews stay behind even though the server would now take them.
  EXPECT_EQ(count("SELECT count(*) FROM reviews WHERE synced_at IS NULL"), held);
}

// A pushed review is marked synced at the pass's time, not the machine's.
TEST_F(SyncWorkers, AReviewPushMarksItsRowsAtThePassTime) {
  sign_in();
  models::review::Review review = models::review::new_review(clock);
  review.user_id = std::string(USER);
  review.rating = 3;
  {
    auto conn = must(pool.get());
    must(models::review::insert_review(*conn, review));
  }
  server.route("POST", "/reviews", [](const RecordedRequest&) { return Answer::json(200, R"({"sessions":[]})"); });
  // Seven minutes on, the pass's time differs from the time the review was made as well as from
  // the machine's, so the check below can tell the three apart.
  clock.advance(std::chrono::minutes(7));
  must(review_push_worker::run(pass("token-1", &clock)));
  EXPECT_EQ(synced_at("reviews", review.id), models::store_text(clock.now()));
}

TEST_F(SyncWorkers, ReviewPushBatchesClampsAndLeavesUnknownModesOut) {
  sign_in();
  {
    auto conn = must(pool.get());
    // Two full batches of 500 and one review over.
    for (int i = 0; i < 1'001; ++i) {
      models::review::Review r = models::review::new_review(clock);
      r.user_id = std::string(USER);
      // The first three ratings lie outside the range the server is sent, and the modes are a mix
      // of known and unknown ones. All of them are still sent: an odd value must not keep a review
      // from being pushed.
      r.rating = i == 0 ? 0 : i == 1 ? -3 : i == 2 ? 9 : 3;
      r.mode = i == 0 ? "flip" : i == 1 ? "Type" : i == 2 ? "type" : "flip ";
      must(models::review::insert_review(*conn, r));
    }
    models::review::Review guest = models::review::new_review(clock);
    must(models::review::insert_review(*conn, guest));
  }
  server.route("POST", "/reviews", [](const RecordedRequest&) { return Answer::json(200, R"({"sessions":[]})"); });

  must(review_push_worker::run(pass("token-1")));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& r : requests) sizes.push_back(nlohmann::json::parse(r.body)["reviews"].size());
  // The batches arrive in order, and the last one carries the remainder.
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 1}));
  EXPECT_EQ(count("SELECT count(*) FROM reviews WHERE synced_at IS NULL"), 1);  // the guest's

  models::review::Review r;
  // Ids that do not parse are set once for all the cases; what becomes of them does not depend on
  // rating or mode.
  r.id = "not a uuid";
  r.card_id = "x";
  r.session_id = "nor this";
  struct Case {
    int64_t rating;
    std::optional<std::string> mode;
    uint32_t sent;
    std::optional<wire::ReviewParamsReviewsItemMode> sent_mode;
  };
  // Ratings are clamped to 1 through 4: 0 and -3 become 1, 9 becomes 4, and 2 stays. A mode has to
  // match exactly: "Type" with a capital and "flip " with a trailing space are left out rather
  // than corrected.
  const Case cases[] = {{0, "flip", 1, wire::ReviewParamsReviewsItemMode::Flip},
                        {-3, "Type", 1, std::nullopt},
                        {9, "type", 4, wire::ReviewParamsReviewsItemMode::Type},
                        {2, "flip ", 2, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rating);
    r.rating = static_cast<int32_t>(c.rating);
    r.mode = c.mode;
    const auto item = review_push_worker::params_item(r);
    EXPECT_EQ(item.rating.get(), c.sent);
    EXPECT_EQ(item.mode, c.sent_mode);
    // An item must have an id, so an unreadable one becomes the zero UUID. The session is optional
    // and is left out instead.
    EXPECT_EQ(item.id, support::Uuid{});
    EXPECT_EQ(item.session_id, std::nullopt);
  }
  EXPECT_EQ(lines_of("kavren::flash::review_push_worker").front(),
            "DEBUG kavren::flash::review_push_worker 1001 reviews to push");
}

TEST_F(SyncWorkers, PulledReviewIsStoredSyncedAndNeverPushedBack) {
  sign_in();
  wire::Review review;
  review.id = must(support::Uuid::parse("33333333-3333-4333-8333-333333333333"));
  review.card_id = must(support::Uuid::parse("44444444-4444-4444-8444-444444444444"));
  // Outside 1 through 4 on purpose: clamping belongs to the push, and a pulled rating is stored as
  // it came.
  review.rating = 7;
  review.reviewed_at = at("2025-03-01T09:00:00Z");
  review.inserted_at = review.reviewed_at;
  review.updated_at = at("2025-03-01T09:00:01Z");
  // A review stored here is never replaced by its pulled copy.
  models::review::Review mine = models::review::new_review(clock);
  // Unsynced and different from the copy in rating and session, so an overwrite would show in any
  // of the three columns checked below.
  mine.id = "55555555-5555-4555-8555-555555555555";
  mine.rating = 2;
  mine.user_id = std::string(USER);
  mine.session_id = "kept";
  {
    auto conn = must(pool.get());
    must(models::review::insert_review(*conn, mine));
  }
  wire::Review copy = review;
  copy.id = must(support::Uuid::parse(mine.id));
  copy.updated_at = review.reviewed_at;
  server.script("GET", "/reviews/modifications",
                Answer::json(200, page_json<wire::ReviewsPage>(std::vector{review, copy}, std::nullopt)));

  // The cursor is the later of the two times, 09:00:01 against 09:00:00, although the copy that
  // set no new row comes last in the page.
  EXPECT_EQ(must(review_pull_worker::run(pass(), std::nullopt)), review.updated_at);
  EXPECT_EQ(count("SELECT count(*) FROM reviews WHERE id = '" + mine.id +
                  "' AND rating = 2 AND synced_at IS NULL AND session_id = 'kept'"),
            1);
  // A pulled review is stored with its synced_at filled in, and that is what keeps it out of the
  // next push.
  EXPECT_EQ(synced_at("reviews", review.id.to_string()), models::store_text(review.updated_at));
  EXPECT_EQ(count("SELECT count(*) FROM reviews WHERE rating = 7 AND mode IS NULL AND user_id = '" +
                  std::string(USER) + "'"),
            1);
  EXPECT_EQ(lines_of("kavren::flash::review_pull_worker").front(),
            "DEBUG kavren::flash::review_pull_worker 2 reviews pulled");
  {
    auto conn = must(pool.get());
    // This one is still unsynced and would rightly be pushed, so it has to go before the check
    // that nothing is sent.
    must(conn->execute("DELETE FROM reviews WHERE id = ?", mine.id));
  }
  server.clear_requests();
  must(review_push_worker::run(pass("token-1")));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SyncWorkers, SessionsGoOutInStartOrderAndOneFailureOnlyWarns) {
  sign_in();
  std::vector<models::review_session::ReviewSession> rows;
  // Stored out of order on purpose: 09:00, 08:00, 10:00. The requests have to come out as rows 1,
  // 0, 2.
  for (const char* start : {"2025-03-01T09:00:00Z", "2025-03-01T08:00:00Z", "2025-03-01T10:00:00Z"}) {
    rows.push_back(dirty_session(at(start)));
  }
  for (const auto& s : rows) {
    server.route("PUT", "/reviews/sessions/" + s.id, [s](const RecordedRequest&) {
      return Answer::json(200, support::json::write(testing::copy_of(s, at("2025-03-02T00:00:00Z"))));
    });
  }
  // The scripted failure is used before the route for the same path, so this session's one request
  // fails while its neighbours succeed.
  server.script("PUT", "/reviews/sessions/" + rows[0].id, Answer::json(500, "{}"));

  must(replicator::push_dirty_sessions(pool));

  const auto requests = server.requests();
  // The failed session is the second to go out. The third request shows that the run went on after
  // it, and the total shows that there was no second try.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/reviews/sessions/" + rows[1].id);
  EXPECT_EQ(requests[1].path, "/reviews/sessions/" + rows[0].id);
  EXPECT_EQ(requests[2].path, "/reviews/sessions/" + rows[2].id);
  EXPECT_FALSE(synced_at("review_sessions", rows[0].id).has_value());
  EXPECT_TRUE(synced_at("review_sessions", rows[1].id).has_value());
  int warnings = 0;
  for (const auto& l : lines_of("kavren::flash::session_push_worker")) {
    if (l.starts_with("WARN")) {
      ++warnings;
      EXPECT_TRUE(l.starts_with("WARN kavren::flash::session_push_worker push review session " + rows[0].id + ": "));
    }
  }
  EXPECT_EQ(warnings, 1);

  // The pull brings the server's copies back and moves the cursor.
  // A session not stored here is stored as the account's.
  auto elsewhere = rows[0];
  elsewhere.id = "77777777-7777-4777-8777-777777777777";
  server.script("GET", "/reviews/sessions/modifications",
                Answer::json(200, page_json<wire::ReviewSessionsPage>(
                                      std::vector{testing::copy_of(rows[0], at("2025-03-03T00:00:00Z")),
                                                  testing::copy_of(elsewhere, at("2025-03-02T00:00:00Z"))},
                                      std::nullopt)));
  // The larger of the two server times, which belongs to the first entry and not the last.
  EXPECT_EQ(must(session_pull_worker::run(pass(), std::nullopt)), at("2025-03-03T00:00:00Z"));
  EXPECT_EQ(count("SELECT count(*) FROM review_sessions WHERE id = '" + elsewhere.id + "' AND user_id = '" +
                  std::string(USER) + "'"),
            1);
}

// A server that keeps its own copy and never takes this device's larger
// active time or later state: the answer to a push still settles the row, or
// it would go out on every pass for ever. A change made while the push was
// under way keeps the row to be pushed.
TEST_F(SyncWorkers, ASessionPushAnsweredWithTheServersOwnCopySettlesTheRow) {
  sign_in();
  for (const bool changed_meanwhile : {false, true}) {
    SCOPED_TRACE(changed_meanwhile);
    auto local = dirty_session(at("2025-03-01T01:00:00Z"));
    // The device has counted 90 seconds and the server's copy below says 60, so the two disagree
    // for good unless the answer settles the row.
    local.active_ms = 90'000;
    local.updated_at = at("2025-03-01T01:29:55Z");
    {
      auto conn = must(pool.get());
      // The saved row is taken back, so that the server's copy below is built from what is really
      // stored.
      local = must(models::review_session::save_session(*conn, local));
    }
    auto kept = local;
    kept.active_ms = 60'000;
    kept.ended_at = at("2025-03-01T01:25:00Z");
    kept.ended_by = models::review_session::ReviewSessionEndedBy::Drained;
    // Five seconds after the local row's 01:29:55, so the server's state is the later one, while
    // its active time is the smaller one.
    kept.updated_at = at("2025-03-01T01:30:00Z");
    const auto answer = support::json::write(testing::copy_of(kept, at("2025-03-01T01:30:00Z")));
    bool first = true;
    server.route("PUT", "/reviews/sessions/" + local.id, [&](const RecordedRequest&) {
      // Only the first request meets a change. If each one did, the row could never settle and the
      // last check would fail.
      if (changed_meanwhile && first) {
        auto conn = must(pool.get());
        must(conn->execute("UPDATE review_sessions SET active_ms = 95000 WHERE id = ?", local.id));
      }
      first = false;
      return Answer::json(200, answer);
    });

    server.clear_requests();
    must(session_push_worker::run(pass("token-1")));
    EXPECT_EQ(server.requests().size(), 1u);
    auto conn = must(pool.get());
    const auto row = *must(models::review_session::find_session(*conn, local.id));
    // The larger active time wins whichever side it is on: 90,000 stays over the server's 60,000,
    // and so does the 95,000 written during the push.
    EXPECT_EQ(row.active_ms, changed_meanwhile ? 95'000 : 90'000);
    // The ending comes from the server, whose copy is the later one. The merge works field by
    // field and does not take one side whole.
    EXPECT_EQ(row.ended_by, models::review_session::ReviewSessionEndedBy::Drained);
    EXPECT_EQ(row.synced_at.has_value(), !changed_meanwhile);

    server.clear_requests();
    must(session_push_worker::run(pass("token-1")));
    // After a change during the push the row goes out once more, this time undisturbed. Otherwise
    // it is already settled and nothing is sent.
    EXPECT_EQ(server.requests().size(), changed_meanwhile ? 1u : 0u);
    server.clear_requests();
    must(session_push_worker::run(pass("token-1")));
    EXPECT_EQ(server.requests().size(), 0u) << "settled by the answer to its second push";
  }
}

TEST_F(SyncWorkers, NothingIsListedWithoutAnAccount) {
  // No one is signed in, so this card and the review below belong to no account.
  put_card(1);
  models::review::Review guest = models::review::new_review(clock);
  {
    auto conn = must(pool.get());
    must(models::review::insert_review(*conn, guest));
  }
  // A token no stored account holds lists nothing, guest rows least of all.
  EXPECT_TRUE(must(push_worker::list_cards_to_push(pool, "token-1")).empty());
  EXPECT_TRUE(must(review_push_worker::list_reviews_to_push(pool, "token-1")).empty());
  EXPECT_TRUE(must(session_push_worker::list_sessions_to_push(pool, "token-1")).empty());
  // The same must hold for the push started without a token: with no stored account it succeeds
  // and sends nothing.
  must(replicator::push_dirty_reviews(pool));
  EXPECT_TRUE(server.requests().empty());
}


// The server's side of one card, as a server that takes any write as the
// live card (a write that arrives after the deletion brings the card back).
// `before_write` runs once inside the first create or update, before the
// server takes it: a local change racing the request.
class ServerCard {
 public:
  // The handlers keep `this`, so the object must stay where it is and outlive the requests to its
  // routes. The card is copied into the write handler, which answers with the card as it was at
  // that moment.
  ServerCard(zintral_testing::FakeServer& server, const models::card::Card& card, bool stored) : live_(stored) {
    const auto write = [this, card](const RecordedRequest&) {
      std::function<void()> racing;
      {
        std::lock_guard lock(mutex_);
        // The hook is taken out under the lock, so it runs once even if several writes come in
        // together.
        racing = std::exchange(before_write, nullptr);
      }
      // Run without the lock: the hook may send a DELETE of its own, whose handler needs the same
      // mutex and would otherwise wait for ever.
      if (racing) racing();
      std::lock_guard lock(mutex_);
      // Set after the hook, so a write that was overtaken by a deletion brings the card back to
      // life. That is the state the push has to put right.
      live_ = true;
      return Answer::json(200, support::json::write(server_card(card, card.updated_at, card.updated_at)));
    };
    server.route("POST", "/cards", write);
    server.route("PUT", "/cards/" + card.id, write);
    server.route("DELETE", "/cards/" + card.id, [this](const RecordedRequest&) {
      std::lock_guard lock(mutex_);
      // Only the DELETE that finds the card live gets a 204; a repeated one is told 404, and both
      // end with the card gone.
      if (!std::exchange(live_, false)) return Answer::json(404, R"({"errors":[{"code":"not_found"}]})");
      return Answer::json(204, "");
    });
  }
  bool live() const {
    std::lock_guard lock(mutex_);
    return live_;
  }
  // To be set before the push starts, since the assignment in a test takes no lock.
  std::function<void()> before_write;

 private:
  // Guards `live_` and the taking of the hook, as handlers and the test look at them from
  // different threads. It is mutable so that live() can be const.
  mutable std::mutex mutex_;
  bool live_;
};

TEST_F(SyncWorkers, ADeletionRacingACreateOrAnUpdateIsNotUndone) {
  struct Case {
    const char* name;
    bool on_server;  // the card was created there before
  };
  const Case cases[] = {{"create", false}, {"update", true}};
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    const auto card = dirty_card(1);
    ServerCard remote(server, card, c.on_server);
    // The user deletes the card while the write is on its way; that
    // deletion's DELETE gets to the server first and the row goes.
    remote.before_write = [&] {
      auto conn = must(pool.get());
      must(conn->execute("UPDATE cards SET deleted_at = ?, synced_at = NULL WHERE id = ?",
                         models::store_text(T0), card.id));
      // Sent directly and not through a worker, so that it is sure to reach the server while the
      // write is still waiting inside its handler.
      must(zintral::delete_card({"token-1"}, card.id));
      // With the row gone, the push under way finds nothing to mark when its answer comes. It has
      // to read that as a deletion made meanwhile.
      must(hard_delete_card(pool, card.id));
    };
    must(push_worker::run(pass("token-1")));
    // The requests run PUT, DELETE from the hook, then DELETE from the push. The first deletion is
    // undone by the late write, so only the second leaves the card dead.
    EXPECT_FALSE(remote.live());
    EXPECT_EQ(count("SELECT count(*) FROM cards WHERE id = '" + card.id + "'"), 0);
    EXPECT_EQ(server.requests().back().method, "DELETE");
  }
}

TEST_F(SyncWorkers, ACoalescedCardPushListsTheRowsOnlyOnceThePassesPushHasSettledThem) {
  sign_in();
  const auto card = dirty_card(1);
  ServerCard remote(server, card, true);
  // Counts the requests that have arrived, including one whose handler has not answered yet.
  const auto puts = [&] {
    return std::ranges::count_if(server.requests(), [&](const RecordedRequest& r) {
      return r.method == "PUT" && r.path == "/cards/" + card.id;
    });
  };
  // The pass's push is held at its first write while a local change starts
  // the coalesced push. Listed before the write settles, the card would go
  // out twice; its second PUT would come at once.
  remote.before_write = [&] {
    start_dirty_cards_push(pool, Detached{*runtime, pool.health().card_pushes()});
    // Waits up to 200 milliseconds for a second PUT that should not come. A correct run uses the
    // whole wait and then answers the first.
    for (int i = 0; i < 200 && puts() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  must(push_worker::run(pass("token-1")));
  // The coalesced push gets its turn after the pass's push has marked the card, lists the rows
  // then, and finds nothing to send.
  runtime->wait_idle();
  EXPECT_EQ(puts(), 1);
  EXPECT_TRUE(synced_at("cards", card.id).has_value());
}

// A change of many cards goes out a few requests at a time: each batch is
// under way at once (a push one request at a time would keep one in
// flight and wait out every hold below), and nothing is lost.
TEST_F(SyncWorkers, ACardPushHasABatchOfRequestsUnderWayAtOnce) {
  sign_in();
  std::vector<models::card::Card> cards;
  for (int i = 0; i < 8; ++i) cards.push_back(dirty_card(1 + i % 3));
  std::mutex mutex;
  std::condition_variable arrived_cv;
  // All three are guarded by `mutex`. `most` keeps the highest number of requests that were inside
  // the handler together.
  size_t arrived = 0, under_way = 0, most = 0;
  for (const auto& card : cards) {
    server.route("PUT", "/cards/" + card.id, [&, card](const RecordedRequest&) {
      std::unique_lock lock(mutex);
      // Arrivals are numbered from one: requests 1 to 4 wait until four are there, requests 5 to 8
      // until eight are. The wait gives up the lock, so the others can get in.
      const size_t mine = ++arrived;
      most = std::max(most, ++under_way);
      arrived_cv.notify_all();
      // Answered once its batch of four is all there; the bound is a
      // safeguard for a push that never sends four at once.
      arrived_cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return arrived >= (mine + 3) / 4 * 4; });
      --under_way;
      return Answer::json(200, support::json::write(server_card(card, card.updated_at, card.updated_at)));
    });
  }
  must(push_worker::run(pass("token-1")));
  // Exactly four: fewer would mean that requests wait for each other, more that the next batch did
  // not wait for this one.
  EXPECT_EQ(most, 4u);
  for (const auto& c : cards) EXPECT_TRUE(synced_at("cards", c.id).has_value()) << c.id;
}

// Two pushes of the same dirty cards side by side (the pass's and the one
// after a change) take turns a batch at a time; each card goes out once.
TEST_F(SyncWorkers, TwoCardPushesSideBySideSendEachCardOnce) {
  sign_in();
  std::vector<models::card::Card> cards;
  // Twelve cards make three batches, so the two pushes have several chances to meet between
  // batches.
  for (int i = 0; i < 12; ++i) cards.push_back(dirty_card(1 + i % 3));
  std::mutex mutex;
  std::map<std::string, int> puts;
  for (const auto& card : cards) {
    server.route("PUT", "/cards/" + card.id, [&, card](const RecordedRequest&) {
      {
        std::lock_guard lock(mutex);
        ++puts[card.id];
      }
      return Answer::json(200, support::json::write(server_card(card, card.updated_at, card.updated_at)));
    });
  }
  // Both pushes may list all twelve cards before either has sent one. Each must then leave out
  // what the other has settled by the time its own turn comes.
  std::thread beside([&] { must(push_worker::run(pass("token-1"))); });
  must(push_worker::run(pass("token-1")));
  beside.join();
  // Both pushes are over after the join, so the map can be read without the lock.
  for (const auto& c : cards) {
    EXPECT_EQ(puts[c.id], 1) << c.id;
    EXPECT_TRUE(synced_at("cards", c.id).has_value()) << c.id;
  }
}

// A change of many cards is on its way, its first batch held at the server.
// `answered` frees that batch; each PUT notes "bulk", or "graded" for
// `graded`, in the order they arrive.
class HeldBulkPush {
 public:
  // The handlers keep `this`, so the object has to outlive the push. The first four PUTs wait for
  // answer(); the later ones are answered at once.
  HeldBulkPush(zintral_testing::FakeServer& server, const std::vector<models::card::Card>& cards,
               const std::string& graded) {
    for (const auto& card : cards) {
      server.route("PUT", "/cards/" + card.id, [this, card, graded](const RecordedRequest&) {
        std::unique_lock lock(mutex_);
        // Noted on arrival and before any waiting, so the order is that of the requests and not of
        // the answers.
        order_.push_back(card.id == graded ? "graded" : "bulk");
        if (held_ < 4) {
          // `held_` only grows: it counts the requests that were held, and stays at four after
          // they are freed.
          ++held_;
          changed_.notify_all();
          // The bound is a safeguard for a push that waits for the rest.
          changed_.wait_for(lock, std::chrono::seconds(10), [&] { return free_; });
        }
        return Answer::json(200, support::json::write(server_card(card, card.updated_at, card.updated_at)));
      });
    }
    server.route("POST", "/reviews", [this](const RecordedRequest&) {
      note("reviews");
      return Answer::json(200, R"({"sessions":[]})");
    });
  }
  // Returns when the four PUTs are inside their handlers, or after ten seconds. It does not report
  // a time-out; the checks on the order would then fail.
  void wait_for_first_batch() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ == 4; });
  }
  // The flag is set under the lock, so a handler between its test and its wait cannot miss it. The
  // notice goes out after the lock is free, so the woken handlers can take it.
  void answer() {
    {
      std::lock_guard lock(mutex_);
      free_ = true;
    }
    changed_.notify_all();
  }
  bool answered() const {
    std::lock_guard lock(mutex_);
    return free_;
  }
  // Open to the tests as well, so that they can put an event of their own between the requests.
  void note(std::string what) {
    std::lock_guard lock(mutex_);
    order_.push_back(std::move(what));
  }
  std::vector<std::string> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  size_t held_ = 0;
  bool free_ = false;
  std::vector<std::string> order_;
};

// A grade while a change of many cards goes out: its card and its review
// wait for the one batch under way, not for the rest of the change.
TEST_F(SyncWorkers, AGradesPushWaitsForOneBatchOfABulkPushOnly) {
  sign_in();
  std::vector<models::card::Card> cards;
  for (int i = 0; i < 16; ++i) cards.push_back(dirty_card(1 + i % 3));
  // The last of 16 cards, so in a plain run of four batches it would go out with the fourth. An
  // early arrival is then due to the grade.
  const auto graded = cards.back();
  HeldBulkPush host(server, cards, graded.id);
  std::thread bulk([&] { must(replicator::push_dirty_cards(pool, pool.health().card_pushes(), client.clock())); });
  // The grade must come while the batch is under way; started sooner, its push might take the
  // first turn and there would be nothing to wait for.
  host.wait_for_first_batch();
  KavrenCard ref;
  ref.id = graded.id;
  // The grade returns once it is stored here. Its pushes run on the runtime, which is why the test
  // can go on while the server holds the first batch.
  must(srs::grade_card_at(pool, Detached{*runtime, pool.health().card_pushes()}, replicator::grade_pushes(), ref, true,
                          {}, T0 + std::chrono::hours(1)));
  // Its card push has its turn after the batch under way.
  while (pool.health().card_pushes().waiting() == 0) std::this_thread::yield();
  host.answer();
  runtime->wait_idle();
  bulk.join();

  const auto order = host.order();
  const auto graded_at = std::ranges::find(order, "graded");
  const auto reviews_at = std::ranges::find(order, "reviews");
  ASSERT_NE(graded_at, order.end());
  ASSERT_NE(reviews_at, order.end());
  // Just the four held requests come before the graded card; its push gets the turn between the
  // first batch and the second.
  EXPECT_EQ(std::count(order.begin(), graded_at, "bulk"), 4) << fmt::format("{}", fmt::join(order, " "));
  // The review follows its card, which the server has to know first.
  EXPECT_GT(reviews_at, graded_at);
  // The other 15 cards account for 15 PUTs, so none was dropped and none sent twice when the bulk
  // push gave up its turn.
  EXPECT_EQ(std::ranges::count(order, "bulk") + 1, static_cast<long>(cards.size()));
  EXPECT_EQ(count("SELECT count(*) FROM reviews WHERE synced_at IS NULL"), 0);
  for (const auto& c : cards) EXPECT_TRUE(synced_at("cards", c.id).has_value()) << c.id;
}

// The pass meets a change of many cards on its way: it leaves those cards
// to that push and goes on (to its pull) while the first batch is still
// under way.
// A push under way (the one after a change) has claimed a new card the
// server does not have yet, and the card has a review: the pass sends the
// card before the review instead of leaving it to that push.
TEST_F(SyncWorkers, ThePassSendsAClaimedCardBeforeItsReview) {
  sign_in();
  const auto card = dirty_card(1);
  models::review::Review review = models::review::new_review(clock);
  review.user_id = std::string(USER);
  review.card_id = card.id;
  review.rating = 3;
  {
    auto conn = must(pool.get());
    must(models::review::insert_review(*conn, review));
  }
  // Claiming the card by hand gives the state of a push under way without needing a second thread.
  // The claim stays in place for the whole pass.
  const std::vector<std::string> ids{card.id};
  const auto claimed = pool.health().card_pushes().claim(ids);
  ASSERT_EQ(claimed.size(), 1u);
  const auto empty_cards = page_json<wire::CardsPage>(std::vector<wire::Card>{}, std::nullopt);
  server.route("GET", "/cards/modifications", [&](const RecordedRequest&) { return Answer::json(200, empty_cards); });
  server.route("POST", "/reviews", [](const RecordedRequest&) { return Answer::json(200, R"({"sessions":[]})"); });
  server.route("PUT", "/cards/" + card.id, [&](const RecordedRequest&) {
    return Answer::json(200, support::json::write(server_card(card, card.updated_at, T0)));
  });
  const auto account = stored();
  zintral::HostBreaker breaker(clock);
  uint64_t seen = pool.health().damage_met();
  const sync::PassContext pass{pool, account, breaker, clock, pool.health().card_pushes(), seen};
  (void)replicator::sync_kinds(pass, nullptr, [](sync::Subsystem, const support::Error&) {}, [] { return false; });
  pool.health().card_pushes().release(claimed);
  std::vector<std::string> order;
  for (const auto& r : server.requests()) {
    // The pass also makes its pull requests; only the card's and the review's count for the order.
    if (r.path == "/cards/" + card.id || r.path == "/reviews") order.push_back(r.method + " " + r.path);
  }
  // The claim alone would have made the pass leave the card out. The waiting review overrides
  // that, as the server would otherwise be sent a review of a card it has not seen.
  EXPECT_EQ(order, (std::vector<std::string>{"PUT /cards/" + card.id, "POST /reviews"}));
}

TEST_F(SyncWorkers, ThePassLeavesToAPushUnderWayTheCardsItSends) {
  sign_in();
  std::vector<models::card::Card> cards;
  for (int i = 0; i < 12; ++i) cards.push_back(dirty_card(1 + i % 3));
  HeldBulkPush host(server, cards, "");
  std::thread bulk([&] { must(replicator::push_dirty_cards(pool, pool.health().card_pushes(), client.clock())); });
  host.wait_for_first_batch();
  // All twelve cards are claimed by the push on the other thread, not only the four under way, so
  // this run has nothing to send.
  must(push_worker::run(pass("token-1"), push_worker::Cards::Unclaimed));
  // The run came back while the first batch was still held: it did not wait for a turn in the
  // queue.
  EXPECT_FALSE(host.answered());
  host.note("pass done");
  host.answer();
  bulk.join();
  const auto order = host.order();
  // Index four: the four held PUTs come before the note. Had the pass sent a card, its request
  // would be there as well.
  EXPECT_EQ(std::ranges::find(order, "pass done") - order.begin(), 4);
  EXPECT_EQ(std::ranges::count(order, "bulk"), static_cast<long>(cards.size()));
  for (const auto& c : cards) EXPECT_TRUE(synced_at("cards", c.id).has_value()) << c.id;
}

// The update's answer comes after the card was deleted here and a push
// beside this one settled that deletion; the DELETE this push then sends is
// refused. The row is gone: nothing may be held for it.
TEST_F(SyncWorkers, ARefusedDeletionOfACardAlreadyRemovedHoldsNothing) {
  sign_in();
  const auto card = dirty_card(1);
  server.route("PUT", "/cards/" + card.id, [&](const RecordedRequest&) {
    // The row disappears while the update is on its way, as if another push had finished the
    // deletion.
    must(hard_delete_card(pool, card.id));
    return Answer::json(200, support::json::write(server_card(card, card.updated_at, card.updated_at)));
  });
  // A 422 normally puts a hold on the row it was for, so this answer is the one that could leave a
  // record without a row.
  server.route("DELETE", "/cards/" + card.id,
               [](const RecordedRequest&) { return Answer::json(422, R"({"errors":{"detail":"refused"}})"); });
  must(push_worker::run(pass("token-1")));
  // A missing row is read as a deletion, so the push sends a DELETE after its update was taken.
  EXPECT_EQ(server.requests().back().method, "DELETE");
  EXPECT_EQ(count("SELECT count(*) FROM sync_holds"), 0);
}

TEST_F(SyncWorkers, ACardDeletedBeforeItsPushGoesOutAsTheDeletion) {
  sign_in();
  // Unlike detached(), which other tests use for plain local changes, this handle shares the
  // pool's push queue, so the changes below start real requests.
  const Detached real{*runtime, pool.health().card_pushes()};
  struct Case {
    const char* name;
    std::function<void(const models::card::Card&)> change;
  };
  const Case cases[] = {
      {"an edit", [&](const models::card::Card& card) { must(update_card(pool, real, {card.id, "late note"}, clock)); }},
      {"a grade",
       [&](const models::card::Card& card) {
         KavrenCard ref;
         ref.id = card.id;
         // No session or review pushes are given here, in contrast to the next test, so the card's
         // own request is the only one to expect.
         must(srs::grade_card_at(pool, real, {}, ref, true, {}, T0 + std::chrono::hours(1)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    const auto card = dirty_card(1, true);  // its deletion could not be sent yet
    ServerCard remote(server, card, true);
    // The change is accepted even though the row is marked as deleted, and it starts the push for
    // the card.
    c.change(card);
    runtime->wait_idle();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // An update would bring the card back on this server. The deletion outranks the later edit or
    // grade and leaves as a DELETE.
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_FALSE(remote.live());
    EXPECT_EQ(count("SELECT count(*) FROM cards WHERE id = '" + card.id + "'"), 0);
  }
}

// A review names both its session and its card, so those two have to reach the server before it.
TEST_F(SyncWorkers, AGradeSendsTheSessionsTheCardAndTheReviewsInThatOrder) {
  sign_in();
  const auto session = dirty_session(T0);
  const auto card = dirty_card(1);
  server.route("PUT", "/reviews/sessions/" + session.id, [&](const RecordedRequest&) {
    return Answer::json(200, support::json::write(testing::copy_of(session, T0)));
  });
  ServerCard remote(server, card, true);
  server.route("POST", "/reviews", [](const RecordedRequest&) { return Answer::json(200, R"({"sessions":[]})"); });

  KavrenCard ref;
  ref.id = card.id;
  // The review to be sent is made by this call. Only the session and the card were in the store
  // before.
  must(srs::grade_card_at(pool, Detached{*runtime, pool.health().card_pushes()}, replicator::grade_pushes(), ref, true,
                          {}, T0));
  runtime->wait_idle();

  std::vector<std::string> sent;
  for (const auto& r : server.requests()) sent.push_back(r.method + " " + r.path);
  // The whole list is compared, so a request sent twice or out of turn fails the test too.
  EXPECT_EQ(sent, (std::vector<std::string>{"PUT /reviews/sessions/" + session.id, "PUT /cards/" + card.id,
                                            "POST /reviews"}));
  EXPECT_EQ(count("SELECT count(*) FROM reviews WHERE synced_at IS NULL"), 0);
  EXPECT_TRUE(synced_at("cards", card.id).has_value());
}

TEST_F(SyncWorkers, PushWorkersSendNothingForATokenWhoseAccountIsGone) {
  sign_in();
  dirty_card(1);
  models::review::Review review = models::review::new_review(clock);
  review.user_id = std::string(USER);
  // With this there is one unsynced row of each kind, so each of the three workers has something
  // it could wrongly send.
  dirty_session(T0);
  {
    auto conn = must(pool.get());
    must(models::review::insert_review(*conn, review));
  }
  // The pass read the account, then the user signed out and another signed in.
  must(push_worker::run(pass("token-of-the-old-account")));
  must(review_push_worker::run(pass("token-of-the-old-account")));
  must(session_push_worker::run(pass("token-of-the-old-account")));
  EXPECT_TRUE(server.requests().empty());
  // The rows are still listed for the token that is really stored: a stale pass leaves them
  // untouched for the account's own next pass.
  EXPECT_EQ(must(push_worker::list_cards_to_push(pool, "token-1")).size(), 1u);
  EXPECT_EQ(must(review_push_worker::list_reviews_to_push(pool, "token-1")).size(), 1u);
  EXPECT_EQ(must(session_push_worker::list_sessions_to_push(pool, "token-1")).size(), 1u);
}

TEST_F(SyncWorkers, CardPullDecidesByUpdatedAtAndSaysWhatItDid) {
  sign_in();
  const auto equal = dirty_card(1);
  const auto newer_here = dirty_card(2);
  const auto older_here = dirty_card(3);
  const auto deleted_there = dirty_card(1);
  // Not const, unlike the others, but used the same way: its row is marked as pushed below while
  // this copy keeps the first state.
  auto clean_newer_here = dirty_card(2);
  {
    // Pushed already, by a device whose clock runs ahead.
    auto conn = must(pool.get());
    // Clean rows and dirty rows are treated differently when the server's copy is older, and this
    // is the one clean row in the test.
    must(conn->execute("UPDATE cards SET synced_at = updated_at WHERE id = ?", clean_newer_here.id));
  }
  // This id and the next are not in the store. One comes as a deletion and the other as a live
  // card, to cover both ways of meeting an unknown card.
  models::card::Card unknown = equal;
  unknown.id = "55555555-5555-4555-8555-555555555555";
  models::card::Card fresh = equal;
  fresh.id = "66666666-6666-4666-8666-666666666666";
  auto gone_there = server_card(deleted_there, T0 + std::chrono::hours(1), T0);
  gone_there.deleted_at = T0 + std::chrono::hours(1);
  auto never_here = server_card(unknown, T0, T0);
  never_here.deleted_at = T0;
  server.script("GET", "/cards/modifications",
                Answer::json(200, page_json<wire::CardsPage>(
                                      std::vector{server_card(equal, T0, T0),
                                                  server_card(newer_here, T0 - std::chrono::microseconds(1), T0),
                                                  server_card(older_here, T0 + std::chrono::hours(1), T0),
                                                  server_card(clean_newer_here, T0 - std::chrono::minutes(10), T0),
                                                  gone_there,
                                                  never_here, server_card(fresh, T0, T0)},
                                      std::nullopt)));

  must(pull_worker::run(pass(), std::nullopt));

  const std::string p = "DEBUG kavren::flash::pull_worker ";
  // The list has to match exactly, one line for each entry in the order of the page, after the
  // line with the total.
  EXPECT_EQ(lines_of("kavren::flash::pull_worker"),
            (std::vector<std::string>{
                p + "7 cards pulled",
                p + equal.id + " already in sync",
                p + newer_here.id + " has newer local changes, keeping local copy to push",
                p + "updating " + older_here.id,
                p + "updating " + clean_newer_here.id,
                p + "deleting " + deleted_there.id,
                p + unknown.id + " deleted on server, nothing to do locally",
                p + "creating " + fresh.id,
            }));
  // The whole row is compared, so a single field taken over from the server would show.
  EXPECT_EQ(row(newer_here.id), newer_here);
  EXPECT_EQ(row(older_here.id).synced_at, T0 + std::chrono::hours(1));
  EXPECT_EQ(row(clean_newer_here.id).updated_at, T0 - std::chrono::minutes(10));
  EXPECT_EQ(count("SELECT count(*) FROM cards WHERE id = '" + deleted_there.id + "'"), 0);
  // The copy from server_card names no owner; a created row is given the account of the pass.
  EXPECT_EQ(row(fresh.id).user_id, std::string(USER));
}

TEST_F(SyncWorkers, PushFailuresOfSingleRowsAreLoggedAndTheRunGoesOn) {
  sign_in();
  // The three cards fail in different places: this one at the server, the second when its local
  // row is to be removed, the third when it is to be marked.
  const auto refused = dirty_card(1, true);
  const auto kept = dirty_card(2, true);
  const auto unmarked = dirty_card(3);
  server.script("DELETE", "/cards/" + refused.id, Answer::json(500, "{}"));
  server.script("DELETE", "/cards/" + kept.id, Answer::json(204, ""));
  server.route("PUT", "/cards/" + unmarked.id, [&](const RecordedRequest&) {
    return Answer::json(200, support::json::write(server_card(unmarked, unmarked.updated_at, T0)));
  });
  {
    auto conn = must(pool.get());
    // The second trigger fires only when synced_at is written. In both cases the server has
    // already agreed and just the local step after it fails.
    must(conn->execute_batch(
        "CREATE TRIGGER kept BEFORE DELETE ON cards BEGIN SELECT RAISE(ABORT, 'kept'); END;"
        "CREATE TRIGGER unmarked BEFORE UPDATE OF synced_at ON cards BEGIN SELECT RAISE(ABORT, 'unmarked'); END;"));
  }
  must(push_worker::run(pass("token-1")));

  std::vector<std::string> failures;
  for (const auto& l : lines_of("kavren::flash::push_worker")) {
    // Keeps the line up to its first colon followed by a space, and drops the error text after it.
    // The double colons in the logger's name are not followed by a space and do not end the
    // search.
    if (!l.starts_with("DEBUG")) failures.push_back(l.substr(0, l.find(": ") + 1));
  }
  std::sort(failures.begin(), failures.end());
  EXPECT_EQ(failures, (std::vector<std::string>{"ERROR kavren::flash::push_worker hard delete failed:",
                                                "ERROR kavren::flash::push_worker update synced at failed:",
                                                "WARN kavren::flash::push_worker push delete:"}));
  // Whatever went wrong, none of the three is marked as synced, so a later run takes them up
  // again.
  for (const auto& id : {refused.id, kept.id, unmarked.id}) EXPECT_FALSE(synced_at("cards", id).has_value());

  // The review push: a refused batch, a batch that cannot be marked, holders that cannot be written.
  auto conn = must(pool.get());
  // One more than a batch holds, which makes two requests: the first is refused and the second is
  // taken but cannot be recorded here.
  for (int i = 0; i < 501; ++i) {
    models::review::Review r = models::review::new_review(clock);
    r.user_id = std::string(USER);
    must(models::review::insert_review(*conn, r));
  }
  const auto session = dirty_session(T0);
  must(conn->execute_batch(
      "CREATE TRIGGER unmarked_reviews BEFORE UPDATE ON reviews BEGIN SELECT RAISE(ABORT, 'no'); END;"
      "CREATE TRIGGER no_holder BEFORE UPDATE ON review_sessions BEGIN SELECT RAISE(ABORT, 'no'); END;"));
  server.script("POST", "/reviews", Answer::json(500, "{}"));
  server.script("POST", "/reviews",
                Answer::json(200, fmt::format(R"({{"sessions":[{{"id":"{}","holder":"tab-1"}}]}})", session.id)));
  must(review_push_worker::run(pass("token-1")));
  failures.clear();
  for (const auto& l : lines_of("kavren::flash::review_push_worker")) {
    if (!l.starts_with("DEBUG")) failures.push_back(l.substr(0, l.find(": ") + 1));
  }
  // Not sorted this time: review batches go one after the other, and within the second one the
  // marking comes before the holders.
  EXPECT_EQ(failures, (std::vector<std::string>{"WARN kavren::flash::review_push_worker push reviews:",
                                                "ERROR kavren::flash::review_push_worker mark reviews synced failed:",
                                                "ERROR kavren::flash::review_push_worker review session holders failed:"}));
}

// Within one pass a host that rate-limited or broke a push is asked nothing
// more in that phase: one line says how many rows wait for the next pass,
// which sends them all.
TEST_F(SyncWorkers, APushHeldBackByThePassEndsItsPhaseInOneLine) {
  sign_in();
  // One batch of four goes out at once; the two after it are held.
  std::vector<models::card::Card> cards;
  for (int i = 0; i < 6; ++i) cards.push_back(dirty_card(1 + i % 3));
  {
    auto conn = must(pool.get());
    // Two batches again. The first meets the broken connection and the single review of the second
    // is the one left waiting.
    for (int i = 0; i < 501; ++i) {
      models::review::Review r = models::review::new_review(clock);
      r.user_id = std::string(USER);
      must(models::review::insert_review(*conn, r));
    }
  }
  dirty_session(T0);
  dirty_session(T0 + std::chrono::seconds(1));
  Answer broken = Answer::json(200, R"({"sessions":[]})");
  broken.cut_after = 3;  // then the connection closes
  Answer session_broken = Answer::json(200, "{}");
  session_broken.cut_after = 1;
  {
    // This clock never moves, so the 60 seconds asked for are still whole when the log line is
    // written.
    support::ManualClock pass_clock(T0);
    server.set_default([](const RecordedRequest&) { return Answer::json(429, "{}").with_header("Retry-After", "60"); });
    must(push_worker::run(pass("token-1", &pass_clock)));
  }
  {
    // A new pass for the reviews: the wait asked for in the card push does not carry over, and the
    // POST does go out.
    support::ManualClock pass_clock(T0);
    server.set_default([&](const RecordedRequest&) { return broken; });
    must(review_push_worker::run(pass("token-1", &pass_clock)));
  }
  std::vector<std::string> held;
  for (const auto& l : logs->lines()) {
    if (l.find("left for the next pass") != std::string::npos) held.push_back(l);
  }
  // One line for each of the two pushes, however many rows are left.
  ASSERT_EQ(held.size(), 2u);
  // The rest of the first batch may still leave before the 429 is in.
  const auto card_puts = static_cast<size_t>(
      std::ranges::count_if(server.requests(), [](const RecordedRequest& r) { return r.method == "PUT"; }));
  EXPECT_GE(card_puts, 1u);
  // At most the first batch. The two cards after it must not go out once the 429 is known.
  EXPECT_LE(card_puts, 4u);
  // The number depends on how many PUTs got away: with four sent, the line says that 2 cards are
  // left, and with one sent it says 5.
  EXPECT_EQ(held[0], fmt::format("WARN kavren::flash::push_worker push update: {} cards left for the next pass: not "
                                 "sent: api.test asked for no requests for 60s; 60s are left",
                                 cards.size() - card_puts));
  EXPECT_TRUE(held[1].starts_with("WARN kavren::flash::review_push_worker push reviews: 1 review left for the next "
                                  "pass: not sent: api.test broke the connection earlier in this pass"))
      << held[1];
  // The second batch of reviews was not tried on the broken host.
  EXPECT_EQ(server.requests().size(), card_puts + 1u);  // and one POST
  for (const auto& c : cards) EXPECT_FALSE(synced_at("cards", c.id).has_value());

  // The session push in a pass of its own: the first answer is cut off.
  server.clear_requests();
  {
    support::ManualClock pass_clock(T0);
    server.set_default([&](const RecordedRequest&) { return session_broken; });
    must(session_push_worker::run(pass("token-1", &pass_clock)));
  }
  // Two sessions are waiting and one request is made; the second is counted in the log line
  // checked below.
  EXPECT_EQ(server.requests().size(), 1u);
  const auto lines = logs->lines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           return l.starts_with("WARN kavren::flash::session_push_worker push review session: 1 "
                                                "review session left for the next pass: ");
                         }),
            lines.end());

  // The next pass finds a healthy server and sends every card.
  server.clear_requests();
  server.set_default([](const RecordedRequest&) { return Answer::json(404, "{}"); });
  for (const auto& c : cards) {
    server.route("PUT", "/cards/" + c.id, [c](const RecordedRequest&) {
      return Answer::json(200, support::json::write(server_card(c, c.updated_at, T0)));
    });
  }
  {
    support::ManualClock pass_clock(T0);
    // The clock stands at T0 again, inside the 60 seconds, and still all the cards go out: what a
    // host asked for is remembered by the pass and ends with it.
    must(push_worker::run(pass("token-1", &pass_clock)));
  }
  EXPECT_EQ(server.requests().size(), cards.size());
  for (const auto& c : cards) EXPECT_TRUE(synced_at("cards", c.id).has_value());
}

TEST_F(SyncWorkers, SessionMergeFailuresAreLoggedByBothSessionWorkers) {
  sign_in();
  const auto session = dirty_session(T0);
  {
    auto conn = must(pool.get());
    // Merging into a stored session is an UPDATE and storing a new one is an INSERT. The push
    // below meets the first trigger and the pull the second.
    must(conn->execute_batch(
        "CREATE TRIGGER no_merge BEFORE UPDATE ON review_sessions BEGIN SELECT RAISE(ABORT, 'no'); END;"
        "CREATE TRIGGER no_insert BEFORE INSERT ON review_sessions BEGIN SELECT RAISE(ABORT, 'no'); END;"));
  }
  auto newer = testing::copy_of(session, at("2025-03-02T00:00:00Z"));
  newer.updated_at = at("2025-03-02T00:00:00Z");  // replaces the local row
  server.script("PUT", "/reviews/sessions/" + session.id, Answer::json(200, support::json::write(newer)));
  must(session_push_worker::run(pass("token-1")));
  // The order of the lines matters: the session is reported as pushed before its answer is merged,
  // since the server has taken it even if the merge then fails.
  EXPECT_EQ(lines_of("kavren::flash::session_push_worker").at(0),
            "DEBUG kavren::flash::session_push_worker 1 review sessions to push");
  EXPECT_EQ(lines_of("kavren::flash::session_push_worker").at(1),
            "DEBUG kavren::flash::session_push_worker pushed review session " + session.id);
  EXPECT_TRUE(lines_of("kavren::flash::session_push_worker")
                  .at(2)
                  .starts_with("ERROR kavren::flash::session_push_worker review session absorb failed: "));

  auto other = testing::copy_of(session, at("2025-03-03T00:00:00Z"));
  // An id the store does not have, so the pull has to insert the session and cannot end up merging
  // it.
  other.id = support::Uuid::v4();
  server.script("GET", "/reviews/sessions/modifications",
                Answer::json(200, page_json<wire::ReviewSessionsPage>(std::vector{other}, std::nullopt)));
  // A session that could not be merged is read again by the next pass.
  EXPECT_EQ(must(session_pull_worker::run(pass(), std::nullopt)), std::nullopt);
  const auto pulled = lines_of("kavren::flash::session_pull_worker");
  ASSERT_EQ(pulled.size(), 2u);
  EXPECT_EQ(pulled[0], "DEBUG kavren::flash::session_pull_worker 1 review sessions pulled");
  EXPECT_TRUE(pulled[1].starts_with("ERROR kavren::flash::session_pull_worker review session pull failed: "));
}

}  // namespace
}  // namespace kavren::flash
