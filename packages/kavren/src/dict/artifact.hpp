// The dictionary database's schema: the embedded script, the start-up check
// that gives an empty or outdated file the grace schema, the version queries
// and the repair of the triggers that keep the full-text indexes current.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "kavren/events.hpp"
#include "kavren/platform/native.hpp"
#include "kavren/pool.hpp"
#include "kavren/store_health.hpp"
#include "kavren/sync/progress.hpp"
#include "sqlite/native/connection.hpp"
#include "support/error.hpp"
#include "zintral/artifact.hpp"

namespace kavren::dict::artifact {

inline constexpr int32_t SCHEMA_VERSION = 6;
// The application id that marks the grace schema (user_version 0).
inline constexpr int32_t GRACE_APPLICATION_ID = 6;

// Takes the write lock of `dict` alone, before a transaction's first read,
// by a write that changes nothing (BEGIN IMMEDIATE would lock the user
// database as well).
inline constexpr std::string_view DICT_WRITE_LOCK = "UPDATE dict.languages SET name = name WHERE 0";

// Creates the whole schema at SCHEMA_VERSION in an empty database.
extern const std::string_view DICTIONARY_SCHEMA;

struct CountRow {
  int64_t count = 0;
  bool operator==(const CountRow&) const = default;
};
struct ApplicationIdRow {
  int32_t application_id = 0;
  bool operator==(const ApplicationIdRow&) const = default;
};
struct UserVersionRow {
  int32_t user_version = 0;
  bool operator==(const UserVersionRow&) const = default;
};

// The script with every created object, pragma and trigger name qualified
// by `schema`; tables named inside statements stay unqualified.
std::string qualified_schema_sql(std::string_view schema);
// The byte position at which the object name of a schema statement's first
// line begins, or nothing when the line starts no such statement.
std::optional<size_t> schema_object_start(std::string_view line);

support::Result<void> ensure_schema(const KavrenPool& pool);
// True when `error` is the dictionary file failing as damaged (a page that
// is malformed or fails authentication). `health` is then marked: the
// dictionary's user version reads as 0, so the next dictionary pass wipes
// and provisions it again. Logged once per store. A read of the dictionary
// returns its failure; whoever holds the health notes it.
bool note_damage(StoreHealth& health, const support::Error& error);
// Marks the store's dictionary as damaged for a finding of its own (the
// integrity check's), logged as note_damage logs.
void mark_damaged(StoreHealth& health, const support::Error& finding);
// The user version of `dict` as its file says.
support::Result<int32_t> file_version(const KavrenPool& pool);
// The user version of `dict`, 0 while `health` marks it damaged.
support::Result<int32_t> user_version(const KavrenPool& pool, const StoreHealth& health);
support::Result<bool> is_provisioned(const KavrenPool& pool, const StoreHealth& health);
// The store's own dictionary file, not the stand-in that may be attached.
support::Result<std::string> dictionary_path(const KavrenPool& pool, const StoreHealth& health);
support::Result<void> check_artifact_schema(int32_t user_version);

// Rebuilds the triggers of `schema` unless their names and texts are the
// script's; true when it rebuilt them.
support::Result<bool> ensure_schema_triggers(sqlite::native::Connection& conn, std::string_view schema);
support::Result<void> repair_schema_triggers(const KavrenPool& pool);

// Drops every trigger, then every virtual table, then every other table of `schema`.
support::Result<void> wipe_schema(sqlite::native::Connection& conn, std::string_view schema);
// Rebuilds each full-text index of `schema` and merges it into one segment.
support::Result<void> rebuild_fts_into_one_segment(sqlite::native::Connection& conn, std::string_view schema);

// Free and total pages of the connection's main database.
struct Pages {
  int64_t free = 0;
  int64_t total = 0;
  bool operator==(const Pages&) const = default;
};

// Vacuums when more than a quarter of the pages are free, then empties the
// write-ahead log.
support::Result<void> give_back_the_disk(sqlite::native::Connection& conn);

// Copies the plain schema-6 database at `artifact_path` into the encrypted
// dictionary at `dictionary_path` in one transaction, replacing everything.
// A dictionary known (or found) to be damaged is replaced as a whole file.
support::Result<void> install_artifact(const std::string& dictionary_path, const std::string& artifact_path,
                                       bool damaged = false);

// The dictionary is too damaged to be written over (its first page does not
// read): the new one waits beside it as a whole file, the ready file, for
// install_ready to put it in its place.
struct DictionaryUnwritable final : support::Cause {
  [[nodiscard]] std::string message() const override {
    return "the dictionary file cannot be written over; the new one waits beside it";
  }
};
// Another process has the damaged dictionary open: the ready file waits.
struct ReadyWaits final : support::Cause {
  [[nodiscard]] std::string message() const override {
    return "the damaged dictionary is open in another process; the downloaded one replaces it at the next pass "
           "or start that finds it free";
  }
};

// The file at `path`, on a connection of its own, is a sound dictionary at
// SCHEMA_VERSION.
support::Result<void> check_dictionary_file(const std::string& path);
// True when a sound dictionary at SCHEMA_VERSION waits in the ready file; one
// that is damaged or at another schema is removed, one that cannot be read
// just now is kept and the failure returned.
support::Result<bool> ready_waits(const std::string& dictionary_path);
// The ready file and the logs a connection on it may have left.
void remove_ready(const std::string& dictionary_path);
// Moves the damaged dictionary and its logs aside (leftovers::set_aside_path),
// the logs first. This process's pooled connections must not be open on it.
support::Result<void> set_aside(const std::string& dictionary_path);
// Puts the ready file in the dictionary's place, unless another process has
// the dictionary open (ReadyWaits): the damaged file and its logs are moved
// aside, the ready file renamed into place, and the damaged copy removed.
// This process's pooled connections must not be open on it (see
// KavrenPool::renew_around).
support::Result<void> install_ready(const std::string& dictionary_path);

// What ends a download early: a stop request, checked at every chunk, and a
// check of the announced length made before the first chunk is written.
struct DownloadGuard {
  std::stop_token stop;
  std::function<support::Result<void>(uint64_t content_length)> announced;
};

// Streams the artifact into `sink`: each chunk decrypted, decompressed and
// written as it arrives; the tag is checked after the last one. `progress`
// receives the MiB counts when the size is known.
support::Result<zintral::ArtifactResponse> download_artifact(const zintral::ArtifactTime& time,
                                                            platform::native::ArtifactSink sink,
                                                            const sync::ProgressCallback& progress,
                                                            const DownloadGuard& guard = {});
// The same through a chunk source other than the server (tests, benchmarks).
using ArtifactSource =
    std::function<support::Result<zintral::ArtifactResponse>(const zintral::ChunkHandler& on_chunk)>;
support::Result<zintral::ArtifactResponse> download_artifact_from(const ArtifactSource& source,
                                                                 platform::native::ArtifactSink sink,
                                                                 const sync::ProgressCallback& progress,
                                                                 const DownloadGuard& guard = {});

// Creates (or truncates) the file at `path` and downloads into it. From the
// server, the sealed body is kept beside it while it arrives, and a body an
// earlier, cut download kept is continued when the artifact is the same.
support::Result<zintral::ArtifactResponse> provision(const std::string& path, const zintral::ArtifactTime& time,
                                                     const sync::ProgressCallback& progress,
                                                     const ArtifactSource& source = {},
                                                     const DownloadGuard& guard = {});

// True when the chain says the artifact was replaced on the server; then
// also warns that the download starts over.
bool replaced(const support::Error& error);
// Records "sync.recover" for the dictionaries with `fallback`.
void recovered(const KavrenPool& pool, events::Fallback fallback);
// The recoveries a download made on its way, each warned about and recorded.
void recovered_on_the_way(const KavrenPool& pool, const zintral::ArtifactResponse& response, bool restarted);

}  // namespace kavren::dict::artifact

template <>
struct sqlite::native::FromRow<kavren::dict::artifact::Pages> {
  static support::Result<kavren::dict::artifact::Pages> read(const Statement& st) {
    return kavren::dict::artifact::Pages{TRY(st.column<int64_t>(0)), TRY(st.column<int64_t>(1))};
  }
};
template <>
struct sqlite::native::FromRow<kavren::dict::artifact::CountRow> {
  static support::Result<kavren::dict::artifact::CountRow> read(const Statement& st) {
    return kavren::dict::artifact::CountRow{TRY(st.column<int64_t>(0))};
  }
};
template <>
struct sqlite::native::FromRow<kavren::dict::artifact::ApplicationIdRow> {
  static support::Result<kavren::dict::artifact::ApplicationIdRow> read(const Statement& st) {
    return kavren::dict::artifact::ApplicationIdRow{TRY(st.column<int32_t>(0))};
  }
};
template <>
struct sqlite::native::FromRow<kavren::dict::artifact::UserVersionRow> {
  static support::Result<kavren::dict::artifact::UserVersionRow> read(const Statement& st) {
    return kavren::dict::artifact::UserVersionRow{TRY(st.column<int32_t>(0))};
  }
};
