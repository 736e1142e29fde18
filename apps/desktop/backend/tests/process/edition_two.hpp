// What a device holds after it walked edition 2 of the development server's
// dictionary from the artifact's checkpoint.
#pragma once

#include <gtest/gtest.h>

#include "devserver_process.hpp"
#include "kavren/dict/artifact.hpp"
#include "kavren/dict/checkpoint_worker.hpp"
#include "kavren/dict/load.hpp"
#include "kavren/pool.hpp"
#include "sqlite/native/connection.hpp"
#include "support_testing/must.hpp"
#include "zintral/endpoints.hpp"
#include "zintral_testing/client_fixture.hpp"

namespace meklo_testing {

namespace wire = zintral::api::types;
using support_testing::must;

inline std::string origin(const devserver_testing::DevserverProcess& server) {
  return "http://127.0.0.1:" + std::to_string(server.port());
}

// Edition 2 as the feed serves it from the artifact's checkpoint.
inline std::vector<wire::ModifiedDictionaryEntry> edition_two(const devserver_testing::DevserverProcess& server) {
  auto plain = must(sqlite::native::Connection::open((server.data() / "dictionary/dictionary.db").string()));
  auto [at, id] = must(plain.query_one<std::tuple<int64_t, std::string>>(
      "SELECT synced_at, synced_id FROM languages WHERE name = 'jpn'"));
  zintral_testing::ClientFixture client(server.port(), 1.0);
  std::vector<wire::ModifiedDictionaryEntry> changes;
  std::optional<std::string> after;
  do {
    auto page = must(kavren::dict::checkpoint_worker::open_page(must(zintral::get_entry_modifications({},
        "jpn", 6, support::Instant::from_unix_micros(at), id, after, 500))));
    changes.insert(changes.end(), page.entries.begin(), page.entries.end());
    after = page.metadata.after;
  } while (after);
  return changes;
}

// Every change of edition 2 reads back: a changed entry changed, a deleted one gone.
inline void expect_edition_two(const kavren::OpenedStore& store, const devserver_testing::DevserverProcess& server) {
  EXPECT_TRUE(must(kavren::dict::artifact::is_provisioned(store, store.health())));
  size_t deleted = 0, kept = 0;
  for (const auto& change : edition_two(server)) {
    auto local = kavren::dict::get_entry(store, change.id.to_string());
    if (change.deleted_at) {
      ++deleted;
      EXPECT_FALSE(local.has_value()) << change.id.to_string();
    } else {
      ++kept;
      ASSERT_TRUE(local.has_value()) << change.id.to_string();
      EXPECT_EQ(local->headword, change.headword);
    }
  }
  EXPECT_GT(deleted, 0u);
  EXPECT_GT(kept, 0u);
}

}  // namespace meklo_testing
