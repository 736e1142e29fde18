// The agent's schedule on an injected clock, its dormancy rule and its stamp.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kavren/health.hpp"
#include "kavren/settings.hpp"
#include "kavren_testing/damage.hpp"
#include "kavren_testing/store_fixture.hpp"
#include "meklo/build_settings.hpp"
#include "meklo_lib/modes/sync.hpp"
#include "support_testing/files.hpp"
#include "support/time.hpp"

namespace meklo_lib::modes::sync {
namespace {

using kavren::testing::must;
using namespace std::chrono_literals;

const support::Instant START = support::Instant::from_unix(1'800'000'000);

class Agent : public ::testing::Test {
 protected:
  std::shared_ptr<support::Runtime> runtime_ = must(support::Runtime::create({}));
  kavren::sync::Reporter reporter_{*runtime_, {}};
  kavren::testing::TempDir dir_;
  kavren::OpenedStore store_ = kavren::testing::open_store(dir_, 1);
  support::ManualClock clock_{START};
  support::FakeSleeper sleeper_{clock_};
};

TEST_F(Agent, FirstTickAtOnceThenHourlyWithOverdueTicksAtOnce) {
  std::vector<support::Instant> passes;
  sleeper_.cancel_after(1);
  agent_loop(
      store_, {}, sleeper_, clock_,
      [&] {
        passes.push_back(clock_.now());
        // The first pass overruns by two and a half hours.
        if (passes.size() == 1) clock_.advance(2h + 30min);
      },
      reporter_);
  ASSERT_EQ(passes.size(), 4u);
  EXPECT_EQ(passes[0], START);
  EXPECT_EQ(passes[1], START + 2h + 30min);
  EXPECT_EQ(passes[2], START + 2h + 30min);
  EXPECT_EQ(passes[3], START + 3h);
  EXPECT_EQ(must(kavren::settings::get(store_, "agent_synced_at")), support::to_settings_text(START + 3h));
}

TEST_F(Agent, DormantAfterFourteenDaysWithoutTheWindow) {
  struct Case {
    const char* name;
    std::optional<std::string> stamp;
    bool dormant;
  };
  const Case cases[] = {
      {"never launched", std::nullopt, false},
      {"exactly 14 days", support::to_settings_text(START - 1'209'600s), false},
      {"a nanosecond more", support::to_settings_text(START - 1'209'600s - 1ns), true},
      {"a second more", support::to_settings_text(START - 1'209'601s), true},
      {"in the future", support::to_settings_text(START + 1h), false},
      {"not a time", "yesterday", false},
      {"another offset", "2027-01-01T09:00:00+09:00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stamp) {
      must(kavren::settings::set(store_, "gui_launched_at", *c.stamp));
    } else {
      must(kavren::settings::remove(store_, "gui_launched_at"));
    }
    EXPECT_EQ(dormant(store_, clock_), c.dormant);
  }
}

TEST_F(Agent, ADormantTickRunsNoPassAndWritesNoStamp) {
  must(kavren::settings::set(store_, "gui_launched_at", support::to_settings_text(START - 15 * 24h)));
  auto log = kavren::testing::LogCapture::install();
  int passes = 0;
  agent_tick(store_, [&] { ++passes; }, reporter_, clock_);
  EXPECT_EQ(passes, 0);
  EXPECT_EQ(must(kavren::settings::get(store_, "agent_synced_at")), std::nullopt);
  EXPECT_EQ(log->lines(),
            std::vector<std::string>{"INFO meklo_lib::modes::sync sync agent tick skipped: no GUI launch in 14 days"});
}

TEST_F(Agent, ATickRunsThePassThenStamps) {
  auto log = kavren::testing::LogCapture::install();
  int passes = 0;
  agent_tick(store_, [&] { ++passes; }, reporter_, clock_);
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(must(kavren::settings::get(store_, "agent_synced_at")), "2027-01-15T08:00:00+00:00");
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"INFO meklo_lib::modes::sync sync agent tick",
                                                    "INFO meklo_lib::modes::sync sync agent tick complete"}));
}

