// A small typed layer over one SQLCipher connection: open, key, prepared
// statements with bound parameters, typed column reads and transactions.
// Every fallible call returns a Result whose root is a DbError carrying the
// database's result code, so callers can tell busy from constraint failures.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite::native {

// The database's own error: its text unchanged, with the result code.
class DbError final : public support::Cause {
 public:
  DbError(int extended_code, std::string message)
      : extended_code_(extended_code), message_(std::move(message)) {}

  [[nodiscard]] std::string message() const override { return message_; }
  [[nodiscard]] std::string debug() const override;

  // The primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...).
  [[nodiscard]] int code() const { return extended_code_ & 0xff; }
  [[nodiscard]] int extended_code() const { return extended_code_; }
  // Another connection holds a lock the statement needs.
  [[nodiscard]] bool is_busy() const;
  [[nodiscard]] bool is_constraint() const;
  // Wrong key, or a file that is not a database of this key.
  [[nodiscard]] bool is_not_a_database() const;
  // A malformed page, or one that fails its authentication.
  [[nodiscard]] bool is_corrupt() const;

 private:
  int extended_code_;
  std::string message_;
};

// A single-row read that found no row.
class RecordNotFound final : public support::Cause {
 public:
  [[nodiscard]] std::string message() const override { return "Record not found"; }
};

// True when the chain holds a DbError that satisfies `pred`.
template <class Pred>
bool has_db_error(const support::Error& e, Pred&& pred) {
  const auto* db = e.find<DbError>();
  return db != nullptr && pred(*db);
}

enum class ColumnType { Integer, Float, Text, Blob, Null };
std::string_view column_type_text(ColumnType type);

class Statement;
class Connection;
class CachedStatement;

// How a C++ value is bound to a parameter and read from a column.
// Specialise for a type of your own to use it in bind and query calls.
template <class T>
struct Value;

// How a whole result row becomes a T. Scalars and std::optional read
// column 0; std::tuple reads one column per element. Specialise for records.
template <class T>
struct FromRow;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  support::Result<void> bind_null(int index);
  support::Result<void> bind_int64(int index, int64_t value);
  support::Result<void> bind_double(int index, double value);
  support::Result<void> bind_text(int index, std::string_view value);
  support::Result<void> bind_blob(int index, std::span<const uint8_t> value);

  template <class T>
  support::Result<void> bind(int index, const T& value) {
    return Value<std::remove_cvref_t<T>>::bind(*this, index, value);
  }
  // Binds the arguments to parameters 1, 2, ... in order.
  template <class... A>
  support::Result<void> bind_all(const A&... args) {
    int index = 0;
    support::Result<void> result;
    ((result.has_value() ? (void)(result = bind(++index, args)) : (void)0), ...);
    return result;
  }

  // Runs to the next row: true when a row is ready, false when done.
  support::Result<bool> step();
  // Runs to completion, ignoring rows; the number of rows changed.
  support::Result<int64_t> run();
  support::Result<void> reset();
  // Unbinds every parameter (to NULL).
  void clear_bindings();

  // The current row. Columns are numbered from 0.
  [[nodiscard]] int column_count() const;
  [[nodiscard]] std::string_view column_name(int index) const;
  [[nodiscard]] ColumnType column_type(int index) const;
  [[nodiscard]] int64_t column_int64(int index) const;
  [[nodiscard]] double column_double(int index) const;
  [[nodiscard]] std::string_view column_text(int index) const;
  [[nodiscard]] std::span<const uint8_t> column_blob(int index) const;

  template <class T>
  support::Result<T> column(int index) const {
    return Value<T>::read(*this, index);
  }
  template <class T>
  support::Result<T> row() const {
    return FromRow<T>::read(*this);
  }

  // An error naming the column, for readers that refuse a value.
  [[nodiscard]] support::Error column_error(int index, std::string_view expected) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  support::Result<void> check_bind(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement of a connection's cache (Connection::prepare_cached), lent
// until this handle ends: it is reset then and its parameters unbound, so
// that no read stays open and no value outlives the call.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() const { return *statement_; }
  Statement* operator->() const { return statement_; }

 private:
  friend class Connection;
  CachedStatement(Statement* statement, bool* lent) : statement_(statement), lent_(lent) {}
  explicit CachedStatement(Statement own);

  Statement* statement_ = nullptr;
  bool* lent_ = nullptr;             // the cache's mark, cleared on return
  std::optional<Statement> own_;     // a statement of the same text already lent, prepared afresh
};

