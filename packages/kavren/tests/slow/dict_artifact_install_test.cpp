// The install against a write lock another connection really holds, on
// the machine's own clock.
#include <gtest/gtest.h>

#include <thread>

#include "kavren/dict/artifact.hpp"
#include "kavren_testing/artifact_fixture.hpp"

namespace kavren {
namespace {

using kavren::testing::must;
using kavren::testing::small_entry;

// Another process's feed walk may hold the dictionary's write lock for a
// moment; the install waits for it instead of failing the whole download.
TEST(Install, WaitsForAShortWriteLockOnTheDictionary) {
  kavren::testing::TempDir dir;
  auto store = kavren::testing::open_store(dir);
  const auto dictionary = must(dict::artifact::dictionary_path(store, store.health()));
  const auto artifact = (dir.path() / "dictionary.db.artifact").string();
  kavren::testing::write_plain_artifact(artifact, {small_entry(1, "古い")}, {{"old", 5, "old-id"}});
  must(dict::artifact::install_artifact(dictionary, artifact));
  kavren::testing::write_plain_artifact(artifact, {small_entry(2, "食べる")}, {{"jpn", {}, {}}});
  auto holder = must(store.get());
  must(holder->execute_batch("BEGIN; UPDATE dict.languages SET name = name WHERE 0;"));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    must(holder->execute_batch("COMMIT"));
  });
  auto installed = dict::artifact::install_artifact(dictionary, artifact);
  release.join();
  EXPECT_TRUE(installed.has_value()) << installed.error().full();
}

}  // namespace
}  // namespace kavren
