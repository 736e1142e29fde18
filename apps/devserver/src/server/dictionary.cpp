/*
 * Builds the dictionary the server offers, caches it on disk and reads its change feed in pages.
 * prepare() compares a stamp of the sources with the stored one and, when it must, runs build(),
 * which derives both editions, fills the feed, writes the plain database and seals it into the
 * artifact. load_artifact_info() then turns the cached files into the metadata that artifact()
 * hands out, and runs again after each reseal. page() and entry() share one feed connection, so
 * both hold the mutex while they query.
 */
#include "devserver/server/dictionary.hpp"

#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <span>

#include <fmt/format.h>

#include "cipher_utils/cipher.hpp"
#include "devserver/build_dictionary.hpp"
#include "devserver/server/edition.hpp"
#include "devserver/server/files.hpp"
#include "devserver/server/text_codec.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "zintral/api/types/dictionary_entry.hpp"

namespace devserver::server {
namespace {

using support::Result;
using zintral::api::types::ModifiedDictionaryEntry;
namespace fs = std::filesystem;

constexpr std::string_view LOG = "devserver::dictionary";
// Raised when the cached files' layout or content rules change.
constexpr int BUILD_VERSION = 3;
// Plaintext bytes per zstd frame.
constexpr size_t FRAME_BYTES = 4 << 20;

// The primary key is the order in which the feed is read, so a page is one range of the table. An
// id may stand under more than one time, and feed_by_id finds its newest row.
constexpr std::string_view FEED_SCHEMA = R"(
CREATE TABLE IF NOT EXISTS feed (lang TEXT NOT NULL, updated_at INTEGER NOT NULL, id TEXT NOT NULL,
  body TEXT NOT NULL, PRIMARY KEY (lang, updated_at, id)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS feed_by_id ON feed (id, updated_at);
)";
constexpr std::string_view INSERT_FEED = "INSERT OR REPLACE INTO feed (lang, updated_at, id, body) VALUES (?, ?, ?, ?)";
// Takes up strictly after a position. Many rows share one time, so the id breaks the tie: after
// (100, "b") come (100, "c") and (101, "a"), but not (100, "a").
constexpr std::string_view SELECT_PAGE =
    "SELECT updated_at, id, body FROM feed WHERE lang = ?1 AND (updated_at > ?2 OR (updated_at = ?2 AND id > ?3)) "
    "ORDER BY updated_at, id LIMIT ?4";
// The condition must stay the same as in SELECT_PAGE, or the count would not agree with the pages.
constexpr std::string_view COUNT_AFTER =
    "SELECT count(*) FROM feed WHERE lang = ?1 AND (updated_at > ?2 OR (updated_at = ?2 AND id > ?3))";
constexpr std::string_view SELECT_ENTRY = "SELECT body FROM feed WHERE id = ? ORDER BY updated_at DESC LIMIT 1";
// The languages table has to be in the file already when this runs: nothing here creates it.
constexpr std::string_view INSERT_LANGUAGE = "INSERT OR REPLACE INTO languages (name, synced_at, synced_id) VALUES (?, ?, ?)";

// A point in the feed. The comparison goes by micros, then id, as the feed's ORDER BY does, so the
// fields must keep this order. The default sorts first and so means the start of the feed.
struct Position {
  int64_t micros = INT64_MIN;
  std::string id;
  auto operator<=>(const Position&) const = default;
};

// A file's, or a directory's files', path, size and time: a change to any
// source builds the dictionary again.
std::string path_stamp(const fs::path& path) {
  // A source that is not given still takes a line, so that giving it later changes the stamp.
  if (path.empty()) return "-\n";
  std::error_code ec;
  uint64_t size = 0;
  int64_t mtime = 0;
  auto add = [&](const fs::path& p) {
    std::error_code e;
    size += fs::file_size(p, e);
    mtime = std::max<int64_t>(mtime, fs::last_write_time(p, e).time_since_epoch().count());
  };
  if (fs::is_directory(path, ec)) {
    // A directory's files come in no set order; the sum of the sizes and the latest time are the
    // same in whichever order they come. Files in nested directories are not visited.
    for (const auto& item : fs::directory_iterator(path, ec)) add(item.path());
  } else {
    add(path);
  }
  return fmt::format("{}\n{}\n{}\n", fs::absolute(path).string(), size, mtime);
}

std::string source_stamp(const dictionary::Sources& sources, const std::set<std::string>& kept) {
  std::string stamp = fmt::format("{}\n{}{}{}{}", BUILD_VERSION, path_stamp(sources.edict), path_stamp(sources.ipadic),
                                  path_stamp(sources.wordnet), path_stamp(sources.kanjidic));
  // The set is sorted, so the same words give the same stamp however they were passed.
  for (const auto& word : kept) stamp += fmt::format("kept {}\n", word);
  return stamp;
}

Result<void> write_whole(const fs::path& path, std::span<const uint8_t> bytes) {
  // The bytes go to a neighbour in the same directory first, so the rename stays within one file
  // system and replaces the old file in one step. The mode is set before that, so the final name
  // does not appear with wider permissions.
  fs::path partial = path.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) return support::Error(fmt::format("failed to write {}", partial.string()));
  }
  ::chmod(partial.c_str(), 0600);
  std::error_code ec;
  fs::rename(partial, path, ec);
  if (ec) return support::Error(fmt::format("failed to move {} into place: {}", path.string(), ec.message()));
  return support::ok();
}

