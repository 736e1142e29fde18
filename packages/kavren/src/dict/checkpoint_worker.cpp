/*
 * Brings one language's stored entries up to date from the server's change feed. `run` fetches a
 * page, `open_page` turns its items into entries, and `apply_chunk` writes them slice by slice,
 * comparing each slice with the stored rows first. The checkpoint moves only once all slices of a
 * page are in, so a walk stopped in mid-page starts again before that page, and rows already
 * written are skipped by their equal `updated_at`. The first page can end the walk early in favour
 * of a newer artifact.
 */
#include "kavren/dict/checkpoint_worker.hpp"

#include <map>
#include <thread>

#include <fmt/format.h>

#include "cipher_utils/cipher.hpp"
#include "kavren/dict/replicator.hpp"  // set_checkpoint
#include "kavren/dict/store.hpp"
#include "kavren/models/entry.hpp"
#include "kavren/sync/walk_guard.hpp"
#include "kavren/track.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "zintral/endpoints.hpp"
#include "zintral/error.hpp"

namespace kavren::dict::checkpoint_worker {
namespace {

constexpr const char* TARGET = "kavren::dict::checkpoint_worker";
constexpr const char* DELETE_ENTRY = "DELETE FROM dict.entries WHERE uuid = ?";
// Stops before any WHERE, so that `local_rows` can append its own.
constexpr const char* ENTRY_COLUMNS = "SELECT id, uuid, lang, headword, updated_at, frequency_rank FROM dict.entries";

using zintral::api::types::ModifiedDictionaryEntry;

// Shifts six bits per character into `acc` and takes a byte whenever eight are there. "TQ==" loses
// its padding, then T (19) and Q (16) make 1232 in 12 bits, and 1232 >> 4 is 77, the letter M. One
// character outside the alphabet, a line break included, fails the whole text.
std::optional<std::vector<uint8_t>> from_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Bits already taken are never cleared; they fall off the top of the unsigned shift. `bits` is
    // at most 12 here.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Six bits left mean a lone last character, too little for a byte. Two or three last characters
  // leave 4 or 2 bits, which are dropped.
  if (bits >= 6) return std::nullopt;
  return out;
}

std::optional<support::Instant> instant_from_micros(const std::optional<int64_t>& micros) {
  if (!micros) return std::nullopt;
  return support::Instant::from_unix_micros(*micros);
}

int64_t micros_of(const support::Instant& instant) { return instant.unix_micros(); }

// The stored rows of a chunk by uuid, read with one query. An entry not stored yet has no key in
// the map.
support::Result<std::map<std::string, models::Entry>> local_rows(
    sqlite::native::Connection& conn, std::span<const ModifiedDictionaryEntry> chunk) {
  std::map<std::string, models::Entry> rows;
  if (chunk.empty()) return rows;
  std::string sql = ENTRY_COLUMNS;
  sql += " WHERE uuid IN (";
  for (size_t i = 0; i < chunk.size(); ++i) sql += i ? ", ?" : "?";
  sql += ")";
  auto st = TRY(conn.prepare(sql));
  for (size_t i = 0; i < chunk.size(); ++i) {
    TRY(st.bind(static_cast<int>(i + 1), chunk[i].id.to_string()));
  }
  while (TRY(st.step())) {
    auto row = TRY(st.row<models::Entry>());
    // The key is copied before the row is moved from, as a pair builds its first member first.
    rows.emplace(row.uuid, std::move(row));
  }
  return rows;
}

// `local` is the state before the chunk's first write and is not refreshed between entries. A
// deletion of an entry that is not stored counts as done.
support::Result<void> apply_one(sqlite::native::Connection& conn, const ModifiedDictionaryEntry& entry,
                                const std::map<std::string, models::Entry>& local, const std::string& key) {
  auto found = local.find(key);
  if (entry.deleted_at) {
    if (found == local.end()) return support::ok();
    TRY(conn.execute(DELETE_ENTRY, key));
    return support::ok();
  }
  if (found != local.end()) {
    // Tests for equality, not order: a differing time replaces the row even when the stored one is
    // later.
    if (found->second.updated_at == micros_of(entry.updated_at)) return support::ok();
    TRY(delete_and_create_entry_from_cendra_entry(conn, entry));
    return support::ok();
  }
  TRY(create_entry_from_cendra_entry(conn, entry));
  return support::ok();
}

}  // namespace

