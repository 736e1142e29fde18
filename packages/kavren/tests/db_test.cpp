/*
 * Exercises opening the on-disk store: migrating user.db, encrypting both database files, and
 * reporting failures such as damaged files, a stray log, a read-only file system or a missing
 * directory. The migration tests either start from an empty directory or have write_user_db lay
 * down an older schema as SQL, then open the store and compare what read_schema finds with
 * expected_schema and ALL_VERSIONS. The failure tests damage or replace files first and then check
 * both the error text and what is left on disk. Since a refused open may wait for a connection,
 * open_failing runs it on a second thread against a manual clock. Tests work in a TempDir of their
 * own, and a store has to be closed before its files are copied, cut or reopened, because closing
 * folds the write-ahead log into the database.
 */
#include "kavren/db.hpp"

#include <sched.h>
#include <sqlcipher/sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <tuple>

#include <set>

#include <gtest/gtest.h>

#include "kavren/dict/artifact.hpp"
#include "kavren_testing/real_keys.hpp"
#include "kavren_testing/store_fixture.hpp"
#include "meklo/masked_keys.hpp"
#include "support/secret.hpp"
#include "support_testing/files.hpp"
#include "support/clock.hpp"

namespace kavren::db {
namespace {

// The built-in key's clear text, as the store rebuilds it.
std::string clear_database_key() {
  // The text is copied out because the view points into the ClearSecret, which is gone when this
  // function returns.
  const support::ClearSecret key(meklo::build_settings::DATABASE_KEY_MASKED, meklo::build_settings::DATABASE_KEY_PAD);
  return std::string(key.view());
}

using kavren::testing::must;
using kavren::testing::TempDir;
using sqlite::native::Connection;

struct Column {
  std::string name;
  std::string type;
  bool not_null;
  std::optional<std::string> default_value;
  int pk;
  bool operator==(const Column&) const = default;
};
// The columns stand in index order and are compared in that order, so an index on (user_id,
// status) does not equal one on (status, user_id).
struct Index {
  std::string name;
  bool unique;
  std::vector<std::string> columns;
  bool operator==(const Index&) const = default;
};
// Equality is by position: a migration that adds the right column in a different place makes the
// comparison fail.
struct Table {
  std::vector<Column> columns;
  std::vector<Index> indexes;  // created ones, by name
  bool operator==(const Table&) const = default;
};

// GoogleTest finds this by argument lookup and prints both tables with it when EXPECT_EQ fails. A
// missing default prints as -, which keeps it apart from an empty-string default, printed with its
// quotes.
std::ostream& operator<<(std::ostream& os, const Table& t) {
  for (const auto& c : t.columns) {
    os << "\n  " << c.name << " " << c.type << (c.not_null ? " NOT NULL" : "") << " DEFAULT "
       << c.default_value.value_or("-") << " pk" << c.pk;
  }
  for (const auto& i : t.indexes) {
    os << "\n  index " << i.name << (i.unique ? " unique" : "") << " (";
    for (const auto& c : i.columns) os << c << " ";
    os << ")";
  }
  return os;
}

// The user database's final schema, column by column, in stored order.
const std::map<std::string, Table>& expected_schema() {
  static const std::map<std::string, Table> schema{
      {"accounts",
       {{{"user_id", "TEXT", true, {}, 1},
         {"email", "TEXT", true, {}, 0},
         {"token", "TEXT", true, {}, 0},
         {"synced_at", "TIMESTAMP", false, {}, 0},
         {"reviews_synced_at", "TIMESTAMP", false, {}, 0},
         {"username", "TEXT", true, "''", 0},
         {"review_sessions_synced_at", "TIMESTAMP", false, {}, 0}},
        {}}},
      {"cards",
       {{{"id", "TEXT", true, {}, 1},
         {"user_id", "TEXT", false, {}, 0},
         {"entry_id", "TEXT", true, {}, 0},
         {"target_lang", "TEXT", true, {}, 0},
         {"next_review_at", "TIMESTAMP", false, {}, 0},
         {"inserted_at", "TIMESTAMP", true, {}, 0},
         {"updated_at", "TIMESTAMP", true, {}, 0},
         {"deleted_at", "TIMESTAMP", false, {}, 0},
         {"synced_at", "TIMESTAMP", false, {}, 0},
         {"notes", "TEXT", false, {}, 0},
         {"original_url", "TEXT", false, {}, 0},
         {"original_page_title", "TEXT", false, {}, 0},
         {"original_sentence", "TEXT", false, {}, 0},
         {"stability", "DOUBLE", false, {}, 0},
         {"difficulty", "DOUBLE", false, {}, 0},
         {"last_reviewed_at", "TIMESTAMP", false, {}, 0},
         {"status", "TEXT", true, "'learning'", 0},
         {"accepted_answers", "TEXT", true, "'[]'", 0}},
        {{"cards_entry_id_idx", false, {"entry_id"}},
         {"cards_user_id_idx", false, {"user_id"}},
         {"cards_user_id_status_next_review_at_idx", false, {"user_id", "status", "next_review_at"}}}}},
      {"reviews",
       {{{"id", "TEXT", true, {}, 1},
         {"card_id", "TEXT", true, {}, 0},
         {"rating", "INTEGER", true, {}, 0},
         {"reviewed_at", "TIMESTAMP", true, {}, 0},
         {"synced_at", "TIMESTAMP", false, {}, 0},
         {"duration_ms", "INTEGER", false, {}, 0},
         {"mode", "TEXT", false, {}, 0},
         {"user_id", "TEXT", false, {}, 0},
         {"session_id", "TEXT", false, {}, 0}},
        {{"reviews_card_id_idx", false, {"card_id"}},
         {"reviews_session_id_idx", false, {"session_id"}},
         {"reviews_user_id_reviewed_at_idx", false, {"user_id", "reviewed_at"}}}}},
      {"review_sessions",
       {{{"id", "TEXT", true, {}, 1},
         {"user_id", "TEXT", false, {}, 0},
         {"started_at", "TIMESTAMP", true, {}, 0},
         {"started_local_date", "DATE", true, {}, 0},
         {"utc_offset_minutes", "INTEGER", true, {}, 0},
         {"surface", "TEXT", true, {}, 0},
         {"budget_minutes", "INTEGER", false, {}, 0},
         {"extended_minutes", "INTEGER", true, "0", 0},
         {"planned_cards", "INTEGER", true, {}, 0},
         {"queue_ids", "TEXT", true, "'[]'", 0},
         {"holder", "TEXT", false, {}, 0},
         {"holder_seen_at", "TIMESTAMP", false, {}, 0},
         {"active_ms", "BIGINT", true, "0", 0},
         {"ended_at", "TIMESTAMP", false, {}, 0},
         {"ended_by", "TEXT", false, {}, 0},
         {"updated_at", "TIMESTAMP", true, {}, 0},
         {"synced_at", "TIMESTAMP", false, {}, 0}},
        {{"review_sessions_user_id_ended_at_idx", false, {"user_id", "ended_at"}}}}},
      {"dictionaries",
       {{{"id", "INTEGER", true, {}, 1}, {"lang_alpha", "TEXT", true, {}, 0}, {"lang_beta", "TEXT", true, {}, 0}},
        {{"dictionaries_lang_idx", true, {"lang_alpha", "lang_beta"}}}}},
      {"event_spool",
       {{{"id", "INTEGER", true, {}, 1},
         {"name", "TEXT", true, {}, 0},
         {"occurred_at", "TIMESTAMP", true, {}, 0},
         {"props", "TEXT", true, "'{}'", 0}},
        {}}},
      {"settings", {{{"key", "TEXT", true, {}, 1}, {"value", "TEXT", true, {}, 0}}, {}}},
      {"sync_lease",
       {{{"id", "INTEGER", true, {}, 1}, {"holder", "TEXT", false, {}, 0}, {"expires_at", "TIMESTAMP", false, {}, 0}},
        {}}},
      {"sync_holds",
       {{{"kind", "TEXT", true, {}, 1},
         {"id", "TEXT", true, {}, 2},
         {"version", "TEXT", true, {}, 0},
         {"failures", "INTEGER", true, "0", 0},
         {"held", "INTEGER", true, "0", 0},
         {"reported", "INTEGER", true, "0", 0},
         {"error", "TEXT", true, "''", 0},
         {"held_at", "TEXT", true, "''", 0},
         {"program", "TEXT", true, "''", 0}},
        {}}},
      {"user_settings",
       {{{"kind", "TEXT", true, {}, 1},
         {"value", "TEXT", true, {}, 0},
         {"updated_at", "TIMESTAMP", true, {}, 0},
         {"pending", "INTEGER", true, "0", 0}},
        {}}},
      {"__schema_migrations",
       {{{"version", "VARCHAR(50)", true, {}, 1}, {"run_on", "TIMESTAMP", true, "CURRENT_TIMESTAMP", 0}}, {}}},
  };
  return schema;
}

// Kept in ascending order, because expect_final_schema compares it with a sorted query.
// AFTER_FIRST records the first entry and AFTER_SIX the first six, so a store built from AFTER_SIX
// resumes at 20260917000001. A new version also raises the count of 14 in
// FreshDirectoryEndsWithTheFinalSchema.
const std::vector<std::string> ALL_VERSIONS{
    "20260815000001", "20260823000001", "20260902000001", "20260907000001", "20260912000001", "20260912000002",
    "20260917000001", "20260917000002", "20260918000001", "20261010000001", "20261016000001", "20261215000001",
    "20261216000001", "20261217000001"};

std::map<std::string, Table> read_schema(Connection& conn) {
  std::map<std::string, Table> out;
  // The underscore is a LIKE wildcard, so it is escaped to match only names that really start with
  // sqlite_. The filter drops SQLite's own tables, such as the sqlite_sequence it creates for
  // AUTOINCREMENT.
  auto tables = must(conn.query_all<std::string>(
      "SELECT name FROM main.sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"));
  for (const auto& table : tables) {
    Table t;
    for (auto [name, type, not_null, dflt, pk] :
         must(conn.query_all<std::tuple<std::string, std::string, bool, std::optional<std::string>, int>>(
             "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", table))) {
      t.columns.push_back({name, type, not_null, dflt, pk});
    }
    // Origin c marks indexes made by CREATE INDEX. Without the condition, the automatic indexes
    // behind TEXT primary keys would show up as well and no table with one would match.
    for (auto [name, unique] : must(conn.query_all<std::tuple<std::string, bool>>(
             "SELECT name, \"unique\" FROM pragma_index_list(?) WHERE origin = 'c' ORDER BY name", table))) {
      t.indexes.push_back(
          {name, unique, must(conn.query_all<std::string>("SELECT name FROM pragma_index_info(?) ORDER BY seqno", name))});
    }
    out[table] = t;
  }
  return out;
}

// Checks in both directions: each expected table must exist and match, and no other table may be
// left over. The ASSERT returns only from this helper, so the calling test carries on after a
// missing table.
void expect_final_schema(Connection& conn) {
  auto actual = read_schema(conn);
  const auto& expected = expected_schema();
  for (const auto& [name, table] : expected) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(actual.contains(name));
    EXPECT_EQ(actual.at(name), table);
  }
  // Catches what the loop above cannot see, for example a helper table that a migration created
  // and did not drop.
  for (const auto& [name, _] : actual) EXPECT_TRUE(expected.contains(name)) << "unexpected table " << name;
  EXPECT_EQ(must(conn.query_all<std::string>("SELECT version FROM __schema_migrations ORDER BY version")),
            ALL_VERSIONS);
}

// An encrypted user database built by hand, as an older program left it.
void write_user_db(const TempDir& dir, std::string_view sql) {
  // The key has to be given before the first statement that touches the file; otherwise SQLCipher
  // would treat it as a plain database. The connection is local, so it is gone before the caller
  // opens the store on the same file.
  auto conn = must(Connection::open(dir.file("user.db")));
  must(conn.key(clear_database_key()));
  must(conn.execute_batch(sql));
}

// Has to come before AFTER_FIRST or AFTER_SIX in the joined script, as both end by inserting their
// version rows into this table.
constexpr std::string_view BOOKKEEPING = R"sql(
CREATE TABLE __schema_migrations (version VARCHAR(50) PRIMARY KEY NOT NULL,
  run_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP);
)sql";

