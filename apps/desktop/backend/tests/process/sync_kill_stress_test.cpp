// kill -9 of a one-shot sync at random moments while it downloads and
// installs the dictionary, and while it walks the feed: the store always
// opens afterwards and holds either the old dictionary or the new one,
// complete (its feed walk may be part way), no plaintext copy of it is left
// beside it, and the user database passes its integrity check.
// 6 kills; 50 under ./dev stress (MEKLO_STRESS_FULL), or MEKLO_STRESS_KILLS.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <tuple>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "devserver_process.hpp"
#include "kavren/db.hpp"
#include "kavren/dict/artifact.hpp"
#include "kavren/dict/search.hpp"
#include "edition_two.hpp"
#include "meklo_run.hpp"
#include "sqlite/native/connection.hpp"
#include "support_testing/must.hpp"
#include "support_testing/temp_dir.hpp"

namespace {

using meklo_testing::MekloHome;
using support_testing::must;

int kills() {
  if (const char* text = std::getenv("MEKLO_STRESS_KILLS")) return std::max(1, std::atoi(text));
  return std::getenv("MEKLO_STRESS_FULL") ? 50 : 6;
}

// The plaintext artifact and the file an install over damage builds in.
const char* const LEFTOVERS[] = {"dictionary.db.artifact", "dictionary.db.rebuild", "dictionary.db.rebuild-journal"};

struct Dictionary {
  int32_t version = 0;
  int64_t entries = 0;
};

Dictionary read_dictionary(const std::filesystem::path& data) {
  auto store = must(kavren::db::init_device(data, 1));
  for (const char* name : LEFTOVERS) EXPECT_FALSE(std::filesystem::exists(data / name)) << name;
  // A cut download keeps the body as the server sealed it, never the database.
  if (std::ifstream kept(data / "dictionary.db.artifact.part", std::ios::binary); kept) {
    std::string head(16, '\0');
    kept.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_NE(head, std::string("SQLite format 3", 16)) << "the kept body is plaintext";
  }
  auto conn = must(store.get());
  EXPECT_EQ(must(conn->query_all<std::string>("PRAGMA dict.integrity_check")), std::vector<std::string>{"ok"});
  EXPECT_EQ(must(conn->query_all<std::string>("PRAGMA main.integrity_check")), std::vector<std::string>{"ok"});
  return {must(conn->query_one<int32_t>("PRAGMA dict.user_version")),
          must(conn->query_one<int64_t>("SELECT count(*) FROM dict.entries"))};
}

TEST(SyncOnceKilled, AlwaysLeavesTheOldOrTheNewDictionaryComplete) {
  support_testing::TempDir server_data;
  devserver_testing::DevserverProcess server(server_data.path());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  MekloHome home;
  const auto env = home.env(base);

  // One run undisturbed: how long a provisioning takes, and what it leaves.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(home.run({"--sync-once"}, env), 0);
  const auto took = std::chrono::steady_clock::now() - started;
  const auto complete = read_dictionary(home.data());
  ASSERT_EQ(complete.version, 6);
  ASSERT_GT(complete.entries, 100);

  // A run killed during the feed walk keeps the chunks it committed: a new
  // dictionary lies between the artifact and the artifact with edition 2.
  int64_t artifact_entries = 0, deleted = 0, kept = 0, synced_at = 0;
  std::string synced_id;
  {
    auto plain = must(sqlite::native::Connection::open((server.data() / "dictionary/dictionary.db").string()));
    artifact_entries = must(plain.query_one<int64_t>("SELECT count(*) FROM entries"));
    std::tie(synced_at, synced_id) = must(plain.query_one<std::tuple<int64_t, std::string>>(
        "SELECT synced_at, synced_id FROM languages WHERE name = 'jpn'"));
    for (const auto& change : meklo_testing::edition_two(server)) ++(change.deleted_at ? deleted : kept);
  }
  // The walk alone, from the artifact's checkpoint over entries that all
  // differ from the feed's: every change of edition 2 is written again.
  auto rewind_the_walk = [&] {
    auto store = must(kavren::db::init_device(home.data(), 1));
    auto conn = must(store.get());
    must(conn->execute("UPDATE dict.languages SET synced_at = ?, synced_id = ? WHERE name = 'jpn'", synced_at,
                       synced_id));
    must(conn->execute("UPDATE dict.entries SET updated_at = updated_at - 1"));
  };
  rewind_the_walk();
  const auto walk_started = std::chrono::steady_clock::now();
  ASSERT_EQ(home.run({"--sync-once"}, env), 0);
  const auto walk_took = std::chrono::steady_clock::now() - walk_started;
  auto millis = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::mt19937 rng(static_cast<unsigned>(std::random_device{}()));
  const auto seed = rng();
  rng.seed(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::uniform_int_distribution<int64_t> install_moment(0, millis(took));
  std::uniform_int_distribution<int64_t> walk_moment(0, millis(walk_took));
  for (int i = 0; i < kills(); ++i) {
    // Even kills: during the download, the install or the walk after it;
    // odd ones: during the walk alone.
    const bool walk_only = i % 2 == 1;
    SCOPED_TRACE("kill " + std::to_string(i) + (walk_only ? " in the walk" : " in the install"));
    if (walk_only) {
      if (read_dictionary(home.data()).version == 6) rewind_the_walk();
    } else {
      // Another version: the next start resets it to the empty grace schema
      // (the old dictionary) and provisions again.
      auto store = must(kavren::db::init_device(home.data(), 1));
      auto conn = must(store.get());
      must(conn->execute("PRAGMA dict.user_version = 5"));
    }
    pid_t pid = home.spawn({"--sync-once"}, env);
    std::this_thread::sleep_for(std::chrono::milliseconds(walk_only ? walk_moment(rng) : install_moment(rng)));
    ::kill(pid, SIGKILL);
    MekloHome::wait(pid);
    auto after = read_dictionary(home.data());
    const bool old_one = after.version == 0 && after.entries == 0;
    const bool new_one =
        after.version == 6 && after.entries >= artifact_entries - deleted && after.entries <= artifact_entries + kept;
    EXPECT_TRUE(old_one || new_one) << "version " << after.version << ", " << after.entries << " entries";
  }
  ASSERT_EQ(home.run({"--sync-once"}, env), 0);
  EXPECT_EQ(read_dictionary(home.data()).version, 6);
}

}  // namespace
