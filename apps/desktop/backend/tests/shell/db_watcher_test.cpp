/*
 * Checks when watch_db reports a changed value, feeding it scripted reads in place of a database
 * and a fake sleeper in place of real waiting. events_for plays one script to its end and returns
 * how many events were sent; the tests compare that count, or the log left behind, with what the
 * script calls for.
 */
#include "meklo_lib/modes/gui/db_watcher.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "recording_events.hpp"

namespace {

using Read = support::Result<std::optional<std::string>>;

Read text(const char* t) { return std::optional<std::string>(t); }
Read absent() { return std::optional<std::string>(); }
Read failure() { return support::Error("database is locked"); }

// Runs the watcher over a script of reads, one per period.
std::size_t events_for(std::vector<Read> reads) {
  std::deque<Read> script(reads.begin(), reads.end());
  meklo_test::RecordingEvents events;
  support::FakeSleeper sleeper;
  // One less than the number of reads: five reads give 4. An empty script would make the unsigned
  // subtraction wrap around.
  sleeper.cancel_after(reads.size() - 1);
  meklo_lib::modes::gui::watch_db(
      [&] {
        Read r = script.front();
        script.pop_front();
        return r;
      },
      events, sleeper, {});
  EXPECT_TRUE(script.empty());
  for (const auto& [name, payload] : events.sent()) {
    EXPECT_EQ(name, "db_changed");
    EXPECT_TRUE(payload.is_null());
  }
  for (auto d : sleeper.requests()) EXPECT_EQ(d, std::chrono::seconds(2));
  return events.sent().size();
}

TEST(DbWatcher, OneEventPerNewValue) {
  struct Case {
    const char* name;
    std::vector<Read> reads;
    std::size_t events;
  };
  // Absence counts as a value, so t1 then absent is one event. Failures are not compared: in t1,
  // failure, t1, failure, t2 only t2 differs from the last good read.
  const Case cases[] = {
      {"absent at start, written later", {absent(), absent(), text("t1"), text("t1"), text("t1")}, 1},
      {"a text nobody writes", {text("t1"), text("t1"), text("t1")}, 0},
      {"two new values", {text("t1"), text("t2"), text("t2"), text("t3")}, 2},
      {"deleted while open", {text("t1"), absent(), absent()}, 1},
      {"failures keep the baseline", {text("t1"), failure(), text("t1"), failure(), text("t2")}, 1},
      {"the first good read only sets the baseline", {failure(), failure(), text("t9"), text("t9")}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(events_for(c.reads), c.events);
  }
}

TEST(DbWatcher, ReadFailuresAreLoggedEachTime) {
  meklo_test::CapturedLog log;
  events_for({failure(), text("a"), failure(), text("b")});
  std::size_t warnings = 0;
  // Adds 1 for each line that equals the whole message.
  for (const auto& l : log.lines()) warnings += l == "db watcher: database is locked";
  EXPECT_EQ(warnings, 2u);
  EXPECT_TRUE(log.contains(R"(db_changed (agent synced at Some("b")))"));
}

}  // namespace
