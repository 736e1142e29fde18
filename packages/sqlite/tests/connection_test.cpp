/*
 * Exercises the typed connection layer against real databases, in memory except where the page
 * cache is measured on disk. Each test opens its own connection, so no state passes between tests
 * and they can run in any order. Set-up goes through execute_batch, then values travel in through
 * bound parameters and back out through the typed row readers, where kinds and ranges are checked.
 * Failures are compared by their full text and by the cause found in the error chain, since
 * callers branch on both.
 */
#include "sqlite/native/connection.hpp"

#include <sqlcipher/sqlite3.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support_testing/must.hpp"
#include "support_testing/temp_dir.hpp"

namespace sqlite::native {
namespace {

using support_testing::must;
using support_testing::without_value;

// Every call opens a separate, empty database that disappears with its connection.
Connection memory() { return must(Connection::open(":memory:")); }

TEST(Connection, BindsAndReadsTypedValues) {
  auto db = memory();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT)").has_value());
  std::vector<uint8_t> blob{0, 1, 255};
  // The empty optional binds NULL to the fifth parameter; the others bind by their C++ type, in
  // order from 1.
  auto inserted = db.execute("INSERT INTO t VALUES (?, ?, ?, ?, ?)", int64_t{-7}, 2.5, std::string("it's"), blob,
                             std::optional<std::string>());
  ASSERT_TRUE(inserted.has_value()) << inserted.error().full();
  EXPECT_EQ(*inserted, 1);

  using Row = std::tuple<int64_t, double, std::string, std::vector<uint8_t>, std::optional<std::string>>;
  auto row = db.query_one<Row>("SELECT i, r, s, b, n FROM t");
  ASSERT_TRUE(row.has_value()) << row.error().full();
  EXPECT_EQ(*row, Row(-7, 2.5, "it's", blob, std::nullopt));

  // Empty text and empty blob stay values, not NULL.
  auto empties = db.query_one<std::tuple<std::string, std::vector<uint8_t>>>(
      "SELECT ?1, ?2", std::string_view(), std::vector<uint8_t>());
  // A default string_view has a null data pointer, and SQLite binds a null pointer as NULL. The
  // typed readers refuse NULL for text and blob, so such a binding would fail here rather than
  // compare equal.
  ASSERT_TRUE(empties.has_value()) << empties.error().full();
  EXPECT_EQ(*empties, std::make_tuple(std::string(), std::vector<uint8_t>()));
}

TEST(Connection, RefusesValuesOfTheWrongKind) {
  auto db = memory();
  struct Case {
    const char* name;
    support::Result<void> result;
    const char* message;
  };
  // 4294967296 is 2^32: it passes the integer type check and then fails the range check for
  // int32_t. In the missing column case column 0 reads well and column 1 fails, and the tuple
  // reader returns the first failing cell's error.
  const Case cases[] = {
      {"null into integer", without_value(db.query_one<int64_t>("SELECT NULL AS x")),
       "column 0 (x): expected integer, found null"},
      {"text into integer", without_value(db.query_one<int64_t>("SELECT 'a' AS x")),
       "column 0 (x): expected integer, found text"},
      {"integer into text", without_value(db.query_one<std::string>("SELECT 1 AS x")),
       "column 0 (x): expected text, found integer"},
      {"out of range", without_value(db.query_one<int32_t>("SELECT 4294967296 AS x")),
       "column 0 (x): expected integer in range, found integer"},
      {"missing column", without_value(db.query_one<std::tuple<int64_t, int64_t>>("SELECT 1")),
       "column 1 out of range (1 columns)"},
      {"two statements", without_value(db.execute("SELECT 1; SELECT 2")), "more than one statement in the SQL text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().full(), c.message);
  }
}

TEST(Connection, SingleRowReadThatFindsNothing) {
  auto db = memory();
  // WHERE 0 yields no row, so the first step already reports done.
  auto none = db.query_one<int64_t>("SELECT 1 WHERE 0");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "Record not found");
  EXPECT_NE(none.error().find<RecordNotFound>(), nullptr);

  // The same empty read is a success here; query_one is built on this call and turns the empty
  // optional into RecordNotFound.
  auto optional = db.query_optional<int64_t>("SELECT 1 WHERE 0");
  ASSERT_TRUE(optional.has_value());
  EXPECT_FALSE(optional->has_value());
}

TEST(Connection, DatabaseErrorsCarryTheirCode) {
  auto db = memory();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT CHECK(length(v) <= 2))").has_value());
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1, 'a')").has_value());

  auto duplicate = db.execute("INSERT INTO t VALUES (?, ?)", 1, "b");
  ASSERT_FALSE(duplicate.has_value());
  const auto* cause = duplicate.error().find<DbError>();
  ASSERT_NE(cause, nullptr);
  EXPECT_TRUE(cause->is_constraint());
  // The extended code is 1555, that is 19 + 6 * 256; code() keeps the low byte, 19, which is
  // SQLITE_CONSTRAINT.
  EXPECT_EQ(cause->extended_code(), SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(duplicate.error().full(), "UNIQUE constraint failed: t.id");

  auto syntax = db.execute_batch("CREATE TABLE");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().find<DbError>()->code(), SQLITE_ERROR);
  EXPECT_EQ(syntax.error().full(), "incomplete input");
}