Result<void> write_text(const fs::path& path, std::string_view text) {
  return write_whole(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The plain file as independent zstd frames, sealed under the payload key;
// with `pad_to`, skippable frames (which a reader passes over) make the
// sealed body at least that long.
Result<void> seal_artifact(const fs::path& plain, const fs::path& out, uint64_t pad_to = 0) {
  auto bytes = TRY(read_whole(plain));
  std::vector<uint8_t> compressed;
  // A file of 10 MiB becomes frames of 4, 4 and 2 MiB. The test for zero lets an empty file
  // through once, which gives one frame without content.
  for (size_t at = 0; at < bytes.size() || at == 0; at += FRAME_BYTES) {
    size_t n = std::min(FRAME_BYTES, bytes.size() - at);
    size_t bound = ZSTD_compressBound(n);
    size_t old = compressed.size();
    // Room for the worst case is added, then cut back to what zstd wrote, so the next frame
    // follows directly.
    compressed.resize(old + bound);
    size_t written = ZSTD_compress(compressed.data() + old, bound, bytes.data() + at, n, 3);
    if (ZSTD_isError(written)) return support::Error(fmt::format("zstd: {}", ZSTD_getErrorName(written)));
    compressed.resize(old + written);
    if (bytes.empty()) break;
  }
  const uint64_t sealed_overhead = cipher_utils::MIN_SEALED_LEN;
  while (compressed.size() + sealed_overhead < pad_to) {
    constexpr uint64_t MOST = 1u << 30;
    // A skippable frame has 8 bytes of header, which count towards the padding. With 100 bytes
    // missing the content is 92 and the size comes out exact; with 3 missing the content is 0 and
    // the bare header goes 5 over. A gap wider than one frame may fill takes further turns of the
    // loop. The loop's condition keeps the subtraction from going below zero.
    const uint64_t content = std::min(MOST, std::max<uint64_t>(pad_to - sealed_overhead - compressed.size(), 8) - 8);
    // The format wants the magic number and then the content length, 4 bytes each and
    // little-endian. They are copied below in the host's byte order, so this relies on a
    // little-endian host.
    const uint32_t magic = 0x184D2A50, length = static_cast<uint32_t>(content);
    const size_t at = compressed.size();
    compressed.resize(at + 8 + content, 0);
    std::memcpy(compressed.data() + at, &magic, 4);
    std::memcpy(compressed.data() + at + 4, &length, 4);
  }
  auto sealed = TRY(cipher_utils::encrypt(compressed).context("failed to seal the artifact"));
  TRY(write_whole(out, sealed));
  // The tag comes from the sealed bytes, not the plaintext, so sealing the same file again changes
  // it. 32 hex digits are the first 16 bytes of the digest.
  auto digest = sha256(sealed);
  return write_text(out.string() + ".etag", fmt::format("\"{}\"", hex(digest).substr(0, 32)));
}

std::string lang_of(const ModifiedDictionaryEntry& e) { return std::string(zintral::api::types::to_string(e.lang)); }

Result<void> build(const dictionary::Sources& sources, const std::set<std::string>& kept, const fs::path& dir,
                   sqlite::native::Connection& feed, const dictionary::Progress& progress) {
  auto phase = [&](std::string_view name) {
    if (progress) progress(name);
  };
  auto started = std::chrono::steady_clock::now();
  LOG_INFO(LOG, "building the dictionary from {}", sources.edict.string());
  auto entries = TRY(dictionary::entries_with_inflections(sources, progress));
  phase("deriving the second edition");
  auto editions = derive_editions(std::move(entries), kept);
  LOG_INFO(LOG, "edition 1: {} entries; edition 2: {} changed, {} added, {} deleted", editions.artifact.size(),
           editions.changed, editions.added, editions.deleted);

  // The feed holds every entry's newest form.
  phase("writing the change feed");
  // Entries with a form in edition 2. Their edition 1 form stays out of the feed, so a deleted
  // entry, for example, is there only as its deletion.
  std::set<support::Uuid> replaced;
  for (const auto& e : editions.changes) replaced.insert(e.id);
  std::map<std::string, std::string> last_id;  // per language, the artifact's position
  // Old rows have to go first: the time is part of the key, so an entry with a new time would be
  // added beside its old row, not replace it.
  TRY(feed.execute_batch("DELETE FROM feed"));
  {
    // One transaction for all the rows spares SQLite a commit for each.
    auto tx = TRY(feed.begin());
    for (const auto& e : editions.artifact) {
      auto lang = lang_of(e);
      auto id = e.id.to_string();
      // Taken before replaced entries are skipped: the position is the greatest id in the
      // artifact, whether or not the feed has a row for it.
      if (auto& last = last_id[lang]; id > last) last = id;
      if (replaced.contains(e.id)) continue;
      TRY(feed.execute(INSERT_FEED, lang, e.updated_at.unix_micros(), id, support::json::write(e)));
    }
    for (const auto& e : editions.changes) {
      TRY(feed.execute(INSERT_FEED, lang_of(e), e.updated_at.unix_micros(), e.id.to_string(), support::json::write(e)));
    }
    TRY(tx.commit());
  }

  fs::path plain = dir / "dictionary.db";
  // The move takes only the entries; last_id and artifact_at are still needed below.
  TRY(dictionary::write_file(std::move(editions.artifact), plain, progress));
  {
    // The artifact's own position in each language's feed.
    auto conn = TRY(sqlite::native::Connection::open(plain.string()));
    // Asked from this position, page() gives just the rows of edition 2: they are stamped later,
    // and no artifact entry has a greater id.
    for (const auto& [lang, id] : last_id) {
      TRY(conn.execute(INSERT_LANGUAGE, lang, editions.artifact_at.unix_micros(), id));
    }
  }
  ::chmod(plain.c_str(), 0600);
  phase("sealing the artifact");
  // Has to come after the positions are written, since it seals the file's bytes as they stand on
  // disk.
  TRY(seal_artifact(plain, dir / "artifact.bin"));
  TRY(write_text(dir / "position.txt", fmt::format("{}\n", editions.artifact_at.unix_micros())));
  LOG_INFO(LOG, "dictionary built in {:.1f} s",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return support::ok();
}

// Reads back the "micros:id" text that page() puts in a cursor. It is split at the first colon,
// and every failure gives BadCursor, so a caller can tell it from a database error.
Result<Position> read_cursor(std::string_view cursor) {
  auto text = cursor_from(cursor);
  if (!text) return support::Error::from(BadCursor{});
  auto colon = text->find(':');
  if (colon == std::string::npos) return support::Error::from(BadCursor{});
  Position p;
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + colon, p.micros);
  // The number must reach right up to the colon: "12x:abc" stops at the x and is refused, as is an
  // empty number.
  if (ec != std::errc() || ptr != text->data() + colon) return support::Error::from(BadCursor{});
  p.id = text->substr(colon + 1);
  return p;
}

}  // namespace

// plain_ is made from dir_, which is declared, and so initialised, before it.
Dictionary::Dictionary(fs::path dir, sqlite::native::Connection feed)
    : dir_(std::move(dir)), plain_(dir_ / "dictionary.db"), feed_(std::move(feed)) {}

Result<std::unique_ptr<Dictionary>> Dictionary::prepare(const dictionary::Sources& sources, const fs::path& dir,
                                                        const std::set<std::string>& kept,
                                                        const dictionary::Progress& progress) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return support::Error(fmt::format("failed to create {}: {}", dir.string(), ec.message()));
  ::chmod(dir.c_str(), 0700);
  auto feed = TRY(sqlite::native::Connection::open((dir / "feed.db").string()));
  ::chmod((dir / "feed.db").c_str(), 0600);
  TRY(feed.execute_batch(FEED_SCHEMA));
  auto stamp = source_stamp(sources, kept);
  auto cached = read_whole(dir / "source.txt");
  bool fresh = cached && *cached == stamp && fs::exists(dir / "artifact.bin") && fs::exists(dir / "artifact.bin.etag") &&
               fs::exists(dir / "dictionary.db") && fs::exists(dir / "position.txt");
  if (!fresh) {
    // The stamp goes first and is written again only after build() succeeds. A build that fails or
    // is cut short thus leaves no stamp, and the next start builds again.
    fs::remove(dir / "source.txt", ec);
    fs::remove(dir / "artifact.bin.pad", ec);  // the new artifact is sealed unpadded
    TRY(build(sources, kept, dir, feed, progress).context("failed to build the dictionary"));
    TRY(write_text(dir / "source.txt", stamp));
  } else {
    LOG_INFO(LOG, "the dictionary built from {} is cached", sources.edict.string());
  }
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<Dictionary> out(new Dictionary(dir, std::move(feed)));
  TRY(out->load_artifact_info());
  return out;
}

