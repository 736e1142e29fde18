#include "kavren/db.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "kavren/dict/artifact.hpp"
#include "kavren/migrations/user_db.hpp"
#include "support/utf8.hpp"

namespace kavren::db {
namespace {

constexpr const char* CREATE_BOOKKEEPING =
    "CREATE TABLE IF NOT EXISTS __schema_migrations ("
    "version VARCHAR(50) PRIMARY KEY NOT NULL, "
    "run_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)";
constexpr const char* SELECT_APPLIED = "SELECT version FROM __schema_migrations ORDER BY version DESC";
constexpr const char* SELECT_ONE_APPLIED = "SELECT count(*) FROM __schema_migrations WHERE version = ?";
constexpr const char* RECORD_APPLIED = "INSERT INTO __schema_migrations (version) VALUES (?)";

// Path bytes as UTF-8 text; invalid sequences become U+FFFD.
std::string lossy_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = support::utf8::sequence_length(bytes, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

// What the runner reports: the failing version and the database's error.
support::Result<void> apply_pending(sqlite::native::Connection& conn) {
  TRY(conn.execute(CREATE_BOOKKEEPING).context("failed to create the migrations table"));
  auto applied =
      TRY(conn.query_all<std::string>(SELECT_APPLIED).context("failed to read the applied migrations"));
  for (const auto& migration : migrations::user_db()) {
    std::string version = migration.version();
    if (std::find(applied.begin(), applied.end(), version) != applied.end()) continue;
    auto ran = conn.transaction([&](sqlite::native::Connection& c) -> support::Result<void> {
      // Another process may have applied it since the list was read; the
      // immediate transaction makes this check and the run one step.
      if (TRY(c.query_one<int64_t>(SELECT_ONE_APPLIED, version)) > 0) return support::ok();
      TRY(c.execute_batch(migration.sql));
      TRY(c.execute(RECORD_APPLIED, version));
      return support::ok();
    });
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

support::Result<KavrenPool> init(const std::string& user_path, const std::string& dictionary_path,
                                 uint32_t pool_size, sqlite::native::PoolTiming timing) {
  auto pool = TRY(sqlite::native::create_pool(user_path, dictionary_path, pool_size, timing));
  {
    auto conn = TRY(pool->get());
    TRY(run_migrations(*conn));
  }
  KavrenPool store(std::move(pool));
  TRY(dict::artifact::ensure_schema(store));
  return store;
}

support::Result<KavrenPool> init_device(const std::filesystem::path& data_dir, uint32_t pool_size,
                                        sqlite::native::PoolTiming timing) {
  return init(lossy_text(data_dir / "user.db"), lossy_text(data_dir / "dictionary.db"), pool_size, timing);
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
