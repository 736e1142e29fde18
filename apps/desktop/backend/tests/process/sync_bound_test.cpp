// The one-shot sync against a server that stalls, trickles, asks for a pause,
// goes silent inside a body or sends one beyond the bound: the pass asks the
// card host once, ends in bounded time with the reason and the rows left in
// the log, keeps the rows dirty, and the next pass against the healed server
// sends them all. A storage host that fails the dictionary's artifact, or
// sends it below the floor, leaves the API to deliver it in the same pass; a
// slow body that keeps the floor is installed in its pass, and one below it
// on both hosts ends the pass with the bytes kept for the next. The faulty
// passes run with the network's bounds ten times shorter
// (MEKLO_NET_BOUNDS_DIVISOR), so a 30 s window ends in 3 s.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "devserver_process.hpp"
#include "edition_two.hpp"
#include "kavren/account.hpp"
#include "kavren/auth.hpp"
#include "kavren/db.hpp"
#include "kavren/models/card.hpp"
#include "meklo_run.hpp"
#include "storage_cases.hpp"
#include "support_testing/must.hpp"
#include "support_testing/temp_dir.hpp"
#include "zintral/endpoints.hpp"
#include "zintral_testing/client_fixture.hpp"

namespace {

using meklo_testing::MekloHome;
using meklo_testing::run_storage_cases;
using meklo_testing::StorageCase;
using support_testing::must;

constexpr int SWITCH_TIMES = 100;
constexpr size_t CARDS = 6;
// The card push has this many requests under way at once: a faulty host
// meets one batch of them before the pass holds it.
constexpr size_t FIRST_BATCH = 4;

class BoundedPass : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(home_.run({"--sync-once"}, healthy_), 0);
    zintral_testing::ClientFixture client(server_.port(), 1.0);
    auto pair = devserver_testing::make_verifier();
    auto session =
        must(zintral::exchange_login_code({}, devserver_testing::authorize(server_, "bounded@example.com", pair), pair.verifier));
    auto store = must(kavren::db::init_device(home_.data(), 1));
    (void)must(kavren::auth::persist_session(store, session));
  }

  // New cards of the signed-in account that the server has not seen.
  std::vector<std::string> dirty_cards(size_t n) {
    auto store = must(kavren::db::init_device(home_.data(), 1));
    const auto user = must(kavren::account::current_user_id(store));
    auto conn = must(store.get());
    std::vector<std::string> ids;
    for (size_t i = 0; i < n; ++i) {
      auto card = kavren::models::card::new_card();
      card.user_id = user;
      ids.push_back(must(kavren::models::card::insert_card(*conn, card)).id);
    }
    return ids;
  }

  size_t unsent(const std::vector<std::string>& ids) {
    auto store = must(kavren::db::init_device(home_.data(), 1));
    auto conn = must(store.get());
    size_t n = 0;
    for (const auto& id : ids) {
      n += must(conn->query_one<int64_t>("SELECT count(*) FROM cards WHERE id = ? AND synced_at IS NULL", id)) > 0;
    }
    return n;
  }

  // How many requests the switch on the card updates has met.
  int hits() {
    auto res = server_.raw().Get("/_dev/faults");
    if (!res) return -1;
    for (const auto& f : nlohmann::json::parse(res->body)) {
      if (f["route"] == "/cards/*") return SWITCH_TIMES - f["times"].get<int>();
    }
    return SWITCH_TIMES;
  }

  // The log of the last run only.
  std::vector<std::string> last_run() {
    auto lines = home_.log_lines();
    auto start = lines.begin();
    for (auto it = lines.begin(); it != lines.end(); ++it) {
      if (it->find("sync-once starting") != std::string::npos) start = it;
    }
    return {start, lines.end()};
  }
  std::string last_run_text() {
    std::string out;
    for (const auto& l : last_run()) out += l + "\n";
    return out;
  }
  size_t in_last_run(const std::string& text) {
    size_t n = 0;
    for (const auto& l : last_run()) n += l.find(text) != std::string::npos;
    return n;
  }

  support_testing::TempDir server_data_;
  devserver_testing::DevserverProcess server_{server_data_.path()};
  MekloHome home_;
  const std::vector<std::string> healthy_ = home_.env(meklo_testing::origin(server_));
};