// The pages the pass read stay cached until the tick ends; the idle agent
// holds none.
TEST_F(Agent, ATickLeavesNoCachedPagesBehind) {
  int64_t cached = 0;
  agent_tick(store_, [&] {
    auto conn = must(store_.get());
    (void)conn->query_all<std::string>("SELECT sql FROM dict.sqlite_master UNION ALL SELECT sql FROM main.sqlite_master");
    cached = conn->cache_bytes();
  }, reporter_, clock_);
  EXPECT_GT(cached, 0);
  EXPECT_LT(must(store_.get())->cache_bytes(), cached / 4);
}

// A run killed while it installed (the window's, a one-shot sync's) left the
// plaintext artifact beside the dictionary after this store opened: the
// next tick removes it, before its pass.
TEST_F(Agent, ATickRemovesTheArtifactAKilledRunLeft) {
  const auto artifact = dir_.path() / "dictionary.db.artifact";
  { std::ofstream(artifact) << "the artifact's plain pages"; }
  bool there_in_pass = true;
  agent_tick(store_, [&] { there_in_pass = std::filesystem::exists(artifact); }, reporter_, clock_);
  EXPECT_FALSE(there_in_pass);
}

TEST(AgentPeriod, AnOverrideInWholeSecondsElseHourly) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::chrono::seconds period;
  };
  const Case cases[] = {
      {"unset", std::nullopt, AGENT_PERIOD},
      {"empty", "", AGENT_PERIOD},
      // A release build reads none of the development-only environment.
      {"seconds", "5", meklo::build_settings::ADDRESS_OVERRIDES ? 5s : AGENT_PERIOD},
      {"zero", "0", AGENT_PERIOD},
      {"negative", "-5", AGENT_PERIOD},
      {"a unit", "5s", AGENT_PERIOD},
      {"not a number", "soon", AGENT_PERIOD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent_period([&](std::string_view name) {
                return name == "MEKLO_AGENT_PERIOD" ? c.value : std::nullopt;
              }),
              c.period);
  }
}

TEST_F(Agent, TicksAtTheGivenPeriod) {
  std::vector<support::Instant> passes;
  sleeper_.cancel_after(2);
  agent_loop(store_, {}, sleeper_, clock_, [&] { passes.push_back(clock_.now()); }, reporter_, 5s);
  ASSERT_EQ(passes.size(), 3u);
  EXPECT_EQ(passes[1], START + 5s);
  EXPECT_EQ(passes[2], START + 10s);
}

// The integrity checks of a tick, over a store of its own whose files a test
// damages; crash reports are collected.
class AgentIntegrityCheck : public ::testing::Test {
 protected:
  kavren::testing::TempDir dir;
  std::shared_ptr<support::Runtime> runtime = must(support::Runtime::create({}));
  std::vector<std::string> crash_reports;
  kavren::sync::Reporter reporter{*runtime, [this](const support::Error& e, const kavren::sync::CrashTags&) {
                                    crash_reports.push_back(e.full());
                                  }};
  support::ManualClock clock{START};

  // Rows enough that the file's middle and end hold only them.
  void fill(std::string_view table, int rows) {
    auto store = kavren::testing::open_store(dir, 1);
    auto conn = must(store.get());
    must(conn->execute_batch(fmt::format("CREATE TABLE {} (v TEXT)", table)));
    for (int i = 0; i < rows; ++i) {
      must(conn->execute(fmt::format("INSERT INTO {} VALUES (?)", table), std::string(500, 'a' + i % 26)));
    }
  }
};