// A cached statement comes back reset and unbound, so a read left half-way
// stays open no longer than its handle; a text already lent is prepared
// afresh; the cache keeps only its newest texts.
TEST(Connection, CachedStatements) {
  auto db = memory();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2)").has_value());
  constexpr std::string_view READ = "SELECT v, ?1 FROM t ORDER BY v";
  Statement* first = nullptr;
  {
    auto st = must(db.prepare_cached(READ));
    // Kept only to compare addresses: a cached statement must stay at the same place between
    // loans.
    first = &*st;
    ASSERT_TRUE(st->bind(1, int64_t{7}).has_value());
    ASSERT_TRUE(must(st->step()));
    EXPECT_EQ(st->column_int64(1), 7);
    auto again = must(db.prepare_cached(READ));
    EXPECT_NE(&*again, first);
    ASSERT_TRUE(must(again->step()));
    // The fresh statement has its own cursor, so it starts at row 1 although the first one is
    // already on that row.
    EXPECT_EQ(again->column_int64(0), 1);
  }
  {
    auto st = must(db.prepare_cached(READ));
    EXPECT_EQ(&*st, first);
    // Without the reset on return, this step would go on to the row holding 2.
    ASSERT_TRUE(must(st->step()));
    EXPECT_EQ(st->column_int64(0), 1);
    // The 7 bound during the earlier loan is gone, and an unbound parameter reads as NULL.
    EXPECT_EQ(st->column_type(1), ColumnType::Null);
  }
  // 64 different texts pass through 32 places, so READ and the first half of these are pushed out.
  for (size_t i = 0; i < 2 * Connection::STATEMENT_CACHE_SIZE; ++i) {
    auto st = must(db.prepare_cached(fmt::format("SELECT {}", i)));
    ASSERT_TRUE(must(st->step()));
    EXPECT_EQ(st->column_int64(0), static_cast<int64_t>(i));
  }
  size_t kept = 0;
  // SQLite lists every statement not yet finalized, so an exact count also shows that evicted and
  // freshly prepared ones were finalized.
  for (auto* s = sqlite3_next_stmt(db.handle(), nullptr); s != nullptr; s = sqlite3_next_stmt(db.handle(), s)) ++kept;
  EXPECT_EQ(kept, Connection::STATEMENT_CACHE_SIZE);
}

TEST(Connection, TransactionsCommitOrRollBack) {
  auto db = memory();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (v INTEGER)").has_value());
  {
    auto tx = db.begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)").has_value());
    // Dropped without commit.
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(*db.query_one<int64_t>("SELECT count(*) FROM t"), 0);

  // The insert succeeds before the body fails, so a count of 0 proves that the rollback undid it.
  auto failed = db.transaction([](Connection& c) -> support::Result<int> {
    TRY(c.execute("INSERT INTO t VALUES (2)"));
    return support::Error("later step failed");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(*db.query_one<int64_t>("SELECT count(*) FROM t"), 0);

  auto done = db.transaction([](Connection& c) -> support::Result<int64_t> {
    TRY(c.execute("INSERT INTO t VALUES (3)"));
    return c.last_insert_rowid();
  });
  ASSERT_TRUE(done.has_value()) << done.error().full();
  EXPECT_EQ(*db.query_one<int64_t>("SELECT v FROM t"), 3);
  EXPECT_FALSE(db.in_transaction());
}

// A file's pages are a cache: released, they go, and reading again
// brings them back.
TEST(Connection, ReleasedMemoryLeavesNoCachedPages) {
  // Declared before the connection, so that the database is closed before its directory goes.
  support_testing::TempDir dir;
  // It has to be a file: the pages of an in-memory database are its only copy and cannot be
  // dropped.
  auto db = must(Connection::open((dir.path() / "cache.db").string()));
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (b BLOB);"
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                               "INSERT INTO t SELECT randomblob(1000) FROM n;")
                  .has_value());
  auto read_all = [&] { return must(db.query_one<int64_t>("SELECT sum(length(b)) FROM t")); };
  EXPECT_EQ(read_all(), 2'000'000);
  const int64_t cached = db.cache_bytes();
  EXPECT_GT(cached, 1'000'000);
  db.release_memory();
  // Some bookkeeping may remain, hence a twentieth and not zero. The query's statement has ended
  // by now, so it holds no page back.
  EXPECT_LT(db.cache_bytes(), cached / 20);
  EXPECT_EQ(read_all(), 2'000'000);
  EXPECT_GT(db.cache_bytes(), 1'000'000);
}

}  // namespace
}  // namespace sqlite::native
