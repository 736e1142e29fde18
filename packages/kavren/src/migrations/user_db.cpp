/*
 * Brings a user database to the current schema by running a fixed, ordered list of SQL batches and
 * skipping those whose version the database already records. apply_pending hands the connection to
 * run_each, which makes the record table, reads the applied versions and runs each remaining batch
 * in one transaction with its record. Later batches change tables and columns that earlier ones
 * made, so the order of the list matters. The first failure ends the run; batches committed before
 * it stay, and the next run goes on from there.
 */
#include "kavren/migrations/user_db.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace kavren::migrations {
namespace {

constexpr std::string_view USER_DB_INIT = R"sql(
CREATE TABLE accounts (
  user_id TEXT NOT NULL PRIMARY KEY,
  email TEXT NOT NULL,
  token TEXT NOT NULL,
  synced_at TIMESTAMP,
  plan TEXT,
  reviews_synced_at TIMESTAMP
);
CREATE TABLE cards (
  id TEXT NOT NULL PRIMARY KEY,
  user_id TEXT,
  entry_id TEXT NOT NULL,
  target_lang TEXT NOT NULL,
  srs_stage INTEGER NOT NULL DEFAULT 0,
  next_review_at TIMESTAMP,
  inserted_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL,
  deleted_at TIMESTAMP,
  synced_at TIMESTAMP,
  notes TEXT CHECK(length(notes) <= 500),
  original_url TEXT,
  original_page_title TEXT,
  original_sentence TEXT,
  stability DOUBLE,
  difficulty DOUBLE,
  last_reviewed_at TIMESTAMP
);
CREATE INDEX cards_user_id_idx ON cards (user_id);
CREATE INDEX cards_entry_id_idx ON cards (entry_id);
CREATE TABLE reviews (
  id TEXT NOT NULL PRIMARY KEY,
  card_id TEXT NOT NULL,
  rating INTEGER NOT NULL,
  reviewed_at TIMESTAMP NOT NULL,
  synced_at TIMESTAMP
);
CREATE INDEX reviews_card_id_idx ON reviews (card_id);
CREATE TABLE dictionaries (
  id INTEGER PRIMARY KEY NOT NULL,
  lang_alpha TEXT NOT NULL,
  lang_beta TEXT NOT NULL
);
CREATE UNIQUE INDEX dictionaries_lang_idx ON dictionaries (lang_alpha, lang_beta);
CREATE TABLE event_spool (
  id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
  name TEXT NOT NULL,
  occurred_at TIMESTAMP NOT NULL,
  props TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE settings (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL
);
CREATE TABLE sync_lease (
  id INTEGER PRIMARY KEY NOT NULL CHECK (id = 1),
  holder TEXT,
  expires_at TIMESTAMP
);
INSERT INTO sync_lease (id, holder, expires_at) VALUES (1, NULL, NULL);
)sql";

// Existing cards start as 'learning' through the default. Those at stage 8 become 'known', which
// must happen before srs_stage is dropped. A learning card with no review time, say one at stage 3
// with NULL, becomes due now; a known card keeps whatever time it had.
constexpr std::string_view CARD_STATUS = R"sql(
ALTER TABLE cards ADD COLUMN status TEXT NOT NULL DEFAULT 'learning'
  CHECK(status IN ('learning', 'later', 'known'));
UPDATE cards SET status = 'known' WHERE srs_stage = 8;
UPDATE cards SET next_review_at = strftime('%Y-%m-%d %H:%M:%f+00:00', 'now')
  WHERE status = 'learning' AND next_review_at IS NULL;
ALTER TABLE cards DROP COLUMN srs_stage;
)sql";

// SQLite adds a NOT NULL column to an existing table only with a default that is not NULL; '[]' is
// an empty JSON list.
constexpr std::string_view CARD_ACCEPTED_ANSWERS = R"sql(
ALTER TABLE cards ADD COLUMN accepted_answers TEXT NOT NULL DEFAULT '[]';
)sql";

// Both columns allow NULL, which is what reviews stored before this batch keep.
constexpr std::string_view REVIEW_DURATION_MODE = R"sql(
ALTER TABLE reviews ADD COLUMN duration_ms INTEGER;
ALTER TABLE reviews ADD COLUMN mode TEXT;
)sql";

constexpr std::string_view ACCOUNT_USERNAME = R"sql(
ALTER TABLE accounts ADD COLUMN username TEXT NOT NULL DEFAULT '';
)sql";