Walk Walk::new_walk(support::Instant started) { return Walk{0, 0, started, false}; }

// Keeps the feed's order, which `run` relies on when it takes the checkpoint from the last entry.
// Item numbers in errors count from 0.
support::Result<Page> open_page(const zintral::api::types::EncryptedModifiedDictionaryEntriesPage& page) {
  Page out;
  out.metadata = page.metadata;
  out.entries.reserve(page.entries.size());
  for (size_t i = 0; i < page.entries.size(); ++i) {
    auto sealed = from_base64(page.entries[i]);
    if (!sealed) return support::Error(fmt::format("feed item {} is not Base64", i));
    auto plain = TRY(cipher_utils::decrypt(*sealed).context(fmt::format("feed item {}", i)));
    out.entries.push_back(
        TRY(support::json::read_bytes<ModifiedDictionaryEntry>(std::span<const uint8_t>(plain)).context(fmt::format("feed item {}", i))));
  }
  return out;
}

// Exactly CATCH_UP_THRESHOLD rows behind still walks the feed; one more makes the artifact a
// candidate. A language without a checkpoint then takes any artifact.
bool artifact_is_newer(const zintral::api::types::ModifiedDictionaryEntriesMetadata& metadata,
                       const std::optional<support::Instant>& since, const std::optional<std::string>& since_id) {
  if (!metadata.remaining || *metadata.remaining <= CATCH_UP_THRESHOLD) return false;
  if (!metadata.artifact) return false;
  if (!since) return true;
  const auto& artifact = *metadata.artifact;
  // Compares the pair (time, id) that a checkpoint consists of; the id, compared as text, decides
  // only between equal times.
  if (artifact.updated_at != *since) return artifact.updated_at > *since;
  return artifact.id.to_string() > since_id.value_or("");
}

// Every shape check stands before the access it guards, so a 503 with another body moves on to the
// next layer. Only the first item of "errors" counts: {"errors":[{"code":"artifact_pending"}]}
// gives ArtifactPending.
std::optional<FeedRefusal> feed_refusal(const support::Error& error) {
  for (const auto& layer : error.layers()) {
    auto* client = dynamic_cast<const zintral::error::Error*>(layer.cause.get());
    if (!client || !client->cendra()) continue;
    const auto& cendra = *client->cendra();
    if (cendra.status != 503) continue;
    const auto& body = cendra.response;
    if (!body.is_object() || !body.contains("errors") || !body["errors"].is_array() || body["errors"].empty()) continue;
    const auto& first = body["errors"][0];
    if (!first.is_object() || !first.contains("code") || !first["code"].is_string()) continue;
    const auto& code = first["code"].get_ref<const std::string&>();
    if (code == "schema_unsupported") return FeedRefusal::SchemaUnsupported;
    if (code == "artifact_pending") return FeedRefusal::ArtifactPending;
  }
  return std::nullopt;
}

void log_refusal(FeedRefusal refusal, std::string_view lang) {
  if (refusal == FeedRefusal::ArtifactPending) {
    LOG_INFO(TARGET, "{}: the walk is longer than the feed serves and no newer artifact exists yet", lang);
  } else {
    LOG_WARN(TARGET,
             "{}: the walk is longer than the feed serves and this build's device schema is no longer built; "
             "update the app",
             lang);
  }
}

