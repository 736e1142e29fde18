/*
 * Reads and writes rows of the settings table with one SQL statement per step, each function
 * borrowing a pool connection for its own duration and passing a failed check-out or statement
 * back to the caller.
 */
#include "kavren/settings.hpp"

#include "support/uuid.hpp"

namespace kavren::settings {
namespace {

constexpr const char* SELECT_VALUE = "SELECT value FROM settings WHERE key = ? LIMIT 1";
// The numbered ?2 is used twice, so the value is bound once for both the insert and the update.
constexpr const char* UPSERT_VALUE =
    "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = ?2";
constexpr const char* DELETE_KEY = "DELETE FROM settings WHERE key = ?";
constexpr const char* INSERT_IF_ABSENT = "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT DO NOTHING";

constexpr std::string_view INSTALL_ID = "install_id";
constexpr std::string_view DICTIONARY_EDITION = "dictionary.edition";

}  // namespace

support::Result<std::optional<std::string>> get(const KavrenPool& pool, std::string_view key) {
  auto conn = TRY(pool.get());
  return conn->query_optional<std::string>(SELECT_VALUE, key);
}

support::Result<void> set(const KavrenPool& pool, std::string_view key, std::string_view value) {
  auto conn = TRY(pool.get());
  TRY(conn->execute(UPSERT_VALUE, key, value));
  return support::ok();
}

support::Result<void> remove(const KavrenPool& pool, std::string_view key) {
  auto conn = TRY(pool.get());
  TRY(conn->execute(DELETE_KEY, key));
  return support::ok();
}

support::Result<std::string> install_id(const KavrenPool& pool, support::Random& random) {
  // The usual path only reads, so a stored id is returned even while the pool is read-only. The
  // lookup gives its connection back before the next line borrows one, so this call never holds
  // two at once.
  if (auto stored = TRY(get(pool, INSTALL_ID))) return std::move(*stored);
  auto conn = TRY(pool.get());
  // Two processes may both get here; the second insert is ignored and both
  // read back the value that won.
  TRY(conn->execute(INSERT_IF_ABSENT, INSTALL_ID, support::Uuid::v4(random).to_string()));
  return conn->query_one<std::string>(SELECT_VALUE, INSTALL_ID);
}

support::Result<void> set_dictionary_edition(const KavrenPool& pool, std::string_view edition) {
  return set(pool, DICTIONARY_EDITION, edition);
}

}  // namespace kavren::settings