// Immediate locks the main database (see begin); ImmediateAll is BEGIN
// IMMEDIATE, which locks every attached database.
enum class TransactionKind { Deferred, Immediate, ImmediateAll };

class Transaction;

class Connection {
 public:
  // Whether an open makes a missing database file (and an ATTACH through
  // the connection a missing attached one).
  enum class Missing { Create, Fail };
  // Opens the database file at `path`.
  static support::Result<Connection> open(const std::string& path, Missing missing = Missing::Create);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Sets the key of schema `schema` from passphrase bytes (the same
  // derivation as the key pragma with a quoted passphrase).
  support::Result<void> key(std::string_view passphrase, const char* schema = "main");

  // Several statements without parameters, run in order; stops at the first error.
  support::Result<void> execute_batch(std::string_view sql);
  // One statement; the text must hold exactly one.
  support::Result<Statement> prepare(std::string_view sql);
  // The same statement, prepared once and kept for the connection's life:
  // for a statement whose preparing costs more than running it. The cache
  // keeps the last STATEMENT_CACHE_SIZE texts; while one is lent, the same
  // text is prepared afresh.
  support::Result<CachedStatement> prepare_cached(std::string_view sql);
  static constexpr size_t STATEMENT_CACHE_SIZE = 32;

  // One statement with its parameters; the number of rows changed.
  template <class... A>
  support::Result<int64_t> execute(std::string_view sql, const A&... args) {
    auto st = TRY(prepare(sql));
    TRY(st.bind_all(args...));
    return st.run();
  }
  // The first row, or RecordNotFound ("Record not found").
  template <class T, class... A>
  support::Result<T> query_one(std::string_view sql, const A&... args) {
    auto row = TRY(query_optional<T>(sql, args...));
    if (!row) return support::Error::from(RecordNotFound{});
    return std::move(*row);
  }
  template <class T, class... A>
  support::Result<std::optional<T>> query_optional(std::string_view sql, const A&... args) {
    auto st = TRY(prepare(sql));
    TRY(st.bind_all(args...));
    if (!TRY(st.step())) return std::optional<T>();
    return std::optional<T>(TRY(st.row<T>()));
  }
  template <class T, class... A>
  support::Result<std::vector<T>> query_all(std::string_view sql, const A&... args) {
    auto st = TRY(prepare(sql));
    TRY(st.bind_all(args...));
    std::vector<T> rows;
    while (TRY(st.step())) rows.push_back(TRY(st.row<T>()));
    return rows;
  }

  // Read-then-write work takes Immediate: a deferred transaction that later
  // writes fails at once with SQLITE_BUSY under WAL instead of waiting.
  // Immediate runs the connection's main write lock after a plain BEGIN
  // when it has one; without one it is BEGIN IMMEDIATE, which locks every
  // attached database.
  support::Result<Transaction> begin(TransactionKind kind = TransactionKind::Immediate);
  // A transaction that takes one database's write lock first: BEGIN, then
  // `lock`, a write to that database that changes nothing.
  support::Result<Transaction> begin_locking(std::string_view lock);

  // Runs `body(conn)` (returning a Result) in one transaction: commits on
  // success, rolls back on failure.
  template <class F>
  auto transaction(F&& body, TransactionKind kind = TransactionKind::Immediate)
      -> decltype(body(std::declval<Connection&>()));
  // The same in a transaction begun with begin_locking(lock).
  template <class F>
  auto transaction_locking(std::string_view lock, F&& body) -> decltype(body(std::declval<Connection&>()));

  // The no-op write with which Immediate transactions lock the main
  // database alone; empty restores BEGIN IMMEDIATE.
  void set_main_write_lock(std::string lock) { main_write_lock_ = std::move(lock); }

  // Until a connection's key and schema are known good, closing it must not
  // checkpoint: the log beside a database may belong to another file, and
  // copying it in would ruin the database.
  support::Result<void> set_checkpoint_on_close(bool on);

  // Every later error of this connection that says a database is malformed
  // (SQLITE_CORRUPT, SQLITE_NOTADB) adds one to `count`, which must outlive
  // the connection: a caller that swallowed such an error can still learn
  // that one was met.
  void count_damage_into(std::atomic<uint64_t>* count);

  // Gives the cached pages that no statement holds back to the allocator: a
  // connection about to idle for long need not keep them.
  void release_memory();
  // The bytes its page caches hold.
  [[nodiscard]] int64_t cache_bytes() const;

  [[nodiscard]] int64_t last_insert_rowid() const;
  [[nodiscard]] int64_t changes() const;
  [[nodiscard]] bool in_transaction() const;
  [[nodiscard]] sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  template <class F>
  static auto run_in(support::Result<Transaction> begun, F&& body) -> decltype(body(std::declval<Connection&>()));

  struct Cached {
    std::string sql;
    Statement statement;
    bool lent = false;
  };

  sqlite3* db_ = nullptr;
  std::string main_write_lock_;
  std::list<Cached> statement_cache_;  // the most recently used first
};

// Rolls back on destruction unless committed.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  support::Result<void> commit();
  support::Result<void> rollback();
  [[nodiscard]] Connection& connection() const { return *conn_; }