// The stored rows are read inside the locked transaction, so that no other holder of the lock can
// change them between comparison and write. The first failing entry ends the loop.
support::Result<void> apply_chunk(sqlite::native::Connection& conn, std::string_view lang,
                                  std::span<const ModifiedDictionaryEntry> chunk) {
  return conn.transaction_locking(artifact::DICT_WRITE_LOCK, [&](sqlite::native::Connection& c) -> support::Result<void> {
    auto local = TRY(local_rows(c, chunk));
    for (const auto& entry : chunk) {
      auto key = entry.id.to_string();
      TRY(apply_one(c, entry, local, key).context(fmt::format("{} entry {}", lang, key)));
    }
    return support::ok();
  });
}

support::Result<bool> run(KavrenPool pool, const Language& language, const zintral::Caller& caller) {
  // Fixed for the whole walk, although the stored checkpoint moves; `after` is what advances from
  // page to page.
  const auto since = instant_from_micros(language.synced_at);
  const auto& since_id = language.synced_id;
  std::optional<std::string> after;
  auto walk = Walk::new_walk(caller.clock->now());
  sync::WalkGuard guard(fmt::format("the {} dictionary feed", language.name));
  for (;;) {
    auto fetched = zintral::get_entry_modifications(caller, language.name, FEED_SCHEMA_VERSION, since, since_id, after,
                                                    PAGE_LIMIT);
    // Joins a failed fetch and an unreadable page into one result, so that one branch handles
    // both.
    support::Result<Page> opened = fetched ? open_page(*fetched) : support::Result<Page>(std::move(fetched).error());
    if (!opened) {
      // A refusal ends the walk without an error; pages applied before it keep their checkpoint.
      if (auto refusal = feed_refusal(opened.error())) {
        log_refusal(*refusal, language.name);
        track::track(pool, events::DictFeedRefused{language.name, *refusal});
        return false;
      }
      return std::move(opened).error();
    }
    auto page = std::move(*opened);
    // Asked only on the first page, before anything of it is applied, so returning true leaves
    // rows and checkpoint as they were.
    if (!after && artifact_is_newer(page.metadata, since, since_id)) {
      LOG_INFO(TARGET, "{}: {} rows behind and the artifact is newer; provisioning it instead", language.name,
               page.metadata.remaining.value_or(0));
      return true;
    }
    std::span<const ModifiedDictionaryEntry> all(page.entries);
    // 45 entries go in as 20, 20 and 5. The inner braces end the connection's scope before the
    // yield, so none is held between chunks.
    for (size_t at = 0; at < all.size(); at += CHUNK) {
      {
        auto conn = TRY(pool.get());
        TRY(apply_chunk(*conn, language.name, all.subspan(at, std::min(CHUNK, all.size() - at))));
      }
      std::this_thread::yield();
    }
    // Must follow the chunk loop: moved earlier, the checkpoint would pass entries that a failure
    // left unwritten. An empty page leaves it alone.
    if (!page.entries.empty()) {
      const auto& last = page.entries.back();
      replicator::set_checkpoint(pool, language, last.updated_at, last.id.to_string());
    }
    walk.entries += page.entries.size();
    walk.pages += 1;
    if (page.entries.size() >= FULL_PAGE) walk.full_page = true;
    if (!page.metadata.after) break;
    // The guard sees each cursor before it is followed, and its error ends the walk with this page
    // already saved.
    TRY(guard.next(*page.metadata.after));
    after = page.metadata.after;
  }
  // Pages of 500 and 37 are reported as 537 entries in 2 pages; a walk of short pages only is not
  // reported. The duration is cut to whole seconds and held at 0 or above, since a negative count
  // would turn huge as uint64_t.
  if (walk.full_page) {
    auto took = caller.clock->now() - walk.started;
    track::track(pool, events::DictCatchUp{language.name, walk.entries, walk.pages,
                                           static_cast<uint64_t>(std::max<int64_t>(
                                               0, std::chrono::duration_cast<std::chrono::seconds>(took).count()))});
  }
  return false;
}

}  // namespace kavren::dict::checkpoint_worker
