#include "kavren/db.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "kavren/dict/artifact.hpp"
#include "kavren/dict/leftovers.hpp"
#include "kavren/migrations/user_db.hpp"
#include "support/log.hpp"

namespace kavren::db {
namespace {

constexpr const char* TARGET = "kavren::db";

constexpr const char* CREATE_BOOKKEEPING =
    "CREATE TABLE IF NOT EXISTS __schema_migrations ("
    "version VARCHAR(50) PRIMARY KEY NOT NULL, "
    "run_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)";
constexpr const char* SELECT_APPLIED = "SELECT version FROM __schema_migrations ORDER BY version DESC";
constexpr const char* QUICK_CHECK = "PRAGMA main.quick_check";
// The check lists at most this many findings; the first few say enough.
constexpr size_t FINDINGS_SHOWN = 3;
constexpr const char* RECORD_APPLIED =
    "INSERT INTO __schema_migrations (version) VALUES (?) ON CONFLICT (version) DO NOTHING";

// What the runner reports: the failing version and the database's error.
support::Result<void> apply_pending(sqlite::native::Connection& conn) {
  TRY(conn.execute(CREATE_BOOKKEEPING).context("failed to create the migrations table"));
  auto applied =
      TRY(conn.query_all<std::string>(SELECT_APPLIED).context("failed to read the applied migrations"));
  for (const auto& migration : migrations::user_db()) {
    std::string version = migration.version();
    if (std::find(applied.begin(), applied.end(), version) != applied.end()) continue;
    // The record is written first: it takes the user database's write lock
    // (and that alone) before anything is read, and finds a migration that
    // another process applied since the list was read.
    auto ran = conn.transaction(
        [&](sqlite::native::Connection& c) -> support::Result<void> {
          if (TRY(c.execute(RECORD_APPLIED, version)) == 0) return support::ok();
          TRY(c.execute_batch(migration.sql));
          return support::ok();
        },
        sqlite::native::TransactionKind::Deferred);
    if (!ran.has_value()) {
      return std::move(ran).with_context(
          [&] { return fmt::format("failed to run migration {} ({})", version, migration.name); });
    }
  }
  return support::ok();
}

}  // namespace

support::Result<void> run_migrations(sqlite::native::Connection& conn) {
  auto applied = apply_pending(conn);
  if (!applied.has_value()) return support::Error(fmt::format("{:#?}", applied.error()));
  return support::ok();
}

support::Result<void> quick_check(const KavrenPool& pool) {
  auto conn = TRY(pool.get());
  auto findings = TRY(conn->query_all<std::string>(QUICK_CHECK).context("user database failed its integrity check"));
  if (findings.size() == 1 && findings.front() == "ok") return support::ok();
  std::string shown;
  for (size_t i = 0; i < findings.size() && i < FINDINGS_SHOWN; ++i) shown += (i ? "; " : "") + findings[i];
  if (findings.size() > FINDINGS_SHOWN) shown += fmt::format(" (and {} more)", findings.size() - FINDINGS_SHOWN);
  return support::Error(fmt::format("user database failed its integrity check: {}", shown));
}

namespace {

bool is_damage(const support::Error& error) {
  return sqlite::native::has_db_error(error, [](const sqlite::native::DbError& e) {
    return e.is_corrupt() || e.is_not_a_database();
  });
}

// A dictionary too damaged to open would keep the whole store shut, cards
// and all: it is data the next pass downloads again, so it is moved aside
// and the store opens with an empty one. The user database is never moved.
bool set_aside_damaged_dictionary(const std::string& dictionary_path) {
  auto probe = sqlite::native::establish_encrypted(dictionary_path);
  if (probe || !is_damage(probe.error())) return false;
  LOG_ERROR(TARGET, "dictionary file cannot be opened; moving it aside and provisioning it again: {}",
            probe.error().full());
  const std::string aside = dictionary_path + ".damaged";
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    std::filesystem::rename(dictionary_path + suffix, aside + suffix, ec);
  }
  return true;
}

}  // namespace

support::Result<KavrenPool> init(const std::string& user_path, const std::string& dictionary_path,
                                 uint32_t pool_size, sqlite::native::PoolTiming timing) {
  auto created = sqlite::native::create_pool(user_path, dictionary_path, pool_size, timing);
  if (!created && is_damage(created.error()) && set_aside_damaged_dictionary(dictionary_path)) {
    created = sqlite::native::create_pool(user_path, dictionary_path, pool_size, timing);
  }
  auto pool = TRY(std::move(created));
  {
    auto conn = TRY(pool->get());
    TRY(run_migrations(*conn));
  }
  KavrenPool store(std::move(pool));
  // A damaged dictionary is downloaded again; it must not keep the user
  // from the cards.
  if (auto ensured = dict::artifact::ensure_schema(store); !ensured) {
    if (!dict::artifact::note_damage(store, ensured.error())) return std::move(ensured).error();
  }
  dict::leftovers::remove_at_open(store, dictionary_path);
  return store;
}

support::Result<KavrenPool> init_device(const std::filesystem::path& data_dir, uint32_t pool_size,
                                        sqlite::native::PoolTiming timing) {
  // The path's own bytes, UTF-8 or not: the database must open the files in
  // the directory that was created, not in one named after a cleaned-up text.
  return init((data_dir / "user.db").native(), (data_dir / "dictionary.db").native(), pool_size, timing);
}

support::Result<void> create_data_dir(const std::filesystem::path& data_dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(data_dir, ec)) return support::ok();
  if (data_dir.has_parent_path()) {
    std::filesystem::create_directories(data_dir.parent_path(), ec);
    if (ec) {
      return support::Error(fmt::format("failed to create {}: {}", data_dir.parent_path().string(), ec.message()));
    }
  }
  if (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return support::Error(fmt::format("failed to create {}: {}", data_dir.string(), std::strerror(errno)));
  }
  // EEXIST is fine for a directory made meanwhile, not for a file in its place.
  if (!std::filesystem::is_directory(data_dir, ec)) {
    return support::Error(fmt::format("failed to create {}: {}", data_dir.string(), std::strerror(ENOTDIR)));
  }
  return support::ok();
}

}  // namespace kavren::db
