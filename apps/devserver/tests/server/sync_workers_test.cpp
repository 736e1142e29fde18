// Two stores of one account replicating through the real server: what one
// store creates, edits, grades and deletes, with its detached pushes, is what
// the other, empty one pulls.
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "devserver_process.hpp"
#include "kavren/account.hpp"
#include "kavren/flash/cards.hpp"
#include "kavren/flash/replicator/dirty_pushes.hpp"
#include "kavren/flash/pull_worker.hpp"
#include "kavren/flash/push_worker.hpp"
#include "kavren/flash/review_pull_worker.hpp"
#include "kavren/flash/session_pull_worker.hpp"
#include "kavren/models/columns.hpp"
#include "kavren/models/review.hpp"
#include "kavren/models/review_session.hpp"
#include "kavren/srs/grade.hpp"
#include "kavren/srs/session/life_cycle.hpp"
#include "kavren/dict/store.hpp"
#include "kavren_testing/card_fixture.hpp"
#include "kavren_testing/store_fixture.hpp"
#include "kavren_testing/test_pass.hpp"
#include "support/runtime.hpp"
#include "support/uuid.hpp"
#include "support_testing/must.hpp"
#include "support_testing/temp_dir.hpp"
#include "zintral/endpoints.hpp"
#include "zintral_testing/client_fixture.hpp"