// The user database after its first migration.
constexpr std::string_view AFTER_FIRST = R"sql(
CREATE TABLE accounts (user_id TEXT NOT NULL PRIMARY KEY, email TEXT NOT NULL, token TEXT NOT NULL,
  synced_at TIMESTAMP, plan TEXT, reviews_synced_at TIMESTAMP);
CREATE TABLE cards (id TEXT NOT NULL PRIMARY KEY, user_id TEXT, entry_id TEXT NOT NULL, target_lang TEXT NOT NULL,
  srs_stage INTEGER NOT NULL DEFAULT 0, next_review_at TIMESTAMP, inserted_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL, deleted_at TIMESTAMP, synced_at TIMESTAMP, notes TEXT CHECK(length(notes) <= 500),
  original_url TEXT, original_page_title TEXT, original_sentence TEXT, stability DOUBLE, difficulty DOUBLE,
  last_reviewed_at TIMESTAMP);
CREATE INDEX cards_user_id_idx ON cards (user_id);
CREATE INDEX cards_entry_id_idx ON cards (entry_id);
CREATE TABLE reviews (id TEXT NOT NULL PRIMARY KEY, card_id TEXT NOT NULL, rating INTEGER NOT NULL,
  reviewed_at TIMESTAMP NOT NULL, synced_at TIMESTAMP);