// A damaged user database is said and reported once, and no tick writes to
// it again: no pass, no stamp, no usage event.
TEST_F(AgentIntegrityCheck, ADamagedUserDatabaseIsSaidOnceAndNeverWritten) {
  fill("filler", 200);
  kavren::testing::flip_last_pages(dir.path() / "user.db", 4);
  auto store = kavren::testing::open_store(dir, 1);
  auto log = kavren::testing::LogCapture::install(support::log::Level::Error);
  int passes = 0;
  agent_tick(store, [&] { ++passes; }, reporter, clock);
  agent_tick(store, [&] { ++passes; }, reporter, clock);
  EXPECT_EQ(passes, 0);
  ASSERT_EQ(crash_reports.size(), 1u);
  EXPECT_TRUE(crash_reports[0].starts_with("the user database " + (dir.path() / "user.db").string() + " is damaged;"))
      << crash_reports[0];
  EXPECT_NE(crash_reports[0].find("user database failed its integrity check"), std::string::npos) << crash_reports[0];
  ASSERT_EQ(log->lines().size(), 1u);
  EXPECT_TRUE(log->lines()[0].starts_with("ERROR kavren::health the user database ")) << log->lines()[0];
  EXPECT_FALSE(must(kavren::settings::get(store, "agent_synced_at")).has_value());
  auto conn = must(store.get());
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM event_spool")), 0);
}

// The store is dealt with under a running agent, by the window's action or by
// the user's hand: the same agent lets go of the old file at its next tick
// and completes that tick on the new store, leaving the old files as they are.
TEST_F(AgentIntegrityCheck, ARunningAgentFollowsTheStoreToItsNewFile) {
  namespace fs = std::filesystem;
  const fs::path user_db = dir.path() / "user.db";
  const auto by_window = [&](const kavren::OpenedStore& window) {
    EXPECT_TRUE(kavren::health::check_user_database(window, window.health(), reporter));
    return must(kavren::health::set_aside_user_database(window, window.health()));
  };
  const auto by_hand = [&](const kavren::OpenedStore&) {
    const fs::path kept = dir.path() / "kept";
    fs::create_directory(kept);
    fs::rename(user_db, kept / "user.db");
    return kept;
  };
  for (const auto& [name, deal] :
       std::vector<std::pair<std::string, std::function<fs::path(const kavren::OpenedStore&)>>>{
           {"set aside by the window", by_window}, {"moved by hand", by_hand}}) {
    SCOPED_TRACE(name);
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    fill("filler", 200);
    kavren::testing::flip_last_pages(user_db, 4);
    auto agent = kavren::testing::open_store(dir, 1);
    int passes = 0;
    agent_tick(agent, [&] { ++passes; }, reporter, clock);
    ASSERT_EQ(passes, 0) << "the damaged store takes no pass";

    const fs::path kept = [&] {
      auto window = kavren::testing::open_store(dir, 2);
      return deal(window);
    }();
    std::map<fs::path, std::string> before;
    for (const auto& e : fs::directory_iterator(kept)) before[e.path()] = support_testing::read_file(e.path());

    agent_tick(agent, [&] { ++passes; }, reporter, clock);
    EXPECT_EQ(passes, 1);
    EXPECT_FALSE(agent.health().user_damaged());
    EXPECT_TRUE(must(kavren::settings::get(agent, "agent_synced_at")).has_value());
    auto other = kavren::testing::open_store(dir, 1);
    EXPECT_EQ(must(kavren::settings::get(other, "agent_synced_at")), must(kavren::settings::get(agent, "agent_synced_at")))
        << "the stamp is in the file at the path";
    std::map<fs::path, std::string> after;
    for (const auto& e : fs::directory_iterator(kept)) after[e.path()] = support_testing::read_file(e.path());
    EXPECT_EQ(after, before) << "the old files are left as they were";
  }
}

// A damaged dictionary is found by the tick, before any search: the store is
// marked, so the tick's own pass provisions it again; nothing is reported.
TEST_F(AgentIntegrityCheck, ADamagedDictionaryIsMarkedForTheTicksPass) {
  fill("dict.filler", 400);
  kavren::testing::flip_middle_page(dir.path() / "dictionary.db");
  auto store = kavren::testing::open_store(dir, 1);
  ASSERT_FALSE(store.health().dictionary_damaged());
  bool marked_in_pass = false;
  agent_tick(store, [&] { marked_in_pass = store.health().dictionary_damaged(); }, reporter, clock);
  EXPECT_TRUE(marked_in_pass);
  EXPECT_TRUE(crash_reports.empty());
}

}  // namespace
}  // namespace meklo_lib::modes::sync