namespace {

using devserver_testing::DevserverProcess;
using support_testing::must;
using namespace std::chrono_literals;
namespace flash = kavren::flash;
namespace card = kavren::models::card;
namespace review = kavren::models::review;
namespace review_session = kavren::models::review_session;

// The manual clock starts here, and its first store's changes are stamped from it. The whole test
// spans under a minute, so the session's local date, written out as 2025-06-01, stays the clock's
// own day.
constexpr support::Instant T0 = support::Instant::from_unix(1'748'772'000);  // 2025-06-01 10:13:20

// A store with a runtime for its background pushes. The directory is declared before the pool
// because the pool is opened inside it, and so outlives it on destruction. The readers order by
// id, which lets two devices' rows be compared position by position.
struct Device {
  explicit Device(const std::string& name) : dir(name) {}
  kavren::testing::TempDir dir;
  kavren::OpenedStore pool = kavren::testing::open_store(dir, 2);
  std::shared_ptr<support::Runtime> runtime = must(support::Runtime::create());

  std::vector<card::Card> cards() {
    auto conn = must(pool.get());
    return must(conn->query_all<card::Card>(fmt::format("SELECT {} FROM cards ORDER BY id", card::CARD_COLUMNS)));
  }
  std::vector<review::Review> reviews() {
    auto conn = must(pool.get());
    auto rows = must(
        conn->query_all<review::Review>(fmt::format("SELECT {} FROM reviews ORDER BY id", review::REVIEW_COLUMNS)));
    // When each store learnt that the server has a review is its own.
    for (auto& r : rows) r.synced_at.reset();
    return rows;
  }
  std::vector<review_session::ReviewSession> sessions() {
    auto conn = must(pool.get());
    auto rows = must(conn->query_all<review_session::ReviewSession>(
        fmt::format("SELECT {} FROM review_sessions ORDER BY id", review_session::REVIEW_SESSION_COLUMNS)));
    // The server's copy moves on as reviews of the session arrive; which
    // copy a store merged last is its own.
    for (auto& r : rows) r.synced_at.reset();
    return rows;
  }
  // The sync pass's card, review and session pulls, from the start of each feed.
  void pull() {
    // The account is dereferenced unchecked, so the device must be signed in before it pulls.
    const kavren::testing::TestPass pass(pool, *must(kavren::account::get_account(pool)), support::system_clock());
    EXPECT_TRUE(must(flash::pull_worker::run(pass, std::nullopt)).has_value());
    must(flash::review_pull_worker::run(pass, std::nullopt));
    must(flash::session_pull_worker::run(pass, std::nullopt));
  }
};

// Both devices hold the same user id and token, so the server sees one account. Member order
// matters: the server needs the data directory and the client needs the server's port, and the
// devices, declared later, are destroyed before the server stops.
struct SyncThroughServer : ::testing::Test {
  void SetUp() override {
    token = devserver_testing::sign_in(server, "reader@meklo.test");
    user_id = must(zintral::get_account({token})).id.to_string();
    for (Device* d : {&first, &second}) {
      must(kavren::account::create_account(d->pool, {user_id, "reader@meklo.test", "reader", token}));
    }
  }
  // Drains background work while the stores and the server still exist; a push still running would
  // otherwise outlast what it uses.
  void TearDown() override {
    first.runtime->wait_idle();
    second.runtime->wait_idle();
  }

  support_testing::TempDir data{"devserver"};
  DevserverProcess server{data.path()};
  zintral_testing::ClientFixture client{server.port()};
  std::string token;
  std::string user_id;
  Device first{"first"};
  Device second{"second"};
  support::ManualClock clock{T0};
};

// The dictionary entry n, stored on the device that makes cards of it.
kavren::models::KavrenEntry entry(Device& device, int n) {
  // Only the id of the returned entry is filled in; the stored row holds the rest. The second
  // device never gets these entries, so its cards arrive without them.
  auto conn = must(device.pool.get());
  must(kavren::dict::create_entry_from_cendra_entry(*conn, kavren::testing::small_entry(n, fmt::format("語{}", n))));
  kavren::models::KavrenEntry e;
  e.id = kavren::testing::entry_uuid(n);
  return e;
}

TEST_F(SyncThroughServer, AnEmptyStorePullsWhatTheOtherPushedFieldForField) {
  const flash::Detached detached{*first.runtime, first.pool.health().card_pushes()};
  const auto sessions = flash::replicator::session_pushes(*first.runtime);
  // Pushes run in the background after each change returns, so the test blocks here before relying
  // on what the server holds.
  const auto wait = [&] { first.runtime->wait_idle(); };

  std::vector<std::string> ids;
  for (int n = 1; n <= 3; ++n) {
    card::OriginalContext context;
    // Only the second card has a context, so both filled and empty context fields make the trip.
    if (n == 2) context = {"https://example.com/page", "A page", "行くのが好き"};
    ids.push_back(must(flash::create_card_from_entry(first.pool, detached, entry(first, n), "jpn", context, clock)).id);
    // Distinct instants for each change: the cards are made at 0, 1 and 2 seconds after T0, the
    // note is written at 3 and the sentence at 4.
    clock.advance(1s);
  }
  wait();
  must(flash::update_card(first.pool, detached, {ids[0], "a note"}, clock));
  clock.advance(1s);
  must(flash::set_card_sentence(first.pool, detached, ids[1], "来るのが好き", clock));
  wait();

  kavren::srs::session::ReviewSessionStart start;
  start.id = support::Uuid::v4().to_string();
  start.started_at = clock.now();
  start.started_local_date = support::Date{2025, 6, 1};
  start.planned_cards = 2;
  start.updated_at = clock.now();
  must(kavren::srs::session::start(first.pool, sessions, start, clock));
  wait();
  for (int i = 0; i < 2; ++i) {
    clock.advance(10s);
    kavren::srs::GradeContext context{1500, kavren::srs::ReviewMode::Type, start.id};
    card::KavrenCard ref;
    ref.id = ids[static_cast<size_t>(i)];
    // The first card is graded true at 14 seconds and the second false at 24, so both outcomes
    // replicate, each tied to the session.
    must(kavren::srs::grade_card_at(first.pool, detached, flash::replicator::grade_pushes(), ref, i == 0, context,
                                    clock.now()));
    wait();
  }
  clock.advance(1s);
  // The card's creation has already been pushed, so this deletion has to travel as a change of its
  // own.
  must(flash::delete_card(first.pool, detached, ids[2], clock));
  wait();

  // Every change went out with its own push: nothing is left for a pass.
  EXPECT_TRUE(
      must(flash::push_worker::list_cards_to_push(first.pool, must(kavren::account::get_account(first.pool))->token))
          .empty());
  // The query does not filter out deleted rows, so two means the third card's row is gone, not
  // just marked.
  EXPECT_EQ(first.cards().size(), 2u);
  EXPECT_EQ(first.reviews().size(), 2u);

  second.pull();
  EXPECT_EQ(second.cards(), first.cards());
  EXPECT_EQ(second.reviews(), first.reviews());
  EXPECT_EQ(second.sessions(), first.sessions());

  // A note cleared on one store is cleared on the other.
  clock.advance(1s);
  // This second pull starts from the beginning of each feed again, so it also merges rows the
  // store already holds.
  must(flash::update_card(first.pool, detached, {ids[0], std::nullopt}, clock));
  wait();
  second.pull();
  EXPECT_EQ(second.cards(), first.cards());
  // Equality alone would also pass if both stores had kept the note, so the cleared value is
  // checked directly.
  for (const auto& c : second.cards()) {
    if (c.id == ids[0]) {
      EXPECT_EQ(c.notes, std::nullopt);
    }
  }
}

}  // namespace