CREATE INDEX reviews_card_id_idx ON reviews (card_id);
CREATE TABLE dictionaries (id INTEGER PRIMARY KEY NOT NULL, lang_alpha TEXT NOT NULL, lang_beta TEXT NOT NULL);
CREATE UNIQUE INDEX dictionaries_lang_idx ON dictionaries (lang_alpha, lang_beta);
CREATE TABLE event_spool (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, name TEXT NOT NULL,
  occurred_at TIMESTAMP NOT NULL, props TEXT NOT NULL DEFAULT '{}');
CREATE TABLE settings (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);
CREATE TABLE sync_lease (id INTEGER PRIMARY KEY NOT NULL CHECK (id = 1), holder TEXT, expires_at TIMESTAMP);
INSERT INTO sync_lease VALUES (1, NULL, NULL);
INSERT INTO __schema_migrations (version) VALUES ('20260815000001');
)sql";

// The user database after its first six migrations.
constexpr std::string_view AFTER_SIX = R"sql(
CREATE TABLE accounts (user_id TEXT NOT NULL PRIMARY KEY, email TEXT NOT NULL, token TEXT NOT NULL,
  synced_at TIMESTAMP, plan TEXT, reviews_synced_at TIMESTAMP, username TEXT NOT NULL DEFAULT '');
CREATE TABLE cards (id TEXT NOT NULL PRIMARY KEY, user_id TEXT, entry_id TEXT NOT NULL, target_lang TEXT NOT NULL,
  next_review_at TIMESTAMP, inserted_at TIMESTAMP NOT NULL, updated_at TIMESTAMP NOT NULL, deleted_at TIMESTAMP,
  synced_at TIMESTAMP, notes TEXT CHECK(length(notes) <= 500), original_url TEXT, original_page_title TEXT,
  original_sentence TEXT, stability DOUBLE, difficulty DOUBLE, last_reviewed_at TIMESTAMP,
  status TEXT NOT NULL DEFAULT 'learning' CHECK(status IN ('learning', 'later', 'known')),
  accepted_answers TEXT NOT NULL DEFAULT '[]');
CREATE INDEX cards_user_id_idx ON cards (user_id);
CREATE INDEX cards_entry_id_idx ON cards (entry_id);
CREATE TABLE reviews (id TEXT NOT NULL PRIMARY KEY, card_id TEXT NOT NULL, rating INTEGER NOT NULL,
  reviewed_at TIMESTAMP NOT NULL, synced_at TIMESTAMP, duration_ms INTEGER, mode TEXT);
CREATE INDEX reviews_card_id_idx ON reviews (card_id);
CREATE TABLE dictionaries (id INTEGER PRIMARY KEY NOT NULL, lang_alpha TEXT NOT NULL, lang_beta TEXT NOT NULL);
CREATE UNIQUE INDEX dictionaries_lang_idx ON dictionaries (lang_alpha, lang_beta);
CREATE TABLE event_spool (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, name TEXT NOT NULL,
  occurred_at TIMESTAMP NOT NULL, props TEXT NOT NULL DEFAULT '{}');
CREATE TABLE settings (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);
CREATE TABLE sync_lease (id INTEGER PRIMARY KEY NOT NULL CHECK (id = 1), holder TEXT, expires_at TIMESTAMP);
INSERT INTO sync_lease VALUES (1, NULL, NULL);
CREATE TABLE user_settings (kind TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL, updated_at TIMESTAMP NOT NULL,
  pending INTEGER NOT NULL DEFAULT 0);