Result<void> Dictionary::load_artifact_info() {
  ArtifactInfo info;
  info.path = dir_ / "artifact.bin";
  std::error_code ec;
  info.size = fs::file_size(info.path, ec);
  if (ec) return support::Error(fmt::format("failed to read the artifact's size: {}", ec.message()));
  info.etag = TRY(read_whole(info.path.string() + ".etag"));
  auto position = TRY(read_whole(dir_ / "position.txt"));
  int64_t micros = 0;
  // Parsing ends at the newline after the number; text without a number leaves micros at 0.
  std::from_chars(position.data(), position.data() + position.size(), micros);
  info.updated_at = support::Instant::from_unix_micros(micros);
  // Stable for one edition: the artifact's identity is its edition, not its bytes.
  auto digest = sha256(fmt::format("artifact/{}", micros));
  std::array<uint8_t, 16> bytes{};
  std::copy_n(digest.begin(), 16, bytes.begin());
  // Sets the version digit to 8, the UUID version for custom content, and below it the two variant
  // bits: 0x3c becomes 0x8c here, and 0xff becomes 0xbf there.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x80);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  info.id = support::Uuid::from_bytes(bytes);
  // The files are read before the lock is taken, and readers see either the old info or the
  // complete new one.
  std::lock_guard lock(mutex_);
  artifact_ = std::move(info);
  return support::ok();
}

