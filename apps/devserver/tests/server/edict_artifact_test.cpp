// The whole of EDICT as the server offers it: the artifact built once into a
// data directory kept in the build tree, downloaded and compared with its
// schema-6 file, and edition 2 counted from the artifact's checkpoint.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "devserver/edict.hpp"
#include "devserver/server/text_codec.hpp"
#include "devserver_process.hpp"
#include "sqlite/native/connection.hpp"
#include "support_testing/must.hpp"
#include "support_testing/temp_dir.hpp"
#include "zintral/artifact.hpp"
#include "zintral/endpoints.hpp"
#include "zintral_testing/artifact_sink.hpp"
#include "zintral_testing/client_fixture.hpp"

namespace {

using support_testing::must;

std::string file_sha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  return devserver::server::hex(devserver::server::sha256(bytes));
}

TEST(EdictArtifact, WholeDictionaryDownloadsAndItsFeedHoldsEditionTwo) {
  devserver_testing::DevserverProcess server(MEKLO_EDICT_CACHE_DIR, {}, devserver::edict::DEFAULT_PATH);
  zintral_testing::ClientFixture client(server.port(), 1.0);
  support_testing::TempDir out;
  zintral_testing::ArtifactSink sink(out.path() / "artifact.db");
  auto response = must(zintral::get_dictionary_artifact(6, client.artifact_time(), [&](auto chunk, uint64_t received, auto length) { return sink.on_chunk(chunk, received, length); }));
  must(sink.finish());
  EXPECT_GT(response.bytes, 10u << 20);
  auto plain_path = server.data() / "dictionary" / "dictionary.db";
  EXPECT_EQ(file_sha256(out.path() / "artifact.db"), file_sha256(plain_path));

  auto plain = must(sqlite::native::Connection::open(plain_path.string()));
  EXPECT_GT(must(plain.query_one<int64_t>("SELECT count(*) FROM entries")), 150'000);
  auto [synced_at, synced_id] =
      must(plain.query_one<std::tuple<int64_t, std::string>>("SELECT synced_at, synced_id FROM languages WHERE name = 'jpn'"));
  auto first = must(zintral::get_entry_modifications({}, "jpn", 6, support::Instant::from_unix_micros(synced_at), synced_id,
                                                     std::nullopt, 500));
  auto total = static_cast<int64_t>(first.entries.size()) + first.metadata.remaining.value_or(0);
  // Some hundreds each of changed, added and deleted entries.
  EXPECT_GT(total, 600);
  EXPECT_LT(total, 3000);
}

}  // namespace
