// The store's write transactions against a lock another process really
// holds past SQLite's busy time-out, on the machine's own clock.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "kavren/db.hpp"
#include "kavren/flash/cards.hpp"
#include "kavren/srs/grade.hpp"
#include "kavren_testing/card_fixture.hpp"
#include "sqlite/native.hpp"

namespace kavren {
namespace {

using kavren::testing::must;

class StoreLocks : public kavren::testing::CardStore {
 protected:
  void SetUp() override { add_entry(1, "行く"); }
  void TearDown() override { runtime->wait_idle(); }
};

// Another process (the agent, say) writes for longer than the busy time-out:
// the grade and the card edit met it busy once, wait again and are stored.
// The other store's lock is real and held for 3.5 s, past the first try's 3 s.
TEST_F(StoreLocks, AGradeAndAnEditOutwaitAWriterPastTheBusyTimeOut) {
  auto card = put_card(1);
  auto other = must(db::init_device(dir.path(), 1));
  auto holder = must(other.get());
  must(holder->execute_batch("BEGIN IMMEDIATE; INSERT INTO settings (key, value) VALUES ('held', 'yes')"));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(sqlite::native::BUSY_TIMEOUT_MS + 500));
    must(holder->execute_batch("COMMIT"));
  });
  auto graded = std::async(std::launch::async, [&] {
    models::card::KavrenCard ref;
    ref.id = card.id;
    return srs::grade_card_at(pool, detached(), {}, ref, true, {}, T0);
  });
  auto edited = std::async(std::launch::async, [&] {
    return flash::update_card(pool, detached(), {card.id, "a note"}, clock);
  });
  auto grade_result = graded.get();
  auto edit_result = edited.get();
  release.join();
  ASSERT_TRUE(grade_result.has_value()) << grade_result.error().full();
  ASSERT_TRUE(edit_result.has_value()) << edit_result.error().full();
  auto conn = must(pool.get());
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM reviews WHERE card_id = ?", card.id)), 1);
  EXPECT_EQ(row(card.id).notes, "a note");
  EXPECT_TRUE(row(card.id).last_reviewed_at.has_value());
}

}  // namespace
}  // namespace kavren