 private:
  friend class Connection;
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;  // null once finished
};

// Ends `tx` by `result`: commits a success, rolls back a failure. A failed
// rollback is returned in place of the body's failure, a failed commit as it is.
template <class T>
support::Result<T> settle(Transaction& tx, support::Result<T> result) {
  if (!result.has_value()) {
    TRY(tx.rollback());
    return result;
  }
  TRY(tx.commit());
  return result;
}

template <class F>
auto Connection::run_in(support::Result<Transaction> begun, F&& body)
    -> decltype(body(std::declval<Connection&>())) {
  auto tx = TRY(std::move(begun));
  auto result = body(tx.connection());
  if (!result.has_value()) return result;  // tx rolls back
  TRY(tx.commit());
  return result;
}

template <class F>
auto Connection::transaction(F&& body, TransactionKind kind)
    -> decltype(body(std::declval<Connection&>())) {
  return run_in(begin(kind), std::forward<F>(body));
}

template <class F>
auto Connection::transaction_locking(std::string_view lock, F&& body)
    -> decltype(body(std::declval<Connection&>())) {
  return run_in(begin_locking(lock), std::forward<F>(body));
}

// ---- Value specialisations ------------------------------------------------

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Value<T> {
  static support::Result<void> bind(Statement& st, int index, T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (value > static_cast<T>(INT64_MAX)) return support::Error("integer too large for the database");
    }
    return st.bind_int64(index, static_cast<int64_t>(value));
  }
  static support::Result<T> read(const Statement& st, int index) {
    if (st.column_type(index) != ColumnType::Integer) return st.column_error(index, "integer");
    int64_t v = st.column_int64(index);
    if constexpr (!std::is_same_v<T, int64_t>) {
      if (!std::in_range<T>(v)) return st.column_error(index, "integer in range");
    }
    return static_cast<T>(v);
  }
};