INSERT INTO __schema_migrations (version) VALUES ('20260815000001'), ('20260823000001'), ('20260902000001'),
  ('20260907000001'), ('20260912000001'), ('20260912000002');
)sql";

TEST(Migrations, FreshDirectoryEndsWithTheFinalSchema) {
  TempDir dir;
  auto store = kavren::testing::open_store(dir);
  auto conn = must(store.get());
  expect_final_schema(*conn);
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM __schema_migrations")), 14);
  // The lease table is born with its single row, id 1, with neither holder nor expiry. The extra
  // parentheses keep the commas in the template arguments from splitting the macro's arguments.
  EXPECT_EQ((must(conn->query_all<std::tuple<int64_t, std::optional<std::string>, std::optional<std::string>>>(
                "SELECT id, holder, expires_at FROM sync_lease"))),
            (std::vector<std::tuple<int64_t, std::optional<std::string>, std::optional<std::string>>>{
                {1, std::nullopt, std::nullopt}}));
}

// Tries the constraints that the schema comparison cannot show by inserting rows just inside and
// just outside them.
TEST(Migrations, ChecksOfTheFinalSchema) {
  TempDir dir;
  auto store = kavren::testing::open_store(dir);
  auto conn = must(store.get());
  // The placeholders are id, notes and status in that order. accepted_answers is left out on
  // purpose of the last check, which reads back its default.
  constexpr const char* INSERT_CARD =
      "INSERT INTO cards (id, entry_id, target_lang, inserted_at, updated_at, notes, status) "
      "VALUES (?, 'e', 'ja', '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', ?, ?)";
  struct Case {
    const char* name;
    // Held as a function so that a statement runs only when the loop reaches its case. The cases
    // share one store and accepted rows stay in it, so each card needs an id of its own.
    std::function<support::Result<int64_t>()> run;
    bool refused;
  };
  // The limit on notes is tested on both sides: 500 characters go in and 501 are refused.
  const Case cases[] = {
      {"notes of 500", [&] { return conn->execute(INSERT_CARD, "a", std::string(500, 'x'), "learning"); }, false},
      {"notes of 501", [&] { return conn->execute(INSERT_CARD, "b", std::string(501, 'x'), "learning"); }, true},
      {"status known", [&] { return conn->execute(INSERT_CARD, "c", "n", "known"); }, false},
      {"status other", [&] { return conn->execute(INSERT_CARD, "d", "n", "forgotten"); }, true},
      {"second lease row", [&] { return conn->execute("INSERT INTO sync_lease (id) VALUES (2)"); }, true},
      {"same language pair", [&]() -> support::Result<int64_t> {
         // The same pair goes in twice, and the unique index dictionaries_lang_idx has to refuse
         // the second.
         TRY(conn->execute("INSERT INTO dictionaries (lang_alpha, lang_beta) VALUES ('ja', 'en')"));
         return conn->execute("INSERT INTO dictionaries (lang_alpha, lang_beta) VALUES ('ja', 'en')");
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.run();
    EXPECT_EQ(!result.has_value(), c.refused);
    if (c.refused && !result.has_value()) {
      // A refusal counts only when it is a constraint error; a misspelt column would fail too, but
      // with another kind of error.
      EXPECT_TRUE(sqlite::native::has_db_error(result.error(), [](auto& e) { return e.is_constraint(); }));
    }
  }
  EXPECT_EQ(must(conn->query_one<std::string>("SELECT accepted_answers FROM cards WHERE id = 'a'")), "[]");
}

// Starts with six versions recorded, so the open has to run the seventh to the fourteenth over
// existing rows, and the checks follow what happens to that data.
TEST(Migrations, UpgradeFromTheFirstSixMigrations) {
  TempDir dir;
  // The rows cover the ways a review can find its owner: a card without one, a card that belongs
  // to u2, and a card that does not exist. The settings rows hold two keys to be removed and two
  // that must survive.
  write_user_db(dir, std::string(BOOKKEEPING) + std::string(AFTER_SIX) + R"sql(
INSERT INTO accounts (user_id, email, token, synced_at, plan) VALUES ('u1', 'a@b', 't', '2026-09-01 00:00:00+00:00', 'pro');
INSERT INTO cards (id, user_id, entry_id, target_lang, inserted_at, updated_at) VALUES
  ('guest-card', NULL, 'e1', 'ja', '2026-09-01 00:00:00+00:00', '2026-09-01 00:00:00+00:00'),
  ('other-card', 'u2', 'e2', 'ja', '2026-09-01 00:00:00+00:00', '2026-09-01 00:00:00+00:00');
INSERT INTO reviews (id, card_id, rating, reviewed_at) VALUES
  ('r-guest', 'guest-card', 3, '2026-09-02 00:00:00+00:00'),
  ('r-other', 'other-card', 1, '2026-09-02 00:00:00+00:00'),
  ('r-gone', 'missing-card', 3, '2026-09-02 00:00:00+00:00');
INSERT INTO settings (key, value) VALUES ('fsrs_parameters', '[1]'), ('fsrs_parameters:old', '[2]'),
  ('fsrs_parametersX', 'kept'), ('install_id', 'kept');
)sql");

  auto store = kavren::testing::open_store(dir);
  auto conn = must(store.get());
  expect_final_schema(*conn);
  // The account went in with a synced_at, and the upgrade clears it.
  EXPECT_EQ(must(conn->query_one<std::optional<std::string>>("SELECT synced_at FROM accounts")), std::nullopt);
  EXPECT_EQ(must(conn->query_one<std::string>("SELECT username FROM accounts")), "");
  using Owner = std::tuple<std::string, std::optional<std::string>>;
  // A review takes its card's owner when there is one, so r-other gets u2. The card of r-guest has
  // no owner and r-gone has no card; both fall back to the only account, u1.
  EXPECT_EQ(must(conn->query_all<Owner>("SELECT id, user_id FROM reviews ORDER BY id")),
            (std::vector<Owner>{{"r-gone", "u1"}, {"r-guest", "u1"}, {"r-other", "u2"}}));
  // fsrs_parameters and fsrs_parameters:old are gone while fsrs_parametersX stays: the removal
  // takes the bare name and the name followed by a colon, not everything that starts with it.
  EXPECT_EQ(must(conn->query_all<std::string>("SELECT key FROM settings ORDER BY key")),
            (std::vector<std::string>{"fsrs_parametersX", "install_id"}));
}

// The counterpart of r-gone in the upgrade test: with neither a card nor an account to take an
// owner from, the migration must leave user_id NULL instead of failing.
TEST(Migrations, ReviewOfAMissingCardWithoutAccountKeepsNoOwner) {
  TempDir dir;
  write_user_db(dir, std::string(BOOKKEEPING) + std::string(AFTER_SIX) + R"sql(
INSERT INTO reviews (id, card_id, rating, reviewed_at) VALUES ('r', 'missing', 3, '2026-09-02 00:00:00+00:00');
INSERT INTO settings (key, value) VALUES ('fsrs_parameters', '[1]');
)sql");
  auto store = kavren::testing::open_store(dir);
  auto conn = must(store.get());
  EXPECT_EQ(must(conn->query_one<std::optional<std::string>>("SELECT user_id FROM reviews")), std::nullopt);
  // The only setting was fsrs_parameters, and the upgrade removes it even when there is no
  // account.
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM settings")), 0);
}

// Starts after the first migration, while cards still has srs_stage. Stage 8 becomes known, stages
// 2 and 3 become learning, and a learning card without a review time is given the time of the
// migration.
TEST(Migrations, CardStatusFromTheOldStage) {
  TempDir dir;
  write_user_db(dir, std::string(BOOKKEEPING) + std::string(AFTER_FIRST) + R"sql(
INSERT INTO cards (id, entry_id, target_lang, srs_stage, next_review_at, inserted_at, updated_at) VALUES
  ('mastered', 'e', 'ja', 8, '2030-01-01 00:00:00+00:00', '2026-08-01 00:00:00+00:00', '2026-08-01 00:00:00+00:00'),
  ('unscheduled', 'e', 'ja', 2, NULL, '2026-08-01 00:00:00+00:00', '2026-08-01 00:00:00+00:00'),
  ('mastered-unscheduled', 'e', 'ja', 8, NULL, '2026-08-01 00:00:00+00:00', '2026-08-01 00:00:00+00:00'),
  ('scheduled', 'e', 'ja', 3, '2026-09-01 10:00:00+00:00', '2026-08-01 00:00:00+00:00', '2026-08-01 00:00:00+00:00');
)sql");
  // The two clock readings enclose the open, and with it the moment at which the migration stamps
  // the unscheduled card.
  auto before = support::system_clock().now();
  auto store = kavren::testing::open_store(dir);
  auto after = support::system_clock().now();
  auto conn = must(store.get());
  expect_final_schema(*conn);
  using Row = std::tuple<std::string, std::string, std::optional<std::string>>;
  auto rows = must(conn->query_all<Row>("SELECT id, status, next_review_at FROM cards ORDER BY id"));
  // Stops the test here on a wrong count, as the lines below index rows 0 to 3. Sorted by id they
  // are mastered, mastered-unscheduled, scheduled and unscheduled.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], Row("mastered", "known", "2030-01-01 00:00:00+00:00"));
  // A known card without a review time stays without one; only learning cards are stamped.
  EXPECT_EQ(rows[1], Row("mastered-unscheduled", "known", std::nullopt));
  EXPECT_EQ(rows[2], Row("scheduled", "learning", "2026-09-01 10:00:00+00:00"));
  auto [id, status, stamped] = rows[3];
  EXPECT_EQ(id, "unscheduled");
  EXPECT_EQ(status, "learning");
  ASSERT_TRUE(stamped.has_value());
  // Pins the stored text form: a space between date and time, exactly three decimals and an
  // explicit +00:00 offset.
  EXPECT_TRUE(std::regex_match(*stamped, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\+00:00)"))) << *stamped;
  auto at = must(support::parse_store_text(*stamped));
  // The text holds whole milliseconds, so a stamp may read slightly earlier than the clock did:
  // with before at 10:00:00.1239, a stamp from that moment is stored as 10:00:00.123. Cutting only
  // lowers the value, so the upper bound needs no such slack.
  EXPECT_GE(at, before - std::chrono::milliseconds(1));
  EXPECT_LE(at, after);
}

// The error must carry both the version that failed and SQLite's own reason, and the failed
// migration must leave no version row.
TEST(Migrations, FailureKeepsWhatWasCommittedAndNamesTheVersion) {
  TempDir dir;
  // Six recorded, but the accounts table is gone: migration 7 cannot run.
  write_user_db(dir, std::string(BOOKKEEPING) + std::string(AFTER_SIX) + "DROP TABLE accounts;");
  auto store = db::init_device(dir.path(), 1);
  ASSERT_FALSE(store.has_value());
  std::string message = store.error().display();
  EXPECT_NE(message.find("20260917000001"), std::string::npos) << message;
  EXPECT_NE(message.find("no such table: accounts"), std::string::npos) << message;
  EXPECT_NE(message.find('\n'), std::string::npos) << "the multi-line form: " << message;

  // Opened directly and not through the store, since another init_device would try the migrations
  // again.
  auto conn = must(Connection::open(dir.file("user.db")));
  must(conn.key(clear_database_key()));
  EXPECT_EQ(must(conn.query_one<int64_t>("SELECT count(*) FROM __schema_migrations")), 6);
}

// Takes a snapshot of the version rows and of all schema objects after the first open, then
// expects the second open to leave both alone.
TEST(Migrations, ASecondOpenRunsNothing) {
  TempDir dir;
  using Applied = std::tuple<std::string, std::string>;
  using Object = std::tuple<std::string, std::string, std::optional<std::string>>;
  constexpr std::string_view APPLIED = "SELECT version, run_on FROM __schema_migrations ORDER BY version";
  // Comparing the stored SQL text also covers CHECK clauses, which read_schema does not see. The
  // column is optional because SQLite stores NULL there for automatic indexes.
  constexpr std::string_view OBJECTS = "SELECT type, name, sql FROM main.sqlite_master ORDER BY type, name";
  std::vector<Applied> applied;
  std::vector<Object> objects;
  {
    auto store = kavren::testing::open_store(dir);
    auto conn = must(store.get());
    applied = must(conn->query_all<Applied>(APPLIED));
    objects = must(conn->query_all<Object>(OBJECTS));
  }
  {
    // One connection: the one the migrations ran on, whose change count
    // would show any row they wrote.
    auto store = kavren::testing::open_store(dir, 1);
    auto conn = must(store.get());
    expect_final_schema(*conn);
    // The counter covers rows changed by INSERT, UPDATE and DELETE since this connection was
    // opened, and expect_final_schema only reads. A changed table or index shows up in the OBJECTS
    // comparison instead.
    EXPECT_EQ(sqlite3_total_changes64(conn->handle()), 0);
    EXPECT_EQ(must(conn->query_all<Applied>(APPLIED)), applied);
    EXPECT_EQ(must(conn->query_all<Object>(OBJECTS)), objects);
  }
}

// ---- Encryption at rest -------------------------------------------------------

using support_testing::first_bytes;

// The mask keeps the nine permission bits and drops the file type. On a failed stat the zeroed
// struct gives mode 0, so the caller's comparison fails as well.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Runs the sqlcipher shell on `file` with `script` on its input.
std::string sqlcipher_shell(const std::string& file, const std::string& script) {
  std::string input = file + ".script";
  // The stream is a temporary that is closed, and so flushed, at the end of this statement, before
  // the shell reads the file.
  std::ofstream(input) << script;
  std::string command = fmt::format("sqlcipher -batch '{}' < '{}' 2>&1", file, input);
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
  }
  // The script can hold the database key in clear text, so it does not stay beside the database.
  std::filesystem::remove(input);
  return out;
}

TEST(EncryptedStore, FilesAreEncryptedPrivateAndOpenWithTheKey) {
  // The shell derives the key as the program does.
  kavren::testing::RealKeyDerivation real_keys;
  TempDir dir;
  {
    auto store = kavren::testing::open_store(dir);
    auto conn = must(store.get());
    must(conn->execute("INSERT INTO settings (key, value) VALUES ('probe', 'visible')"));
    // Checked while the store is still open, because the -wal and -shm files go away when it
    // closes.
    for (const char* name : {"user.db", "user.db-wal", "user.db-shm", "dictionary.db", "dictionary.db-wal",
                             "dictionary.db-shm"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(mode_of(dir.file(name)), 0600u);
    }
  }
  for (const char* name : {"user.db", "dictionary.db"}) {
    SCOPED_TRACE(name);
    // The explicit length of 16 matters: the header is 15 characters and a zero byte, and a string
    // built without the length would stop at 15, never equal the 16 bytes read, and let a plain
    // database pass.
    EXPECT_NE(first_bytes(dir.file(name), 16), std::string("SQLite format 3\0", 16));
  }
  // Only the part that needs the external shell is skipped; the modes and headers have been
  // checked by now.
  if (std::system("command -v sqlcipher >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlcipher shell";
  std::string key = fmt::format("PRAGMA key = '{}';\n", clear_database_key());
  EXPECT_EQ(sqlcipher_shell(dir.file("user.db"), key + "SELECT value FROM settings WHERE key = 'probe';\n"),
            "ok\nvisible\n");
  EXPECT_EQ(sqlcipher_shell(dir.file("dictionary.db"), key + "PRAGMA application_id;\n"), "ok\n6\n");
  EXPECT_NE(sqlcipher_shell(dir.file("user.db"), "PRAGMA key = 'wrong';\nSELECT count(*) FROM settings;\n")
                .find("file is not a database"),
            std::string::npos);
}

// Opens a store that is expected to fail; should the pool wait for a
// connection, its timeout runs out on a manual clock, never for real.
support::Result<OpenedStore> open_failing(const std::filesystem::path& dir) {
  // The capture is how this thread learns that the open has got as far as an error.
  auto log = kavren::testing::LogCapture::install(support::log::Level::Error);
  support::ManualClock clock(support::Instant::from_unix(1'800'000'000));
  // The open may block until its timeout, so it runs on a second thread while this one moves the
  // clock. The lambda holds references to locals here, which is sound because get() is called
  // before they go out of scope.
  auto opening = std::async(std::launch::async, [&] {
    return db::init_device(dir, 1, sqlite::native::PoolTiming{.clock = &clock});
  });
  EXPECT_TRUE(log->wait_for("sqlite::native"));
  // Advancing by the whole default timeout ends a wait if there is one and changes nothing if the
  // open has already failed.
  clock.advance(sqlite::native::DEFAULT_CONNECTION_TIMEOUT);
  auto store = opening.get();
  // Done after get(), so that whatever the open logs on its way out still reaches the capture.
  support::log::replace_for_tests(nullptr, support::log::Filter::at(support::log::Level::Error));
  return store;
}

TEST(EncryptedStore, DamagedFilesGiveAClearErrorAndStayAsTheyWere) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const std::string&)> damage;
  };
  // Flips the lowest bit of the byte at offset 200, inside the first page and beyond the 16-byte
  // salt that SQLCipher keeps at the start. The size stays the same; the page's authentication
  // code no longer matches.
  auto flip_byte = [](const std::string& path) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(200);
    char c = 0;
    f.read(&c, 1);
    // The read has moved the position on by one, and a file stream also needs a seek between
    // reading and writing.
    f.seekp(200);
    c = static_cast<char>(c ^ 0x01);
    f.write(&c, 1);
  };
  // 2000 bytes is less than one 4096-byte page, so not even the first page is complete.
  auto truncate = [](const std::string& path) { std::filesystem::resize_file(path, 2000); };
  // Replaces the file with a new database under another key; it does not re-encrypt the old one.
  auto rekey = [](const std::string& path) {
    std::filesystem::remove(path);
    auto conn = must(Connection::open(path));
    must(conn.key("not the key of this build, though as long"));
    // Something has to be written, or the file would stay empty, and an empty file carries no
    // trace of its key.
    must(conn.execute_batch("CREATE TABLE t (v INTEGER)"));
  };
  const Case cases[] = {
      {"user.db with another key", "user.db", rekey},
      {"dictionary.db with another key", "dictionary.db", rekey},
      {"flipped byte in page 1 of user.db", "user.db", flip_byte},
      {"flipped byte in page 1 of dictionary.db", "dictionary.db", flip_byte},
      {"truncated user.db", "user.db", truncate},
      {"truncated dictionary.db", "dictionary.db", truncate},
  };
  // Every case starts from copies of one store's files: creating a store
  // derives the database key once per file, and that is most of the cost.
  TempDir pristine;
  { auto store = kavren::testing::open_store(pristine); }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const char* name : {"user.db", "dictionary.db"}) std::filesystem::copy_file(pristine.file(name), dir.file(name));
    c.damage(dir.file(c.file));
    // Measured after the damage, since truncating is itself a change of size; the check at the end
    // is about what the open does.
    auto damaged_size = std::filesystem::file_size(dir.file(c.file));

    if (std::string_view(c.file) == "dictionary.db") {
      // The dictionary is downloaded again: the damaged file is moved aside
      // as it was, and the store opens with an empty dictionary.
      const auto damaged = support_testing::read_file(dir.file(c.file));
      // This open is expected to succeed, so it is called directly, without the helper and its
      // manual clock.
      auto store = db::init_device(dir.path(), 1);
      ASSERT_TRUE(store.has_value()) << store.error().full();
      // A user_version of 0 is what a newly created SQLite database has, so this is a new file and
      // not the damaged one.
      EXPECT_EQ(must(dict::artifact::user_version(*store, store->health())), 0);
      EXPECT_EQ(support_testing::read_file(dir.file("dictionary.db.damaged")), damaged);
      continue;
    }
    auto store = open_failing(dir.path());

    ASSERT_FALSE(store.has_value());
    // Fails for good, so at once: no 30-second wait.
    EXPECT_EQ(store.error().full(), "file is not a database");
    // The chain must hold the real cause and not a pool timeout, which would tell the user nothing
    // about the file.
    EXPECT_EQ(store.error().find<sqlite::native::PoolTimedOut>(), nullptr);
    EXPECT_EQ(std::filesystem::file_size(dir.file(c.file)), damaged_size);
  }
}

// Both files of another build's key: the fault is the user database's, so
// the dictionary is not set aside (it would be downloaded again for nothing).
TEST(EncryptedStore, AUserDatabaseThatDoesNotOpenKeepsItsDictionary) {
  TempDir dir;
  for (const char* name : {"user.db", "dictionary.db"}) {
    auto conn = must(Connection::open(dir.file(name)));
    must(conn.key("not the key of this build, though as long"));
    must(conn.execute_batch("CREATE TABLE t (v INTEGER)"));
  }
  // Read once both connections are closed, so these are the final bytes that the failed open must
  // leave alone.
  const auto dictionary = support_testing::read_file(dir.file("dictionary.db"));
  auto store = open_failing(dir.path());
  ASSERT_FALSE(store.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.file("dictionary.db.damaged")));
  EXPECT_EQ(support_testing::read_file(dir.file("dictionary.db")), dictionary);
}

