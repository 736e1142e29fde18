// The one-shot sync against the development server (a sample of EDICT): a
// fresh home is provisioned and walked to edition 2; a second run downloads
// nothing; no server, a busy lease and a store that cannot open.
#include <gtest/gtest.h>

#include "devserver_process.hpp"
#include "kavren/db.hpp"
#include "kavren/dict/artifact.hpp"
#include "kavren/dict/checkpoint_worker.hpp"
#include "kavren/dict/load.hpp"
#include "kavren/settings.hpp"
#include "kavren/sync/lease.hpp"
#include "kavren/platform/native.hpp"
#include "kavren_testing/damage.hpp"
#include "edition_two.hpp"
#include "meklo_run.hpp"
#include "sqlite/native/connection.hpp"
#include "support_testing/files.hpp"
#include "support_testing/must.hpp"
#include "support_testing/temp_dir.hpp"
#include "zintral/endpoints.hpp"
#include "zintral_testing/client_fixture.hpp"

namespace {

using meklo_testing::MekloHome;
using support_testing::must;
namespace wire = zintral::api::types;

class SyncOnce : public ::testing::Test {
 protected:
  support_testing::TempDir server_data_;
  devserver_testing::DevserverProcess server_{server_data_.path()};
  MekloHome home_;
};

TEST_F(SyncOnce, ProvisionsWalksEditionTwoThenDownloadsNothing) {
  ASSERT_EQ(home_.run({"--sync-once"}, home_.env(meklo_testing::origin(server_))), 0);
  EXPECT_EQ(home_.count_in_log("sync once complete"), 1u);
  EXPECT_EQ(home_.count_in_log("dictionary artifact provisioned in"), 1u);
  EXPECT_FALSE(std::filesystem::exists(home_.data() / "dictionary.db.artifact"));

  {
    auto store = must(kavren::db::init_device(home_.data(), 1));
    EXPECT_TRUE(must(kavren::settings::get(store, "agent_synced_at")).has_value());
    meklo_testing::expect_edition_two(store, server_);
  }

  ASSERT_EQ(home_.run({"--sync-once"}, home_.env(meklo_testing::origin(server_))), 0);
  EXPECT_EQ(home_.count_in_log("dictionary artifact download starting"), 1u) << "the second run downloads nothing";
  EXPECT_EQ(home_.count_in_log("sync once complete"), 2u);
}

// Every step fails; the pass still ends, stamps and exits 0.
TEST_F(SyncOnce, NoServerStillStampsAndExitsZero) {
  ASSERT_EQ(home_.run({"--sync-once"}, home_.env("http://127.0.0.1:9")), 0);
  EXPECT_EQ(home_.count_in_log("sync once complete"), 1u);
  auto store = must(kavren::db::init_device(home_.data(), 1));
  EXPECT_TRUE(must(kavren::settings::get(store, "agent_synced_at")).has_value());
  EXPECT_FALSE(must(kavren::dict::artifact::is_provisioned(store, store.health())));
}

TEST_F(SyncOnce, AStoreThatCannotOpenExitsOne) {
  std::filesystem::create_directories(home_.data());
  { std::ofstream(home_.data() / "user.db") << std::string(8192, 'x'); }
  EXPECT_EQ(home_.run({"--sync-once"}, home_.env("http://127.0.0.1:9")), 1);
  EXPECT_EQ(home_.count_in_log("sync once failed: cannot open the store at"), 1u);
}

// A message that cannot be printed (standard streams on a full disk) never
// aborts: a store that does not open still ends each headless mode with 1,
// and a home that cannot be found with the fatal stop's own code.
TEST_F(SyncOnce, AFailureThatCannotBePrintedStillEndsWithItsCode) {
  std::filesystem::create_directories(home_.data());
  { std::ofstream(home_.data() / "user.db") << std::string(8192, 'x'); }
  home_.standard_streams = "/dev/full";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
  };
  const Case cases[] = {
      {"one-shot", {"--sync-once"}, home_.env("http://127.0.0.1:9"), 1},
      {"agent", {"--sync-agent"}, home_.env("http://127.0.0.1:9"), 1},
      {"no data dir", {"--sync-once"}, {"MEKLO_LOG=info"}, 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(home_.run_within(c.args, c.env, std::chrono::seconds(60)), c.code);
  }
}

// Another live process holds the lease: one deferral, nothing downloaded.
TEST_F(SyncOnce, ALiveLeaseHolderDefersProvisioning) {
  {
    must(kavren::db::create_data_dir(home_.data()));
    auto store = must(kavren::db::init_device(home_.data(), 1));
    ASSERT_TRUE(must(kavren::sync::try_claim_lease(store, kavren::platform::native::process_identity(),
                                                   std::chrono::seconds(120))));
  }
  ASSERT_EQ(home_.run({"--sync-once"}, home_.env("http://127.0.0.1:9")), 0);
  EXPECT_EQ(home_.count_in_log("dictionary artifact provisioning held elsewhere; deferring"), 1u);
  EXPECT_FALSE(std::filesystem::exists(home_.data() / "dictionary.db.artifact"));
  auto store = must(kavren::db::init_device(home_.data(), 1));
  auto conn = must(store.get());
  auto provisions = must(conn->query_all<std::string>("SELECT props FROM event_spool WHERE name = 'dict.provision'"));
  EXPECT_EQ(provisions, std::vector<std::string>{R"({"outcome":"deferred","reason":"fresh","schema_version":6,"seconds":0})"});
}

// Another process installing (the test holds the lease as an install does):
// the walk is deferred without a failure, and the next pass walks the feed.
TEST_F(SyncOnce, AnInstallElsewhereDefersTheWalkToTheNextPass) {
  const auto env = home_.env(meklo_testing::origin(server_));
  ASSERT_EQ(home_.run({"--sync-once"}, env), 0);
  const std::string holder = kavren::platform::native::process_identity();
  {
    // Back to the artifact's own checkpoint: edition 2 is walked again.
    auto plain = must(sqlite::native::Connection::open((server_.data() / "dictionary/dictionary.db").string()));
    auto [at, id] = must(plain.query_one<std::tuple<int64_t, std::string>>(
        "SELECT synced_at, synced_id FROM languages WHERE name = 'jpn'"));
    auto store = must(kavren::db::init_device(home_.data(), 1));
    {
      // The pool holds one connection: give it back before the lease asks.
      auto conn = must(store.get());
      must(conn->execute("UPDATE dict.languages SET synced_at = ?, synced_id = ? WHERE name = 'jpn'", at, id));
    }
    ASSERT_TRUE(must(kavren::sync::try_claim_lease(store, holder, std::chrono::seconds(120))));
  }
  const size_t walked = home_.count_in_log("synched to");
  ASSERT_EQ(home_.run({"--sync-once"}, env), 0);
  EXPECT_EQ(home_.count_in_log("the feed walk waits for the next pass"), 1u);
  EXPECT_EQ(home_.count_in_log("synched to"), walked);
  EXPECT_EQ(home_.count_in_log("ERROR"), 0u);
  {
    auto store = must(kavren::db::init_device(home_.data(), 1));
    must(kavren::sync::release_lease(store, holder));
  }
  ASSERT_EQ(home_.run({"--sync-once"}, env), 0);
  EXPECT_GT(home_.count_in_log("synched to"), walked);
  EXPECT_EQ(home_.count_in_log("ERROR"), 0u);
}

// Two one-shot syncs started together on one fresh store: one installs, the
// other defers, and both end well.
TEST_F(SyncOnce, TwoStartedTogetherInstallOnce) {
  const auto env = home_.env(meklo_testing::origin(server_));
  const pid_t first = home_.spawn({"--sync-once"}, env);
  const pid_t second = home_.spawn({"--sync-once"}, env);
  EXPECT_EQ(MekloHome::wait(first), 0);
  EXPECT_EQ(MekloHome::wait(second), 0);
  EXPECT_EQ(home_.count_in_log("dictionary artifact provisioned in"), 1u);
  EXPECT_EQ(home_.count_in_log("dictionary artifact download starting"), 1u);
  EXPECT_EQ(home_.count_in_log("sync once complete"), 2u);
  auto store = must(kavren::db::init_device(home_.data(), 1));
  EXPECT_TRUE(must(kavren::dict::artifact::is_provisioned(store, store.health())));
}

// A byte flipped in the middle of either database of a provisioned store,
// then one more one-shot sync. The user database is never written again and
// the run says so and fails; the dictionary is provisioned again, written
// over whole, and the run ends well.
TEST_F(SyncOnce, ADamagedDatabaseStopsItsWritesAndIsSaidOnce) {
  struct Case {
    const char* name;
    const char* file;
    const char* error;  // the one error line's words
    bool provisioned;   // the run provisions the dictionary again
  };
  const Case cases[] = {
      {"user.db, a page mid-file", "user.db", "user.db is damaged", false},
      {"user.db, an index short of its table", "user.db", "user.db is damaged", false},
      {"dictionary.db, a page mid-file", "dictionary.db", "dictionary file is damaged", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MekloHome home;
    const auto env = home.env(meklo_testing::origin(server_));
    ASSERT_EQ(home.run({"--sync-once"}, env), 0);
    const auto file = home.data() / c.file;
    ASSERT_FALSE(std::filesystem::exists(file.string() + "-wal"));
    if (std::string_view(c.name).ends_with("index short of its table")) {
      // What an old log of the same file put back leaves: an index whose
      // rows are not its table's. Only the full check compares the two.
      auto store = must(kavren::db::init_device(home.data(), 1));
      auto conn = must(store.get());
      for (int i = 0; i < 3; ++i) {
        must(conn->execute("INSERT INTO cards (id, entry_id, target_lang, inserted_at, updated_at) VALUES "
                           "(?, ?, 'eng', '2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00')",
                           fmt::format("00000000-0000-4000-8000-00000000000{}", i),
                           fmt::format("00000000-0000-4000-9000-00000000000{}", i)));
      }
      must(conn->execute_batch(
          "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'CREATE INDEX cards_entry_id_idx ON cards "
          "(target_lang)' WHERE name = 'cards_entry_id_idx'; PRAGMA writable_schema = OFF"));
    } else {
      kavren::testing::flip_middle_page(file);
    }
    const std::string damaged = support_testing::read_file(file);
    const size_t lines_before = home.log_lines().size();

    const int exit = home.run({"--sync-once"}, env);
    const bool written = support_testing::read_file(file) != damaged ||
                         (std::filesystem::exists(file.string() + "-wal") &&
                          std::filesystem::file_size(file.string() + "-wal") > 0);
    std::vector<std::string> errors;
    const auto lines = home.log_lines();
    for (size_t i = lines_before; i < lines.size(); ++i) {
      if (lines[i].find("[ERROR]") != std::string::npos || lines[i].find("[WARN]") != std::string::npos) {
        errors.push_back(lines[i]);
      }
    }
    // The table of the closing note: exit, what was said, whether written.
    std::string said;
    for (const auto& e : errors) said += "\n    " + e;
    std::printf("%s: exit %d, written %s, errors/warnings:%s\n", c.name, exit, written ? "yes" : "no", said.c_str());

    size_t named = 0;
    for (const auto& e : errors) named += e.find("[ERROR]") != std::string::npos && e.find(c.error) != std::string::npos;
    EXPECT_EQ(named, 1u);
    const bool provisioned_again = home.count_in_log("dictionary artifact provisioned in") == 2;
    EXPECT_EQ(provisioned_again, c.provisioned);
    EXPECT_EQ(written, c.provisioned);
    // Only a dictionary provisioned again makes a good run.
    EXPECT_EQ(exit, c.provisioned ? 0 : 1);
  }
}

}  // namespace
