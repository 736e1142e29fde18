// The one-shot sync of a fresh home against the whole of EDICT: the search
// finds 食べる for たべました afterwards, and a second run downloads nothing.
#include <gtest/gtest.h>

#include "devserver/edict.hpp"
#include "edition_two.hpp"
#include "kavren/db.hpp"
#include "kavren/dict/search.hpp"
#include "meklo_run.hpp"

namespace {

using meklo_testing::MekloHome;
using support_testing::must;

TEST(SyncOnceEdict, ProvisionsTheWholeDictionary) {
  devserver_testing::DevserverProcess server(MEKLO_EDICT_CACHE_DIR, {}, devserver::edict::DEFAULT_PATH);
  MekloHome home;
  ASSERT_EQ(home.run({"--sync-once"}, home.env(meklo_testing::origin(server))), 0);
  EXPECT_EQ(home.count_in_log("sync once complete"), 1u);
  {
    auto store = must(kavren::db::init_device(home.data(), 1));
    meklo_testing::expect_edition_two(store, server);
    auto page = must(kavren::dict::read_entries(store, "jpn", "たべました", 1, 10));
    ASSERT_FALSE(page.entries.empty());
    EXPECT_EQ(page.entries.front().headword, "食べる");
  }
  ASSERT_EQ(home.run({"--sync-once"}, home.env(meklo_testing::origin(server))), 0);
  EXPECT_EQ(home.count_in_log("dictionary artifact download starting"), 1u);
}

}  // namespace
