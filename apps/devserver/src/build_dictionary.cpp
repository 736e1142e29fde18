/*
 * Reads the word sources into one list of entries, loads that list into a fresh SQLite file, and
 * can copy such a file into an encrypted one. build chains the first two steps:
 * entries_with_inflections returns the Japanese entries followed by the English ones, and
 * write_file consumes them. A failed read, insert or rename ends the run with its error.
 * write_encrypted_copy is a separate step that needs a finished plain file.
 */
#include "devserver/build_dictionary.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "devserver/edict.hpp"
#include "devserver/frequency.hpp"
#include "devserver/inflect.hpp"
#include "devserver/wordnet.hpp"
#include "kavren/dict/artifact.hpp"
#include "kavren/dict/store.hpp"
#include "sqlite/native.hpp"

namespace devserver::dictionary {
namespace {

using zintral::api::types::ModifiedDictionaryEntry;

// Bulk loading into a file nobody else has open yet: no journal to keep.
constexpr std::string_view FAST_WRITES = "PRAGMA dict.journal_mode = OFF; PRAGMA dict.synchronous = OFF;";

// Takes SQLite's side files along with the database, since a leftover journal or WAL could be
// replayed into a new file of the same name. Errors are ignored: a missing file is the normal
// case.
void remove_file_set(const std::filesystem::path& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::filesystem::remove(path.string() + suffix, ec);
  }
}

}  // namespace

Sources default_sources(std::filesystem::path edict) {
  return Sources{std::move(edict), std::filesystem::path(frequency::IPADIC_DIR), std::filesystem::path(wordnet::DEFAULT_DIR),
                 std::filesystem::path(frequency::KANJIDIC_PATH)};
}

support::Result<std::vector<ModifiedDictionaryEntry>> entries_with_inflections(const Sources& sources,
                                                                              const Progress& progress) {
  // Calling an empty std::function throws, and `progress` is empty by default, hence the test.
  auto phase = [&](std::string_view name) {
    if (progress) progress(name);
  };
  phase("reading EDICT");
  auto edict = TRY(edict::read_file(sources.edict));
  std::optional<frequency::WordCosts> costs;
  if (!sources.ipadic.empty()) {
    phase("reading IPAdic's word costs");
    costs = TRY(frequency::read_ipadic(sources.ipadic).context("failed to read the word costs"));
  }
  std::optional<frequency::KanjiTable> kanji;
  if (!sources.kanjidic.empty()) {
    phase("reading KANJIDIC");
    kanji = TRY(frequency::read_kanjidic(sources.kanjidic).context("failed to read KANJIDIC"));
  }
  phase("ranking the Japanese entries");
  // The evidence points into the two locals above; null marks a source left out. With both null,
  // build_japanese skips scoring.
  auto japanese = edict::build_japanese(edict, {costs ? &*costs : nullptr, kanji ? &*kanji : nullptr});
  phase("conjugating verbs and adjectives");
  for (auto& j : japanese) {
    // Each sense conjugates by its own codes, labelled like the sense.
    std::set<std::pair<inflect::Conjugation, std::string>> done;
    // sense_codes[n] and entry.senses[n] describe the same sense. Two senses giving one
    // conjugation under 動詞 add its forms once; the same conjugation under 動詞 and 名詞・する動詞 is added
    // for both labels.
    for (size_t n = 0; n < j.sense_codes.size(); ++n) {
      for (auto c : inflect::conjugations(j.sense_codes[n])) {
        if (done.emplace(c, j.entry.senses[n].pos).second) inflect::add_inflections(j.entry, c, j.entry.senses[n].pos);
      }
    }
  }
  std::vector<ModifiedDictionaryEntry> english;
  if (!sources.wordnet.empty()) {
    phase("reading WordNet");
    auto words = TRY(wordnet::read_dir(sources.wordnet).context("failed to read WordNet"));
    // Dated by EDICT's creation day or the epoch, not the clock, so the same input gives the same
    // timestamp, as build_japanese does.
    const support::Instant updated_at =
        edict.created ? support::start_of_day_utc(*edict.created) : support::Instant::from_unix(0);
    english = wordnet::build_entries(words, wordnet::invert(japanese, words), updated_at);
    wordnet::keep_translated(english);
  }
  std::vector<ModifiedDictionaryEntry> entries;
  entries.reserve(japanese.size() + english.size());
  // Empties the Japanese entries, so this has to follow wordnet::invert, which reads them.
  for (auto& j : japanese) entries.push_back(std::move(j.entry));
  for (auto& e : english) entries.push_back(std::move(e));
  return entries;
}

support::Result<BuildStats> write_file(std::vector<ModifiedDictionaryEntry> entries,
                                       const std::filesystem::path& out, const Progress& progress) {
  auto phase = [&](std::string_view name) {
    if (progress) progress(name);
  };
  phase("writing the entries");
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
      // Counted, and the headword copied, before the entry is moved into the insert.
      stats.inflections += entry.inflections.size();
      std::string headword = entry.headword;
      auto inserted = kavren::dict::insert_entry_from_cendra_entry(conn, std::move(entry));
      if (!inserted.has_value()) {
        return std::move(inserted.error()).context(fmt::format("failed to insert the entry {}", headword));
      }
      ++stats.entries;
    }
    TRY(tx.commit());
    phase("indexing the search");
    TRY(kavren::dict::artifact::rebuild_fts_into_one_segment(conn, "dict"));
    // SQLite refuses VACUUM inside a transaction, so the commit comes first.
    TRY(conn.execute_batch("VACUUM dict"));
  }
  std::error_code ec;
  // Until here `out` is untouched, so an earlier failure leaves the old file in place and at most
  // a partial one, which the next run removes.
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
  // sqlcipher_export does not carry user_version over, so it is copied by hand.
  auto version = TRY(conn.query_one<int32_t>("PRAGMA main.user_version"));
  TRY(conn.execute_batch(fmt::format("PRAGMA encrypted.user_version = {}", version)));
  return support::ok();
}

support::Result<BuildStats> build(const Sources& sources, const std::filesystem::path& out) {
  auto started = std::chrono::steady_clock::now();
  auto entries = TRY(entries_with_inflections(sources));
  auto stats = TRY(write_file(std::move(entries), out));
  // Replaces write_file's own time with one that includes reading the sources.
  stats.elapsed = std::chrono::steady_clock::now() - started;
  return stats;
}

}  // namespace devserver::dictionary