constexpr std::string_view USER_SETTINGS = R"sql(
CREATE TABLE user_settings (
  kind TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL,
  updated_at TIMESTAMP NOT NULL,
  pending INTEGER NOT NULL DEFAULT 0
);
)sql";

// Forgets the card feed cursor of every account; the cursor of the reviews feed is left as it is.
constexpr std::string_view RESET_CARD_PULL_CURSOR = R"sql(
UPDATE accounts SET synced_at = NULL;
)sql";

// A review takes the user of its card, else the first account found, else NULL. The settings key
// gains that account's id, so 'fsrs_parameters' becomes 'fsrs_parameters:u1' for user u1. Without
// the EXISTS test, a database with no account would join the key with NULL and break the NOT NULL
// rule of the key.
constexpr std::string_view REVIEW_USER_ID = R"sql(
ALTER TABLE reviews ADD COLUMN user_id TEXT;
UPDATE reviews SET user_id = COALESCE(
  (SELECT cards.user_id FROM cards WHERE cards.id = reviews.card_id),
  (SELECT accounts.user_id FROM accounts LIMIT 1));
UPDATE settings SET key = 'fsrs_parameters:' || (SELECT accounts.user_id FROM accounts LIMIT 1)
  WHERE key = 'fsrs_parameters' AND EXISTS (SELECT 1 FROM accounts);
)sql";

// The prefix 'fsrs_parameters:' is 16 characters long, so comparing the first 16 matches the key
// of each user. LIKE would read the underscore as a wildcard.
constexpr std::string_view DROP_DEVICE_TRAINED_PARAMETERS = R"sql(
DELETE FROM settings WHERE key = 'fsrs_parameters' OR substr(key, 1, 16) = 'fsrs_parameters:';
)sql";

constexpr std::string_view DROP_ACCOUNT_PLAN = R"sql(
ALTER TABLE accounts DROP COLUMN plan;
)sql";

// The index on reviews.session_id has to follow the ALTER that adds the column. Reviews stored
// earlier keep a NULL session.
constexpr std::string_view REVIEW_SESSIONS = R"sql(
CREATE TABLE review_sessions (
  id TEXT NOT NULL PRIMARY KEY,
  user_id TEXT,
  started_at TIMESTAMP NOT NULL,
  started_local_date DATE NOT NULL,
  utc_offset_minutes INTEGER NOT NULL,
  surface TEXT NOT NULL,
  budget_minutes INTEGER,
  extended_minutes INTEGER NOT NULL DEFAULT 0,
  planned_cards INTEGER NOT NULL,
  queue_ids TEXT NOT NULL DEFAULT '[]',
  holder TEXT,
  holder_seen_at TIMESTAMP,
  active_ms BIGINT NOT NULL DEFAULT 0,
  ended_at TIMESTAMP,
  ended_by TEXT,
  updated_at TIMESTAMP NOT NULL,
  synced_at TIMESTAMP
);
CREATE INDEX review_sessions_user_id_ended_at_idx ON review_sessions (user_id, ended_at);
ALTER TABLE reviews ADD COLUMN session_id TEXT;
CREATE INDEX reviews_session_id_idx ON reviews (session_id);
ALTER TABLE accounts ADD COLUMN review_sessions_synced_at TIMESTAMP;
)sql";

// The due list reads a range of (user, status, due time) instead of every
// card of the user; the review statistics and the pace read the reviews in
// time order from a narrow index instead of the whole table.
constexpr std::string_view SCHEDULING_INDEXES = R"sql(
CREATE INDEX cards_user_id_status_next_review_at_idx ON cards (user_id, status, next_review_at);
CREATE INDEX reviews_user_id_reviewed_at_idx ON reviews (user_id, reviewed_at);
)sql";

// What sync holds back: a row the server refused for good (pushed again only
// once it changes, that is once `version` no longer matches), and a feed
// entry that could not be written here (skipped after a few passes).
constexpr std::string_view SYNC_HOLDS = R"sql(
CREATE TABLE sync_holds (
  kind TEXT NOT NULL,
  id TEXT NOT NULL,
  version TEXT NOT NULL,
  failures INTEGER NOT NULL DEFAULT 0,
  held INTEGER NOT NULL DEFAULT 0,
  reported INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (kind, id)
);
)sql";

// When and by which program a push was held: it is tried again a day later,
// and after each program update.
constexpr std::string_view SYNC_HOLDS_RETRY = R"sql(
ALTER TABLE sync_holds ADD COLUMN held_at TEXT NOT NULL DEFAULT '';
ALTER TABLE sync_holds ADD COLUMN program TEXT NOT NULL DEFAULT '';
)sql";