TEST_F(BoundedPass, AFaultyCardHostIsAskedForOneBatchAndTheNextPassSendsEverything) {
  struct Case {
    const char* name;
    const char* fault;   // the switch's own fields, on every card update
    const char* reason;  // how the failed request is logged
    const char* held;    // why the rest of the phase waits
  };
  const Case cases[] = {
      {"stall", R"("silent": "head")", "the host sent nothing for 3s", "went quiet earlier in this pass"},
      {"trickle", R"("trickle_bytes": 1, "trickle_every_ms": 1000)",
       "the host sent less than 1 KiB of the body in 3s", "sent its body too slowly earlier in this pass"},
      {"429 with Retry-After", R"("status": 429, "retry_after": 3600)", "rate limited, retry after 3600s",
       "asked for no requests for 3600s; 3600s are left"},
      {"silent body", R"("silent": "body", "after_bytes": 16)", "the host sent less than 1 KiB of the body in 3s",
       "sent its body too slowly earlier in this pass"},
      {"a body beyond 64 MiB without a length", R"("pad_to": 67108865, "unsized": true)",
       "the body is larger than 67108864 bytes", "sent a body beyond the bound earlier in this pass"},
  };
  auto faulty = healthy_;
  faulty.push_back("MEKLO_NET_BOUNDS_DIVISOR=10");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ids = dirty_cards(CARDS);
    ASSERT_EQ(server_.dev_post("/_dev/faults", fmt::format(R"({{"route": "/cards/*", "method": "PUT", "times": {}, {}}})",
                                                          SWITCH_TIMES, c.fault)),
              204);

    ASSERT_EQ(home_.run_within({"--sync-once"}, faulty, std::chrono::minutes(2)), 0);
    // The rest of the batch may still leave before the first fault is in.
    const int asked = hits();
    EXPECT_GE(asked, 1);
    EXPECT_LE(asked, static_cast<int>(FIRST_BATCH)) << "the card host is asked for one batch at most in the pass";
    EXPECT_EQ(in_last_run("sync once complete"), 1u);
    EXPECT_GE(in_last_run(c.reason), 1u) << last_run_text();
    EXPECT_EQ(in_last_run(fmt::format("cards left for the next pass: not sent: 127.0.0.1 {}", c.held)),
              1u)
        << last_run_text();
    EXPECT_EQ(unsent(ids), CARDS) << "nothing is lost";

    ASSERT_EQ(server_.raw().Delete("/_dev/faults")->status, 204);
    ASSERT_EQ(home_.run_within({"--sync-once"}, healthy_, std::chrono::minutes(2)), 0);
    EXPECT_EQ(unsent(ids), 0u) << "the healed server gets every card";
    EXPECT_EQ(in_last_run("push update"), 0u);
  }
}

TEST(BoundedDictionaryPass, AFaultyStorageHostLeavesTheApiAndTheNextPassInstalls) {
  const StorageCase cases[] = {
      {"storage silent before its head", R"("silent": "head")", true,
       "downloaded through the API after storage failed", 1},
      {"storage 403", R"("status": 403)", true, "downloaded through the API after storage failed", 1},
      {"storage stalls mid-body", R"("silent": "body", "after_bytes": 300000)", true,
       "downloaded through the API after storage failed", 1},
      {"storage stalls after the body's first minute", R"("silent": "body", "after_bytes": 600000, "trickle_bytes": 8192, "trickle_every_ms": 100)",
       true, "downloaded through the API after storage failed", 1},
      {"storage at 16 KiB/s", R"("trickle_bytes": 16384, "trickle_every_ms": 100)", true,
       "dictionary artifact provisioned in", 1},
      {"storage at 100 KiB/s", R"("trickle_bytes": 102400, "trickle_every_ms": 100)", true,
       "dictionary artifact provisioned in", 1},
      {"storage and the API at 1 KiB/s", R"("trickle_bytes": 1024, "trickle_every_ms": 100)", false,
       "below 40 KiB/s, after ", 1, R"("trickle_bytes": 1024, "trickle_every_ms": 100)"},
      // The other 1 KiB/s rows are slow; they run with the long bodies.
  };
  support_testing::TempDir server_data;
  devserver_testing::DevserverProcess server{server_data.path(), {"--storage-host", "127.0.0.2"}};
  run_storage_cases(server, cases);
}

// A dictionary whose first page goes bad. Under a running agent the passes
// that follow leave the agent's file where it is, download the dictionary
// once between them and keep it beside the damaged one; the agent's next
// start puts it in place. With nothing else holding the file, the first pass
// replaces it. Each case's time and downloads are printed as a row.
TEST(BoundedDictionaryPass, ADictionaryDamagedInItsFirstPageIsDownloadedOnce) {
  struct Case {
    const char* name;
    bool under_agent;
  };
  const Case cases[] = {
      {"damaged first page under a running agent, three passes and the agent's restart", true},
      {"damaged first page with nothing else holding it, three passes", false},
  };
  support_testing::TempDir server_data;
  devserver_testing::DevserverProcess server{server_data.path()};
  std::vector<std::string> rows;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MekloHome home;
    const auto env = home.env(meklo_testing::origin(server));
    ASSERT_EQ(home.run_within({"--sync-once"}, env, std::chrono::minutes(2)), 0);
    const auto downloads = [&] { return home.count_in_log("dictionary artifact download starting"); };
    ASSERT_EQ(downloads(), 1u);
    const auto dictionary = home.data() / "dictionary.db";
    const auto started = std::chrono::steady_clock::now();
    const auto wait_for_ticks = [&](size_t n) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (home.count_in_log("sync agent tick complete") < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return home.count_in_log("sync agent tick complete") >= n;
    };
    pid_t agent = -1;
    if (c.under_agent) {
      agent = home.spawn({"--sync-agent"}, env);
      ASSERT_TRUE(wait_for_ticks(1));
    }
    {
      std::fstream io(dictionary, std::ios::in | std::ios::out | std::ios::binary);
      io.write(std::string(4096, 'x').data(), 4096);
    }
    for (int pass = 0; pass < 3; ++pass) ASSERT_EQ(home.run_within({"--sync-once"}, env, std::chrono::minutes(2)), 0);
    EXPECT_EQ(downloads(), 2u) << "one download for the damage";
    if (c.under_agent) {
      EXPECT_FALSE(std::filesystem::exists(home.data() / "dictionary.db.damaged")) << "not moved from under the agent";
      EXPECT_TRUE(std::filesystem::exists(home.data() / "dictionary.db.ready"));
      EXPECT_EQ(home.count_in_log("stays where it is (another process has it open)"), 3u);
      ::kill(agent, SIGTERM);
      MekloHome::wait(agent);
      agent = home.spawn({"--sync-agent"}, env);
      ASSERT_TRUE(wait_for_ticks(2));
      ::kill(agent, SIGTERM);
      MekloHome::wait(agent);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(downloads(), 2u);
    {
      auto store = must(kavren::db::init_device(home.data(), 1));
      auto conn = must(store.get());
      EXPECT_EQ(must(conn->query_all<std::string>("PRAGMA dict.integrity_check")), std::vector<std::string>{"ok"});
      EXPECT_EQ(must(conn->query_one<int64_t>("PRAGMA dict.user_version")), 6);
    }
    for (const auto& entry : std::filesystem::directory_iterator(home.data())) {
      const auto name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with("dictionary.db.")) << name << " is left";
    }
    rows.push_back(fmt::format("| {} | {:.1f} s | {} download(s) for the damage | dictionary sound |", c.name,
                               took.count(), downloads() - 1));
  }
  fmt::print("| case | wall time | downloads | outcome |\n|---|---|---|---|\n");
  for (const auto& row : rows) fmt::print("{}\n", row);
}

}  // namespace