// What a user can do about a store that does not open, when the files show
// it: a log beside the store that is not its own is named, and moving it
// away lets the store open.
TEST(EncryptedStore, AStrayLogBesideTheStoreIsNamed) {
  TempDir dir;
  { auto store = kavren::testing::open_store(dir); }
  // Shows that a closed store leaves no logs, so the user.db-wal found later is the one copied in
  // below.
  for (const char* name : {"user.db-wal", "dictionary.db-wal"}) ASSERT_FALSE(std::filesystem::exists(dir.file(name)));
  // Another database's log, caught before its close folds it in.
  TempDir other;
  {
    auto conn = must(Connection::open(other.file("other.db")));
    // With automatic checkpoints off, the pages stay in the log. The blob of 20000 bytes needs
    // about five pages of 4096, so the log has real content that would do damage if it were folded
    // in.
    must(conn.execute_batch("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                            "CREATE TABLE t (v BLOB); INSERT INTO t VALUES (zeroblob(20000));"));
    std::filesystem::copy_file(other.file("other.db-wal"), dir.file("user.db-wal"));
  }
  const auto user = support_testing::read_file(dir.file("user.db"));

  auto store = open_failing(dir.path());
  ASSERT_FALSE(store.has_value());
  // The hint comes first and SQLite's own message last.
  EXPECT_EQ(store.error().full(),
            "user.db-wal lies beside it; if that log is not this store's own, moving it away lets the store open: "
            "file is not a database");
  EXPECT_EQ(support_testing::read_file(dir.file("user.db")), user) << "the stray log is not folded in";

  std::filesystem::rename(dir.file("user.db-wal"), other.file("stray-wal"));
  // The -shm file is an index of the log, so it goes with it. Removing a file that is not there is
  // no error, so it does not matter whether the failed open left one.
  std::filesystem::remove(dir.file("user.db-shm"));
  auto reopened = db::init_device(dir.path(), 1);
  EXPECT_TRUE(reopened.has_value()) << reopened.error().full();
}

// A store cut short (a copy that stopped, a full disk) does not open; the
// failed open leaves no file of its own and names no log, since none was
// there before it.
TEST(EncryptedStore, ATruncatedStoreLeavesNothingOfTheFailedOpen) {
  struct Case {
    const char* name;
    double kept;  // the share of the user database left
    bool dictionary_too;
  };
  // A share of 0.0 does not mean an empty file: it selects the fixed cut to 1000 bytes below.
  const Case cases[] = {{"a part of its first page", 0.0, false},
                        {"half the user database", 0.5, false},
                        {"a part of its first page, no dictionary", 0.0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    { auto store = kavren::testing::open_store(dir); }
    const auto size = std::filesystem::file_size(dir.file("user.db"));
    // Rounds down to whole pages: 45 pages at a share of 0.5 give 22.5, so 22 pages or 90112 bytes
    // are kept. The first page is then intact and the damage lies in the missing rest, unlike in
    // the 1000-byte cases.
    const auto pages = static_cast<uintmax_t>(static_cast<double>(size / 4096) * c.kept);
    std::filesystem::resize_file(dir.file("user.db"), c.kept > 0 ? pages * 4096 : 1000);
    // With no dictionary to begin with, the comparison of names also catches a new one left behind
    // by the failed open.
    if (c.dictionary_too) std::filesystem::remove(dir.file("dictionary.db"));
    // Lists the directory afresh at each call; the set makes the result independent of the order
    // in which entries are returned.
    auto names = [&] {
      std::set<std::string> found;
      for (const auto& entry : std::filesystem::directory_iterator(dir.path())) found.insert(entry.path().filename());
      return found;
    };
    const auto before = names();

    auto store = open_failing(dir.path());
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().full().find("lies beside it"), std::string::npos) << store.error().full();
    EXPECT_EQ(names(), before);
  }
}

// A data directory on a read-only file system says so. The child process
// mounts an empty read-only file system over a directory in a mount
// namespace of its own, where the machine allows one.
TEST(EncryptedStore, AReadOnlyFileSystemIsNamed) {
  TempDir dir;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The mount has to be made in a child, since unsharing a namespace cannot be undone for the test
  // process itself.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // Sends the result and leaves by _exit, which runs no destructors or exit handlers; otherwise
    // the child would clean up the parent's directory and go on with the test run.
    auto say = [&](const std::string& text) {
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(0);
    };
    // Root only needs a mount namespace; other users also need a user namespace, which gives them
    // the right to mount inside it. The tree is made private before the tmpfs goes on top, so the
    // mount does not spread to the rest of the machine. The first step that fails ends the chain
    // and reports skip.
    if (::unshare(::getuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", dir.path().c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
      say("skip");
    }
    // An empty timeout means no waiting, as there is no second thread here to move a manual clock.
    auto store = db::init_device(dir.path(), 1, sqlite::native::PoolTiming{.connection_timeout = {}});
    say(store ? std::string("opened") : store.error().full());
  }
  ::close(out[1]);
  // The parent has just closed its own write end. If it kept it open, the read below would never
  // see the end of the pipe after the child exits.
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Decided only after waitpid, so a skipped test leaves no zombie. A child that dies without a
  // word gives an empty string, which fails the check below.
  if (said == "skip") GTEST_SKIP() << "no mount namespace here";
  // Under it, the pool's own failure (the open's, or its wait's at once).
  EXPECT_TRUE(said.starts_with("its file system is mounted read-only: ")) << said;
}

TEST(DataDir, CreatedOwnerOnly) {
  TempDir dir;
  // Two levels are missing, so create_data_dir has to create the parent as well.
  auto data_dir = dir.path() / "share" / "meklo";
  must(create_data_dir(data_dir));
  EXPECT_EQ(mode_of(data_dir.string()), 0700u);
  must(create_data_dir(data_dir));  // existing: fine
  auto store = must(init_device(data_dir, 1));
  EXPECT_TRUE(std::filesystem::exists(data_dir / "user.db"));
}

// Opening does not create the directory; that is the job of create_data_dir. The thread and the
// manual clock work as in open_failing, but here the test waits for the exact SQLite message
// before moving the clock.
TEST(DataDir, MissingDirectoryFailsToOpen) {
  TempDir dir;
  auto log = kavren::testing::LogCapture::install(support::log::Level::Error);
  support::ManualClock clock(support::Instant::from_unix(1'800'000'000));
  auto opening = std::async(std::launch::async, [&] {
    return db::init_device(dir.path() / "absent", 1, sqlite::native::PoolTiming{.clock = &clock});
  });
  ASSERT_TRUE(log->wait_for("unable to open database file"));
  clock.advance(sqlite::native::DEFAULT_CONNECTION_TIMEOUT);
  auto store = opening.get();
  support::log::replace_for_tests(nullptr, support::log::Filter::at(support::log::Level::Error));
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().full(), "unable to open database file");
  // Even with the timeout run out, the caller must get the reason for the failed open and not the
  // timeout.
  EXPECT_EQ(store.error().find<sqlite::native::PoolTimedOut>(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));
}

}  // namespace
}  // namespace kavren::db