template <>
struct Value<bool> {
  static support::Result<void> bind(Statement& st, int index, bool value) {
    return st.bind_int64(index, value ? 1 : 0);
  }
  static support::Result<bool> read(const Statement& st, int index) {
    if (st.column_type(index) != ColumnType::Integer) return st.column_error(index, "boolean");
    return st.column_int64(index) != 0;
  }
};

template <>
struct Value<double> {
  static support::Result<void> bind(Statement& st, int index, double value) {
    return st.bind_double(index, value);
  }
  static support::Result<double> read(const Statement& st, int index) {
    auto type = st.column_type(index);
    if (type != ColumnType::Float && type != ColumnType::Integer) return st.column_error(index, "number");
    return st.column_double(index);
  }
};

template <>
struct Value<std::string> {
  static support::Result<void> bind(Statement& st, int index, std::string_view value) {
    return st.bind_text(index, value);
  }
  static support::Result<std::string> read(const Statement& st, int index) {
    if (st.column_type(index) != ColumnType::Text) return st.column_error(index, "text");
    return std::string(st.column_text(index));
  }
};

template <>
struct Value<std::string_view> {
  static support::Result<void> bind(Statement& st, int index, std::string_view value) {
    return st.bind_text(index, value);
  }
};

template <>
struct Value<const char*> {
  static support::Result<void> bind(Statement& st, int index, const char* value) {
    return value == nullptr ? st.bind_null(index) : st.bind_text(index, value);
  }
};

template <size_t N>
struct Value<char[N]> {
  static support::Result<void> bind(Statement& st, int index, const char (&value)[N]) {
    return st.bind_text(index, std::string_view(value));
  }
};

template <>
struct Value<std::vector<uint8_t>> {
  static support::Result<void> bind(Statement& st, int index, const std::vector<uint8_t>& value) {
    return st.bind_blob(index, value);
  }
  static support::Result<std::vector<uint8_t>> read(const Statement& st, int index) {
    auto type = st.column_type(index);
    if (type != ColumnType::Blob && type != ColumnType::Text) return st.column_error(index, "blob");
    auto bytes = st.column_blob(index);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
};

template <>
struct Value<std::span<const uint8_t>> {
  static support::Result<void> bind(Statement& st, int index, std::span<const uint8_t> value) {
    return st.bind_blob(index, value);
  }
};

template <>
struct Value<std::nullopt_t> {
  static support::Result<void> bind(Statement& st, int index, std::nullopt_t) {
    return st.bind_null(index);
  }
};

template <class T>
struct Value<std::optional<T>> {
  static support::Result<void> bind(Statement& st, int index, const std::optional<T>& value) {
    if (!value) return st.bind_null(index);
    return st.bind(index, *value);
  }
  static support::Result<std::optional<T>> read(const Statement& st, int index) {
    if (st.column_type(index) == ColumnType::Null) return std::optional<T>();
    return std::optional<T>(TRY(Value<T>::read(st, index)));
  }
};

// ---- FromRow ----------------------------------------------------------------

template <class T>
struct FromRow {
  static support::Result<T> read(const Statement& st) { return Value<T>::read(st, 0); }
};

template <class... Ts>
struct FromRow<std::tuple<Ts...>> {
  static support::Result<std::tuple<Ts...>> read(const Statement& st) {
    return read_columns(st, std::index_sequence_for<Ts...>{});
  }

 private:
  template <size_t... I>
  static support::Result<std::tuple<Ts...>> read_columns(const Statement& st, std::index_sequence<I...>) {
    std::tuple<support::Result<Ts>...> cells{Value<Ts>::read(st, static_cast<int>(I))...};
    std::optional<support::Error> failure;
    ((failure || std::get<I>(cells).has_value() ? (void)0 : (void)(failure = std::get<I>(cells).error())), ...);
    if (failure) return std::move(*failure);
    return std::tuple<Ts...>(std::move(*std::get<I>(cells))...);
  }
};

}  // namespace sqlite::native