// Returns a copy, because a reference would be read after the lock is gone.
ArtifactInfo Dictionary::artifact() const {
  std::lock_guard lock(mutex_);
  return artifact_;
}

Result<DictionaryPage> Dictionary::page(std::string_view lang, std::optional<support::Instant> since,
                                        std::optional<std::string> since_id, std::optional<std::string> after,
                                        int64_t limit) {
  Position from;
  // Without since_id the id is empty, so rows stamped exactly `since` are included. A since_id
  // without `since` has no effect.
  if (since) from = Position{since->unix_micros(), since_id.value_or("")};
  // The later position wins, so a client may repeat its `since` while it follows cursors: with
  // since 100 and a cursor at 200, the page starts after 200.
  if (after) from = std::max(from, TRY(read_cursor(*after)));
  std::lock_guard lock(mutex_);
  auto rows = TRY(feed_.query_all<std::tuple<int64_t, std::string, std::string>>(SELECT_PAGE, lang, from.micros,
                                                                                  from.id, limit));
  DictionaryPage page;
  // Starts at `from` so that an empty page still counts the rest from the right place.
  Position last = from;
  for (auto& [micros, id, body] : rows) {
    last = Position{micros, id};
    page.entries.push_back(std::move(body));
  }
  page.remaining = TRY(feed_.query_one<int64_t>(COUNT_AFTER, lang, last.micros, last.id));
  // The last page carries no cursor, which ends the paging.
  if (page.remaining > 0) page.after = cursor_text(fmt::format("{}:{}", last.micros, last.id));
  return page;
}

// Empty when the feed has no such id. A deleted entry is still found, in its deleted form.
Result<std::optional<std::string>> Dictionary::entry(const support::Uuid& id) {
  std::lock_guard lock(mutex_);
  return feed_.query_optional<std::string>(SELECT_ENTRY, id.to_string());
}

// The info must be loaded again because size and ETag change with the sealed bytes; the id stays,
// as it comes from the edition's time.
Result<void> Dictionary::reseal() {
  TRY(seal_artifact(plain_, dir_ / "artifact.bin", pad_to_));
  return load_artifact_info();
}

Result<void> Dictionary::pad_artifact(uint64_t size) {
  // The cached artifact keeps its padding between starts: the size it was
  // sealed to is noted beside it, so a start with another size seals again.
  const auto noted = dir_ / "artifact.bin.pad";
  const auto was = read_whole(noted);
  const std::string now = std::to_string(size);
  // Set before the early return, so that a later reseal() pads even when the cached artifact
  // already fits.
  pad_to_ = size;
  // No note means the artifact is unpadded, which suits only size 0. With "5000" noted, 5000
  // returns here, while 0 seals again without padding and removes the note.
  if (was ? *was == now : size == 0) return support::ok();
  TRY(reseal());
  if (size == 0) {
    std::error_code ec;
    fs::remove(noted, ec);
    return support::ok();
  }
  // Noted only after sealing succeeded, so a failed attempt is tried again at the next start.
  return write_text(noted, now);
}

}  // namespace devserver::server
