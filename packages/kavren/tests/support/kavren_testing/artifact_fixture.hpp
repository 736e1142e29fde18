// Dictionary artifacts and feed items made by hand: a plain schema-6 file
// with a few entries, its sealed zstd body, and encrypted feed items.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cipher_utils/cipher.hpp"
#include "kavren/dict/artifact.hpp"
#include "kavren/dict/store.hpp"
#include "kavren_testing/card_fixture.hpp"
#include "sqlite/native/connection.hpp"
#include "support/json.hpp"

namespace kavren::testing {

// Builds dictionary test data along two paths. For a whole artifact, write_plain_artifact fills a
// SQLite file, and read_bytes, zstd_frame and seal then turn that file into a compressed, sealed
// body. For a feed, feed_item seals one entry's JSON without compressing it and returns text.
// Database and sealing failures throw through must, which ends the test.
struct ArtifactLanguage {
  std::string name;
  std::optional<int64_t> synced_at;
  std::optional<std::string> synced_id;
};

// A plain dictionary database at `version` holding `entries`.
inline void write_plain_artifact(const std::filesystem::path& path,
                                 const std::vector<wire::ModifiedDictionaryEntry>& entries,
                                 const std::vector<ArtifactLanguage>& languages, int32_t version = 6) {
  // ATTACH would open an existing file, and the schema would then meet the old tables.
  std::filesystem::remove(path);
  auto conn = must(sqlite::native::Connection::open(":memory:"));
  must(conn.execute("ATTACH DATABASE ? AS dict", path.string()));
  must(conn.execute_batch(dict::artifact::qualified_schema_sql("dict")));
  for (const auto& e : entries) must(dict::create_entry_from_cendra_entry(conn, e));
  for (const auto& l : languages) {
    must(conn.execute("INSERT INTO dict.languages (name, synced_at, synced_id) VALUES (?, ?, ?)", l.name, l.synced_at,
                      l.synced_id));
  }
  must(conn.execute_batch(fmt::format("PRAGMA dict.user_version = {}", version)));
}

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::vector<uint8_t> zstd_frame(std::span<const uint8_t> plain) {
  // The worst-case size for this input, so one call is enough; the resize then cuts the unused
  // tail.
  std::vector<uint8_t> out(ZSTD_compressBound(plain.size()));
  size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
  out.resize(n);
  return out;
}

inline std::vector<uint8_t> seal(std::span<const uint8_t> plain) { return must(cipher_utils::encrypt(plain)); }

inline std::string base64(std::span<const uint8_t> bytes) {
  static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around on empty input.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], A[v & 63]};
  }
  // One byte left over: 0x4D gives v = 0x4D0000, indexes 19 and 16, so "TQ==".
  if (i + 1 == bytes.size()) {
    uint32_t v = bytes[i] << 16;
    out += {A[v >> 18], A[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], '='};
  }
  return out;
}

// One item of a feed page: Base64 of the sealed JSON of the entry.
inline std::string feed_item(const wire::ModifiedDictionaryEntry& entry) {
  auto json = support::json::write(entry);
  return base64(seal(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size())));
}

}  // namespace kavren::testing
