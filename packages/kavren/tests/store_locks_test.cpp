// The store's write transactions: which database each one locks, and what
// they read under the lock.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "kavren_testing/card_fixture.hpp"
#include "kavren/account.hpp"
#include "kavren/dict/artifact.hpp"
#include "kavren/flash/cards.hpp"
#include "kavren/srs/grade.hpp"
#include "kavren_testing/failing_writes.hpp"
#include "kavren/models/review.hpp"
#include "sqlite/native.hpp"

namespace kavren {
namespace {

using kavren::testing::must;
using support::Instant;

class StoreLocks : public kavren::testing::CardStore {
 protected:
  void SetUp() override { add_entry(1, "行く"); }
  void TearDown() override { runtime->wait_idle(); }

  support::Result<models::card::KavrenCard> grade(const std::string& id, bool correct, Instant at) {
    models::card::KavrenCard ref;
    ref.id = id;
    return srs::grade_card_at(pool, detached(), {}, ref, correct, {}, at);
  }
};

// Another process writing the dictionary (an install, a trigger repair)
// holds its write lock for minutes; the user's work must not wait for it.
TEST_F(StoreLocks, UserWritesDoNotWaitForTheDictionary) {
  auto card = put_card(1);
  auto other = must(sqlite::native::establish_encrypted(dir.file("dictionary.db")));
  must(other.execute_batch("BEGIN IMMEDIATE; INSERT INTO languages (name) VALUES ('xx')"));

  const auto started = std::chrono::steady_clock::now();
  auto second = db::init_device(dir.path(), 1);
  ASSERT_TRUE(second.has_value()) << second.error().full();
  auto graded = grade(card.id, true, T0);
  ASSERT_TRUE(graded.has_value()) << graded.error().full();
  auto edited = flash::update_card(pool, detached(), {card.id, "a note"}, clock);
  ASSERT_TRUE(edited.has_value()) << edited.error().full();
  auto signed_in = account::create_account(pool, {"11111111-1111-4111-8111-111111111111", "a@example.com", "aiko",
                                                   "token-1"});
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error().full();
  // Waiting on the lock would have taken the busy time-out of 3 s and failed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(sqlite::native::BUSY_TIMEOUT_MS));

  must(other.execute_batch("ROLLBACK"));
}

// A write that met the store busy inside its body runs that body again, and
// the second run stores what the first would have: the grade's review keeps
// its session, the deletion takes every card.
TEST_F(StoreLocks, ABodyRunAgainAfterBusyWritesTheSame) {
  auto card = put_card(1);
  auto one = must(db::init_device(dir.path(), 1));
  {
    auto conn = must(one.get());
    kavren::testing::fail_writes(*conn, "reviews", "INSERT", 1, SQLITE_BUSY);
  }
  models::card::KavrenCard ref;
  ref.id = card.id;
  srs::GradeContext context;
  context.session_id = "session-1";
  auto graded = srs::grade_card_at(one, detached(), {}, ref, true, context, T0);
  ASSERT_TRUE(graded.has_value()) << graded.error().full();
  {
    auto conn = must(pool.get());
    EXPECT_EQ(must(conn->query_all<std::optional<std::string>>("SELECT session_id FROM reviews")),
              std::vector<std::optional<std::string>>{"session-1"});
  }

  auto other = put_card(1);
  {
    auto conn = must(one.get());
    kavren::testing::fail_writes(*conn, "cards", "UPDATE", 1, SQLITE_BUSY);
  }
  auto deleted = flash::delete_cards(one, detached(), {card.id, other.id}, clock);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().full();
  EXPECT_TRUE(row(card.id).deleted_at.has_value());
  EXPECT_TRUE(row(other.id).deleted_at.has_value());
}

// Grades of one card that overlap (a double press, two windows) each start
// from the state the one before them wrote: the card ends as a replay of
// its reviews in the order they were stored.
TEST_F(StoreLocks, OverlappingGradesOfOneCardLoseNothing) {
  auto card = put_card(1);
  constexpr int THREADS = 4;
  constexpr int GRADES = 200;
  // One store of the graphical size, so the grades really run side by side.
  auto store = must(db::init_device(dir.path(), THREADS));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::mutex first_mutex;
  std::string first_failure;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < GRADES; ++i) {
        models::card::KavrenCard ref;
        ref.id = card.id;
        // Every grade a day after the one before, whichever thread gives it.
        const Instant at = T0 + std::chrono::hours(24) * (i * THREADS + t);
        auto graded = srs::grade_card_at(store, detached(), {}, ref, (i + t) % 3 != 0, {}, at);
        if (!graded) {
          ++failures;
          std::lock_guard lock(first_mutex);
          if (first_failure.empty()) first_failure = graded.error().full();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0) << first_failure;

  auto conn = must(pool.get());
  auto reviews = must(conn->query_all<std::tuple<int32_t, std::string>>(
      "SELECT rating, reviewed_at FROM reviews WHERE card_id = ? ORDER BY rowid", card.id));
  ASSERT_EQ(reviews.size(), static_cast<size_t>(THREADS * GRADES));

  const auto model = must(srs::fsrs::Scheduler::create(srs::fsrs::DEFAULT_PARAMETERS));
  models::card::Card replay;
  for (const auto& [rating, reviewed_at] : reviews) {
    const Instant at = must(support::parse_store_text(reviewed_at));
    const auto current = srs::current_memory_state(replay, at);
    const auto next = must(model.next_states(current.memory, srs::DESIRED_RETENTION, current.elapsed_days));
    const auto& chosen = rating == srs::GRADE_GOOD ? next.good : next.again;
    replay.stability = static_cast<double>(chosen.memory.stability);
    replay.difficulty = static_cast<double>(chosen.memory.difficulty);
    replay.last_reviewed_at = at;
  }
  const auto stored = row(card.id);
  EXPECT_EQ(stored.stability, replay.stability);
  EXPECT_EQ(stored.difficulty, replay.difficulty);
  EXPECT_EQ(stored.last_reviewed_at, replay.last_reviewed_at);
}

}  // namespace
}  // namespace kavren