// Run from top to bottom. The part of a name before the underscore is what a database remembers,
// so changing it makes the batch run again where it already ran. The last digits tell apart
// batches of one day, as with the two of 2026-09-12.
constexpr std::array MIGRATIONS{
    Migration{"2026-08-15-000001_user_db_init", USER_DB_INIT},
    Migration{"2026-08-23-000001_card_status", CARD_STATUS},
    Migration{"2026-09-02-000001_card_accepted_answers", CARD_ACCEPTED_ANSWERS},
    Migration{"2026-09-07-000001_review_duration_mode", REVIEW_DURATION_MODE},
    Migration{"2026-09-12-000001_account_username", ACCOUNT_USERNAME},
    Migration{"2026-09-12-000002_user_settings", USER_SETTINGS},
    Migration{"2026-09-17-000001_reset_card_pull_cursor", RESET_CARD_PULL_CURSOR},
    Migration{"2026-09-17-000002_review_user_id", REVIEW_USER_ID},
    Migration{"2026-09-18-000001_drop_device_trained_parameters", DROP_DEVICE_TRAINED_PARAMETERS},
    Migration{"2026-10-10-000001_drop_account_plan", DROP_ACCOUNT_PLAN},
    Migration{"2026-10-16-000001_review_sessions", REVIEW_SESSIONS},
    Migration{"2026-12-15-000001_scheduling_indexes", SCHEDULING_INDEXES},
    Migration{"2026-12-16-000001_sync_holds", SYNC_HOLDS},
    Migration{"2026-12-17-000001_sync_holds_retry", SYNC_HOLDS_RETRY},
};

}  // namespace

// "2026-08-15-000001_user_db_init" is cut to "2026-08-15-000001" and gives "20260815000001". A
// name without an underscore is used whole.
std::string Migration::version() const {
  std::string out;
  for (char c : name.substr(0, name.find('_'))) {
    if (c != '-') out += c;
  }
  return out;
}

std::span<const Migration> user_db() { return MIGRATIONS; }

namespace {

constexpr const char* CREATE_BOOKKEEPING =
    "CREATE TABLE IF NOT EXISTS __schema_migrations ("
    "version VARCHAR(50) PRIMARY KEY NOT NULL, "
    "run_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)";
constexpr const char* SELECT_APPLIED = "SELECT version FROM __schema_migrations ORDER BY version DESC";
// A version already recorded inserts no row, and the count of 0 is how run_each learns that the
// batch has been applied.
constexpr const char* RECORD_APPLIED =
    "INSERT INTO __schema_migrations (version) VALUES (?) ON CONFLICT (version) DO NOTHING";

// What the runner reports: the failing version and the database's error.
support::Result<void> run_each(sqlite::native::Connection& conn) {
  TRY(conn.execute(CREATE_BOOKKEEPING).context("failed to create the migrations table"));
  auto applied =
      TRY(conn.query_all<std::string>(SELECT_APPLIED).context("failed to read the applied migrations"));
  // The list read above only saves work; the insert inside the transaction decides whether a batch
  // runs.
  for (const auto& migration : user_db()) {
    std::string version = migration.version();
    if (std::find(applied.begin(), applied.end(), version) != applied.end()) continue;
    // The record is written first: it takes the user database's write lock
    // (and that alone) before anything is read, and finds a migration that
    // another process applied since the list was read.
    auto ran = conn.transaction(
        [&](sqlite::native::Connection& c) -> support::Result<void> {
          // Another process recorded this version after the list was read, so its batch must not
          // run a second time.
          if (TRY(c.execute(RECORD_APPLIED, version)) == 0) return support::ok();
          // An error here leaves through the transaction, so the record does not stay without its
          // batch.
          TRY(c.execute_batch(migration.sql));
          return support::ok();
        },
        sqlite::native::TransactionKind::Deferred);
    // Stops at the first failure, because the batches after it may need what this one would have
    // made.
    if (!ran.has_value()) {
      return std::move(ran).with_context(
          [&] { return fmt::format("failed to run migration {} ({})", version, migration.name); });
    }
  }
  return support::ok();
}

}  // namespace

// The error is rendered into the message of a new one, so callers get a single text with the
// failing version in it.
support::Result<void> apply_pending(sqlite::native::Connection& conn) {
  auto applied = run_each(conn);
  if (!applied.has_value()) return support::Error(fmt::format("{:#?}", applied.error()));
  return support::ok();
}

}  // namespace kavren::migrations
