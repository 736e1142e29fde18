#include "devserver/build_dictionary.hpp"

#include <map>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "devserver/edict.hpp"
#include "devserver/inflect.hpp"
#include "kavren/dict/artifact.hpp"
#include "kavren/dict/store.hpp"
#include "sqlite/native.hpp"

namespace devserver::dictionary {
namespace {

using zintral::api::types::ModifiedDictionaryEntry;

// Bulk loading into a file nobody else has open yet: no journal to keep.
constexpr std::string_view FAST_WRITES = "PRAGMA dict.journal_mode = OFF; PRAGMA dict.synchronous = OFF;";

void remove_file_set(const std::filesystem::path& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::filesystem::remove(path.string() + suffix, ec);
  }
}

}  // namespace

support::Result<std::vector<ModifiedDictionaryEntry>> entries_with_inflections(
    const std::filesystem::path& edict_path) {
  auto edict = TRY(edict::read_file(edict_path));
  // The part-of-speech codes of every (written form, reading) pair; an
  // entry conjugates like the lines of its headword and first reading.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> codes;
  for (const auto& line : edict.lines) {
    auto& list = codes[{line.written, line.reading.value_or(line.written)}];
    for (const auto& sense : line.senses) list.insert(list.end(), sense.pos.begin(), sense.pos.end());
  }
  auto entries = edict::build_entries(edict);
  for (auto& entry : entries) {
    std::string reading = entry.headword;
    for (const auto& p : entry.pronunciations) {
      if (p.reading) {
        reading = *p.reading;
        break;
      }
    }
    auto found = codes.find({entry.headword, reading});
    if (found == codes.end()) continue;
    if (auto conjugation = inflect::conjugation(found->second)) inflect::add_inflections(entry, *conjugation);
  }
  return entries;
}

support::Result<BuildStats> write_file(std::vector<ModifiedDictionaryEntry> entries,
                                       const std::filesystem::path& out) {
  auto started = std::chrono::steady_clock::now();
  std::filesystem::path partial = out.string() + ".partial";
  remove_file_set(partial);
  BuildStats stats;
  {
    auto conn = TRY(sqlite::native::Connection::open(":memory:"));
    TRY(sqlite::native::attach(conn, partial.string(), "dict", false).context("failed to create the dictionary file"));
    TRY(conn.execute_batch(FAST_WRITES));
    TRY(conn.execute_batch(kavren::dict::artifact::qualified_schema_sql("dict")).context("failed to lay the schema"));
    auto tx = TRY(conn.begin());
    for (auto& entry : entries) {
      stats.inflections += entry.inflections.size();
      std::string headword = entry.headword;
      auto inserted = kavren::dict::insert_entry_from_cendra_entry(conn, std::move(entry));
      if (!inserted.has_value()) {
        return std::move(inserted.error()).context(fmt::format("failed to insert the entry {}", headword));
      }
      ++stats.entries;
    }
    TRY(tx.commit());
    TRY(kavren::dict::artifact::rebuild_fts_into_one_segment(conn, "dict"));
    TRY(conn.execute_batch("VACUUM dict"));
  }
  std::error_code ec;
  std::filesystem::rename(partial, out, ec);
  if (ec) return support::Error(fmt::format("failed to move the dictionary file to {}: {}", out.string(), ec.message()));
  stats.elapsed = std::chrono::steady_clock::now() - started;
  return stats;
}

support::Result<void> write_encrypted_copy(const std::filesystem::path& plain, const std::filesystem::path& out) {
  remove_file_set(out);
  auto conn = TRY(sqlite::native::Connection::open(plain.string()));
  TRY(sqlite::native::attach(conn, out.string(), "encrypted", true).context("failed to create the encrypted copy"));
  TRY(conn.query_one<std::optional<std::string>>("SELECT sqlcipher_export('encrypted')")
          .context("failed to export the dictionary"));
  auto version = TRY(conn.query_one<int32_t>("PRAGMA main.user_version"));
  TRY(conn.execute_batch(fmt::format("PRAGMA encrypted.user_version = {}", version)));
  return support::ok();
}

support::Result<BuildStats> build(const std::filesystem::path& edict_path, const std::filesystem::path& out) {
  auto started = std::chrono::steady_clock::now();
  auto entries = TRY(entries_with_inflections(edict_path));
  auto stats = TRY(write_file(std::move(entries), out));
  stats.elapsed = std::chrono::steady_clock::now() - started;
  return stats;
}

}  // namespace devserver::dictionary
