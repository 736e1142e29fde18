/*
 * Keeps the server's accounts, token digests, feed records, settings and events in one SQLite
 * file, each method running one fixed statement with its values bound. Opening creates the
 * directory and tables, then reads the highest stored stamp so that numbering goes on after a
 * restart. A caller that changes a record takes a stamp from the store first and passes it back
 * with the body; clients then page through the changes by stamp. Lookups that find nothing succeed
 * with an empty optional, while database failures come back as errors.
 */
#include "devserver/server/store.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

namespace devserver::server {
namespace {

using support::Result;

// The batch runs at every open, so each statement has to be repeatable. A table that exists is
// left as it is: a column added here does not reach an older database. WAL mode stays with the
// file, but synchronous belongs to the connection and must be set each time; with NORMAL a power
// cut may lose the last commits without corrupting the file. The records_feed index matches the
// feed query's two equalities and its stamp range, which the primary key, ending in id, cannot
// serve in order.
constexpr std::string_view SCHEMA = R"(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS users (id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, profile TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tokens (digest TEXT PRIMARY KEY, user_id TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS records (
  kind TEXT NOT NULL, user_id TEXT NOT NULL, id TEXT NOT NULL, stamp INTEGER NOT NULL, body TEXT NOT NULL,
  PRIMARY KEY (kind, user_id, id)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS records_feed ON records (kind, user_id, stamp);
CREATE TABLE IF NOT EXISTS settings (user_id TEXT NOT NULL, kind TEXT NOT NULL, body TEXT NOT NULL,
  PRIMARY KEY (user_id, kind)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS installs (id TEXT PRIMARY KEY, body TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS feedback (id INTEGER PRIMARY KEY, user_id TEXT NOT NULL, body TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY, user_id TEXT, body TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS parameters (user_id TEXT PRIMARY KEY, body TEXT NOT NULL) WITHOUT ROWID;
)";

constexpr std::string_view SELECT_USER_BY_EMAIL = "SELECT id, email, profile FROM users WHERE email = ?";
constexpr std::string_view SELECT_USER = "SELECT id, email, profile FROM users WHERE id = ?";
// Only a clash of id turns into an update. An email that another id already holds breaks the
// UNIQUE constraint, and the statement fails.
constexpr std::string_view UPSERT_USER =
    "INSERT INTO users (id, email, profile) VALUES (?, ?, ?) "
    "ON CONFLICT (id) DO UPDATE SET email = excluded.email, profile = excluded.profile";
constexpr std::string_view INSERT_TOKEN = "INSERT INTO tokens (digest, user_id) VALUES (?, ?)";
constexpr std::string_view SELECT_TOKEN = "SELECT user_id FROM tokens WHERE digest = ?";
constexpr std::string_view DELETE_TOKEN = "DELETE FROM tokens WHERE digest = ?";
constexpr std::string_view SELECT_RECORD = "SELECT body FROM records WHERE kind = ? AND user_id = ? AND id = ?";
constexpr std::string_view UPSERT_RECORD =
    "INSERT INTO records (kind, user_id, id, stamp, body) VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT (kind, user_id, id) DO UPDATE SET stamp = excluded.stamp, body = excluded.body";
// Paging by stamp alone relies on distinct stamps. If two rows shared one and the limit fell
// between them, the next page, asking for a greater stamp, would skip the second.
constexpr std::string_view SELECT_FEED =
    "SELECT stamp, body FROM records WHERE kind = ? AND user_id = ? AND stamp > ? ORDER BY stamp LIMIT ?";
constexpr std::string_view SELECT_HEAD = "SELECT max(stamp) FROM records WHERE kind = ? AND user_id = ?";
constexpr std::string_view SELECT_LAST_STAMP = "SELECT max(stamp) FROM records";
constexpr std::string_view SELECT_SETTINGS = "SELECT body FROM settings WHERE user_id = ? ORDER BY kind";
constexpr std::string_view SELECT_SETTING = "SELECT body FROM settings WHERE user_id = ? AND kind = ?";
constexpr std::string_view UPSERT_SETTING =
    "INSERT INTO settings (user_id, kind, body) VALUES (?, ?, ?) "
    "ON CONFLICT (user_id, kind) DO UPDATE SET body = excluded.body";
constexpr std::string_view SELECT_INSTALL = "SELECT body FROM installs WHERE id = ?";
constexpr std::string_view UPSERT_INSTALL =
    "INSERT INTO installs (id, body) VALUES (?, ?) ON CONFLICT (id) DO UPDATE SET body = excluded.body";
constexpr std::string_view INSERT_FEEDBACK = "INSERT INTO feedback (user_id, body) VALUES (?, ?)";
constexpr std::string_view INSERT_EVENTS = "INSERT INTO events (user_id, body) VALUES (?, ?)";
constexpr std::string_view SELECT_EVENTS = "SELECT body FROM events ORDER BY id";
constexpr std::string_view SELECT_PARAMETERS = "SELECT body FROM parameters WHERE user_id = ?";
constexpr std::string_view UPSERT_PARAMETERS =
    "INSERT INTO parameters (user_id, body) VALUES (?, ?) ON CONFLICT (user_id) DO UPDATE SET body = excluded.body";

using UserRow = std::tuple<std::string, std::string, std::string>;

std::optional<StoredUser> to_user(std::optional<UserRow> row) {
  if (!row) return std::nullopt;
  return StoredUser{std::get<0>(*row), std::get<1>(*row), std::get<2>(*row)};
}

}  // namespace

// These names are stored in the kind column, so changing one would hide the rows already written
// under it.
std::string_view feed_kind(Feed feed) {
  switch (feed) {
    case Feed::Cards: return "cards";
    case Feed::Reviews: return "reviews";
    case Feed::ReviewSessions: return "review_sessions";
  }
  return "cards";
}

Result<Store> Store::open(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return support::Error(fmt::format("failed to create the data directory {}: {}", dir.string(), ec.message()));
  ::chmod(dir.c_str(), 0700);
  // The umask stays narrowed until the schema has run, since SQLite may create files as late as
  // that, the WAL among them. It belongs to the whole process, so both branches put it back before
  // anything returns.
  auto path = dir / "devserver.db";
  // Files the database creates get 0600.
  mode_t old = ::umask(077);
  auto conn = sqlite::native::Connection::open(path.string());
  if (conn) {
    auto laid = conn->execute_batch(SCHEMA);
    ::umask(old);
    if (!laid) return std::move(laid.error()).context("failed to lay the server schema");
  } else {
    ::umask(old);
    return std::move(conn.error()).context(fmt::format("failed to open {}", path.string()));
  }
  Store store(std::move(*conn));
  // The highest stamp is taken over all users and kinds, as one counter serves them all. On an
  // empty table max() gives a single NULL row, hence the optional inside query_one, and counting
  // starts from 0.
  store.last_stamp_ = TRY(store.conn_.query_one<std::optional<int64_t>>(SELECT_LAST_STAMP)).value_or(0);
  return store;
}

// Follows the clock in microseconds but steps by one when the clock stands still or goes back:
// after 1000, a clock at 1000 gives 1001, and one at 900 then gives 1002. The counter lives in
// memory, so a stamp that was never stored with a record may be given again after a restart.
Result<int64_t> Store::next_stamp(support::Instant now) {
  last_stamp_ = std::max(now.unix_micros(), last_stamp_ + 1);
  return last_stamp_;
}

Result<std::optional<StoredUser>> Store::user_by_email(std::string_view email) {
  return to_user(TRY(conn_.query_optional<UserRow>(SELECT_USER_BY_EMAIL, email)));
}

Result<std::optional<StoredUser>> Store::user(std::string_view id) {
  return to_user(TRY(conn_.query_optional<UserRow>(SELECT_USER, id)));
}

Result<void> Store::put_user(const StoredUser& user) {
  TRY(conn_.execute(UPSERT_USER, user.id, user.email, user.profile));
  return support::ok();
}

// A plain insert: a digest already present is an error, not a change of owner.
Result<void> Store::add_token(std::string_view digest, std::string_view user_id) {
  TRY(conn_.execute(INSERT_TOKEN, digest, user_id));
  return support::ok();
}

Result<std::optional<std::string>> Store::token_user(std::string_view digest) {
  return conn_.query_optional<std::string>(SELECT_TOKEN, digest);
}

Result<void> Store::revoke_token(std::string_view digest) {
  TRY(conn_.execute(DELETE_TOKEN, digest));
  return support::ok();
}

Result<std::optional<std::string>> Store::record(Feed feed, std::string_view user_id, std::string_view id) {
  return conn_.query_optional<std::string>(SELECT_RECORD, feed_kind(feed), user_id, id);
}

// Replacing a record also moves it to the new stamp. The feed thus holds one row per record, its
// latest body, and a client that has read past the old stamp meets it again. The stamp is the
// caller's, normally fresh from next_stamp; an older one would put the change behind clients that
// have already read further.
Result<void> Store::put_record(Feed feed, std::string_view user_id, std::string_view id, int64_t stamp,
                               std::string_view body) {
  TRY(conn_.execute(UPSERT_RECORD, feed_kind(feed), user_id, id, stamp, body));
  return support::ok();
}

Result<std::vector<FeedRow>> Store::feed(Feed feed, std::string_view user_id, std::optional<int64_t> since,
                                         std::optional<int64_t> after, int64_t limit) {
  // The later bound wins, and a missing one counts as the lowest integer: since 100 and after 250
  // read from 251 on, and with neither the feed starts at its first row.
  int64_t from = std::max(since.value_or(INT64_MIN), after.value_or(INT64_MIN));
  auto rows = TRY(conn_.query_all<std::tuple<int64_t, std::string>>(SELECT_FEED, feed_kind(feed), user_id, from, limit));
  std::vector<FeedRow> out;
  out.reserve(rows.size());
  for (auto& [stamp, body] : rows) out.push_back(FeedRow{stamp, std::move(body)});
  return out;
}

// Empty when the user has no records of this kind, as max() over no rows is NULL.
Result<std::optional<int64_t>> Store::head(Feed feed, std::string_view user_id) {
  return conn_.query_one<std::optional<int64_t>>(SELECT_HEAD, feed_kind(feed), user_id);
}

Result<std::vector<std::string>> Store::settings(std::string_view user_id) {
  return conn_.query_all<std::string>(SELECT_SETTINGS, user_id);
}

Result<std::optional<std::string>> Store::setting(std::string_view user_id, std::string_view kind) {
  return conn_.query_optional<std::string>(SELECT_SETTING, user_id, kind);
}

Result<void> Store::put_setting(std::string_view user_id, std::string_view kind, std::string_view body) {
  TRY(conn_.execute(UPSERT_SETTING, user_id, kind, body));
  return support::ok();
}

Result<std::optional<std::string>> Store::install(std::string_view id) {
  return conn_.query_optional<std::string>(SELECT_INSTALL, id);
}

Result<void> Store::put_install(std::string_view id, std::string_view body) {
  TRY(conn_.execute(UPSERT_INSTALL, id, body));
  return support::ok();
}

Result<int64_t> Store::add_feedback(std::string_view user_id, std::string_view body) {
  TRY(conn_.execute(INSERT_FEEDBACK, user_id, body));
  // The feedback table's INTEGER PRIMARY KEY is its rowid, so this is the new row's id. It must be
  // read before another insert on the connection.
  return conn_.last_insert_rowid();
}

// The user may be absent: this table's user_id accepts NULL, unlike feedback's.
Result<void> Store::add_events(std::optional<std::string> user_id, std::string_view body) {
  TRY(conn_.execute(INSERT_EVENTS, user_id, body));
  return support::ok();
}

Result<std::vector<std::string>> Store::events() { return conn_.query_all<std::string>(SELECT_EVENTS); }

Result<std::optional<std::string>> Store::parameters(std::string_view user_id) {
  return conn_.query_optional<std::string>(SELECT_PARAMETERS, user_id);
}

Result<void> Store::set_parameters(std::string_view user_id, std::string_view body) {
  TRY(conn_.execute(UPSERT_PARAMETERS, user_id, body));
  return support::ok();
}

}  // namespace devserver::server
