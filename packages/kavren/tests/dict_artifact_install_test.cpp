// Installing a downloaded artifact into the encrypted dictionary: one
// transaction that either replaces everything or leaves the old dictionary.
#include <gtest/gtest.h>

#include "kavren/dict/artifact.hpp"
#include "kavren/dict/dictionaries.hpp"
#include "kavren/dict/load.hpp"
#include "kavren/dict/search.hpp"
#include "kavren_testing/artifact_fixture.hpp"
#include "sqlite/native/connection.hpp"

namespace kavren {
namespace {

using kavren::testing::must;
using kavren::testing::small_entry;
using kavren::testing::TempDir;

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.emplace(kavren::testing::open_store(dir_));
    dictionary_ = must(dict::artifact::dictionary_path(*store_, store_->health()));
    artifact_ = (dir_.path() / "dictionary.db.artifact").string();
  }

  // The dictionary the device has before the install under test.
  void install_old() {
    kavren::testing::write_plain_artifact(artifact_, {small_entry(1, "古い")}, {{"old", 5, "old-id"}});
    must(dict::artifact::install_artifact(dictionary_, artifact_));
  }

  std::vector<std::string> headwords(std::string_view query) {
    auto page = must(dict::read_entries(*store_, "jpn", query, 1, 20));
    std::vector<std::string> out;
    for (const auto& e : page.entries) out.push_back(e.headword);
    return out;
  }

  int64_t count(std::string_view sql) {
    auto conn = must(store_->get());
    return must(conn->query_one<int64_t>(sql));
  }

  TempDir dir_;
  std::optional<OpenedStore> store_;
  std::string dictionary_;
  std::string artifact_;
};

TEST_F(Install, ReplacesTheDictionaryWithTheArtifact) {
  install_old();
  kavren::testing::write_plain_artifact(artifact_, {small_entry(2, "食べる"), small_entry(3, "飲む")},
                                        {{"jpn", 1'700'000'000'000'000, "00000000-0000-4000-8000-000000000003"}});
  must(dict::artifact::install_artifact(dictionary_, artifact_));

  EXPECT_EQ(must(dict::artifact::user_version(*store_, store_->health())), 6);
  EXPECT_EQ(headwords("食べる"), std::vector<std::string>{"食べる"});
  EXPECT_TRUE(headwords("古い").empty());
  auto conn = must(store_->get());
  auto languages = must(conn->query_all<dict::Language>("SELECT name, synced_at, synced_id FROM dict.languages"));
  ASSERT_EQ(languages.size(), 1u);
  EXPECT_EQ(languages[0], (dict::Language{"jpn", 1'700'000'000'000'000, "00000000-0000-4000-8000-000000000003"}));
  // Every trigger of the schema is back, so later feed changes reach the indexes.
  EXPECT_FALSE(must(dict::artifact::ensure_schema_triggers(*conn, "dict")));
}

TEST_F(Install, AnArtifactAtAnotherSchemaIsRefusedBeforeAnythingIsWritten) {
  install_old();
  kavren::testing::write_plain_artifact(artifact_, {small_entry(2, "食べる")}, {{"jpn", {}, {}}}, 5);
  auto installed = dict::artifact::install_artifact(dictionary_, artifact_);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().display(), "artifact carries device schema 5; this build installs schema 6");
  EXPECT_EQ(headwords("古い"), std::vector<std::string>{"古い"});
  EXPECT_EQ(must(dict::artifact::user_version(*store_, store_->health())), 6);
}

// A copy that fails halfway (here the artifact's readings table has a column
// too many) rolls back: the old rows, triggers and indexes are all there.
TEST_F(Install, AFailureMidCopyLeavesTheOldDictionary) {
  install_old();
  kavren::testing::write_plain_artifact(artifact_, {small_entry(2, "食べる")}, {{"jpn", {}, {}}});
  {
    auto conn = must(sqlite::native::Connection::open(artifact_));
    must(conn.execute_batch("ALTER TABLE readings ADD COLUMN extra TEXT"));
  }
  auto installed = dict::artifact::install_artifact(dictionary_, artifact_);
  ASSERT_FALSE(installed.has_value());
  EXPECT_NE(installed.error().full().find("copy readings"), std::string::npos) << installed.error().full();
  EXPECT_EQ(headwords("古い"), std::vector<std::string>{"古い"});
  EXPECT_TRUE(headwords("食べる").empty());
  EXPECT_EQ(count("SELECT count(*) FROM dict.languages WHERE name = 'old'"), 1);
  auto conn = must(store_->get());
  EXPECT_FALSE(must(dict::artifact::ensure_schema_triggers(*conn, "dict")));
}

// The file is vacuumed only when more than a quarter of its pages are free:
// at a quarter exactly the free pages stay.
TEST(GiveBackTheDisk, VacuumsPastAQuarterOfFreePages) {
  TempDir dir;
  auto conn = must(sqlite::native::Connection::open((dir.path() / "pages.db").string()));
  // Each table's root is a page of its own; the schema fits on the first.
  must(conn.execute_batch("PRAGMA page_size = 65536; PRAGMA journal_mode = DELETE"));
  auto pages = [&] {
    return must(conn.query_one<dict::artifact::Pages>(
        "SELECT freelist_count, page_count FROM pragma_freelist_count, pragma_page_count"));
  };
  int tables = 0;
  while (pages().total < 100) must(conn.execute_batch(fmt::format("CREATE TABLE t{} (x)", tables++)));
  const int64_t total = pages().total;
  int dropped = 0;
  auto drop_until = [&](int64_t free) {
    while (dropped < free) must(conn.execute_batch(fmt::format("DROP TABLE t{}", dropped++)));
    ASSERT_EQ(pages(), (dict::artifact::Pages{free, total}));
  };
  drop_until(total / 4);
  must(dict::artifact::give_back_the_disk(conn));
  EXPECT_EQ(pages(), (dict::artifact::Pages{total / 4, total})) << "a quarter free: no VACUUM";
  drop_until(total / 4 + 1);
  must(dict::artifact::give_back_the_disk(conn));
  EXPECT_EQ(pages().free, 0) << "past a quarter: vacuumed";
  EXPECT_LT(pages().total, total);
}

}  // namespace
}  // namespace kavren
