/*
 * Runs SQL on one SQLite handle and turns its result codes into Result values. A handle is opened,
 * given its key where the file is encrypted, and then used through execute_batch for whole scripts
 * or through prepared statements that are bound, stepped and read by column. Errors funnel into
 * count_damage, which finds its counter on the handle itself, so statements and connections share
 * one count without knowing of each other. Cached statements may borrow entries of the
 * connection's list and transactions keep a pointer to their connection, so both must be gone
 * before it is.
 */
#include "sqlite/native/connection.hpp"

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <cctype>
#include <iterator>

#include <fmt/format.h>

namespace sqlite::native {
namespace {

constexpr const char* DAMAGE_COUNT = "meklo.damage_count";

// The low byte of an extended code is its primary code, so variants count too: SQLITE_CORRUPT_VTAB
// is 267, and 267 & 0xff is 11, SQLITE_CORRUPT. A handle with no counter set gives null here and
// nothing is counted.
void count_damage(sqlite3* db, int rc) {
  if (db == nullptr || ((rc & 0xff) != SQLITE_CORRUPT && (rc & 0xff) != SQLITE_NOTADB)) return;
  if (auto* count = static_cast<std::atomic<uint64_t>*>(sqlite3_get_clientdata(db, DAMAGE_COUNT))) {
    count->fetch_add(1, std::memory_order_relaxed);
  }
}

// Must run before another call on the same handle, because SQLite keeps only the latest error
// there. When the handle's record is about something else, the generic text for `rc` is used
// instead.
support::Error error_from(sqlite3* db, int rc) {
  count_damage(db, rc);
  // The connection's own record is more precise (extended code, message
  // with detail) when it is about the same failure.
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) {
    return support::Error::from(DbError(sqlite3_extended_errcode(db), sqlite3_errmsg(db)));
  }
  return support::Error::from(DbError(rc, sqlite3_errstr(rc)));
}

// Extra semicolons and white space pass, but an SQL comment does not: the rest of "SELECT 1; -- x"
// counts as more text.
bool only_blank(std::string_view rest) {
  for (char c : rest) {
    if (c != ';' && std::isspace(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

}  // namespace

std::string DbError::debug() const {
  return fmt::format("DbError {{ code: {}, message: \"{}\" }}", extended_code_, message_);
}

bool DbError::is_busy() const { return code() == SQLITE_BUSY || code() == SQLITE_LOCKED; }
bool DbError::is_constraint() const { return code() == SQLITE_CONSTRAINT; }
bool DbError::is_not_a_database() const { return code() == SQLITE_NOTADB; }
bool DbError::is_corrupt() const { return code() == SQLITE_CORRUPT; }

std::string_view column_type_text(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return "integer";
    case ColumnType::Float: return "real";
    case ColumnType::Text: return "text";
    case ColumnType::Blob: return "blob";
    case ColumnType::Null: return "null";
  }
  return "unknown";
}

// ---- Statement ---------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held until now is finalized first or it would leak; finalizing null does
    // nothing, so a moved-from target is fine.
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// An index outside the statement's parameters arrives here as SQLITE_RANGE; parameters count from
// 1, while columns count from 0.
support::Result<void> Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return support::ok();
  return error_from(db_, rc);
}

support::Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

support::Result<void> Statement::bind_int64(int index, int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

support::Result<void> Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

support::Result<void> Statement::bind_text(int index, std::string_view value) {
  // A null pointer would bind NULL rather than the empty text.
  const char* data = value.data() != nullptr ? value.data() : "";
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text may go away before the
  // statement is stepped.
  return check_bind(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT,
                                        SQLITE_UTF8));
}

support::Result<void> Statement::bind_blob(int index, std::span<const uint8_t> value) {
  // A null pointer would bind NULL rather than an empty blob.
  static const uint8_t empty = 0;
  const void* data = value.empty() ? &empty : value.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

// True means a row is ready to read, false that the statement has finished.
support::Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error_from(db_, rc);
}

// Steps to the end and drops any rows. The count is that of the latest INSERT, UPDATE or DELETE on
// the connection, so a statement of another kind returns the number left by an earlier one.
support::Result<int64_t> Statement::run() {
  while (TRY(step())) {
  }
  return sqlite3_changes64(db_);
}

support::Result<void> Statement::reset() {
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return error_from(db_, rc);
  return support::ok();
}

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

// ---- CachedStatement ---------------------------------------------------------

CachedStatement::CachedStatement(Statement own) : own_(std::move(own)) { statement_ = &*own_; }

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)),
      lent_(std::exchange(other.lent_, nullptr)),
      own_(std::move(other.own_)) {
  // `statement_` pointed into the other object's `own_`; it has to follow the statement to its new
  // place.
  if (own_) statement_ = &*own_;
  // A moved-from optional still holds a value, so it is emptied explicitly.
  other.own_.reset();
}

CachedStatement::~CachedStatement() {
  if (statement_ == nullptr) return;
  // The error of a failed step comes back from reset too; it was seen then.
  (void)statement_->reset();
  // Reset keeps the bindings; clearing them stops the next borrower from running with old values
  // and frees copied texts and blobs.
  statement_->clear_bindings();
  // Cleared last, once the entry is fit to be lent by prepare_cached again.
  if (lent_ != nullptr) *lent_ = false;
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

// Ask for the type before reading the value: a read that converts the column leaves its reported
// type undefined.
ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

// The text is fetched before its length, since the fetch may convert the value and change its byte
// count. The view points into SQLite's memory and ends with the next step, reset or finalize; NULL
// gives an empty view.
std::string_view Statement::column_text(int index) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (text == nullptr) return {};
  return {text, static_cast<size_t>(sqlite3_column_bytes(stmt_, index))};
}

std::span<const uint8_t> Statement::column_blob(int index) const {
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, index));
  // SQLite returns null for a zero-length blob as well as for NULL, so both give an empty span;
  // column_type tells them apart.
  if (data == nullptr) return {};
  return {data, static_cast<size_t>(sqlite3_column_bytes(stmt_, index))};
}

support::Error Statement::column_error(int index, std::string_view expected) const {
  // Columns run from 0, so index 3 of a 3-column row is already out of range, and its name and
  // type must not be asked for.
  if (index >= column_count()) {
    return support::Error(fmt::format("column {} out of range ({} columns)", index, column_count()));
  }
  return support::Error(fmt::format("column {} ({}): expected {}, found {}", index, column_name(index),
                                    expected, column_type_text(column_type(index))));
}

// ---- Connection --------------------------------------------------------------

support::Result<Connection> Connection::open(const std::string& path, Missing missing) {
  sqlite3* db = nullptr;
  // Without the create flag a missing file is an error rather than a new empty database.
  const int create = missing == Missing::Create ? SQLITE_OPEN_CREATE : 0;
  // SQLITE_OPEN_NOMUTEX leaves out the handle's own lock, so two threads must not use one
  // connection at the same time.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | create | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails; its message has to be read
    // before the close, and the close is still needed.
    auto err = error_from(db, rc);
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      main_write_lock_(std::move(other.main_write_lock_)),
      statement_cache_(std::move(other.statement_cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Same order as in the destructor: close_v2 with live statements would only defer the close,
    // leaving the file open.
    statement_cache_.clear();
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    main_write_lock_ = std::move(other.main_write_lock_);
    statement_cache_ = std::move(other.statement_cache_);
  }
  return *this;
}

// The cached statements are finalized first, so that the close is not put off.
Connection::~Connection() {
  statement_cache_.clear();
  sqlite3_close_v2(db_);
}

// Has to come before the first read of the schema's file. A wrong key is not noticed here; it
// shows at that first read, typically as SQLITE_NOTADB.
support::Result<void> Connection::key(std::string_view passphrase, const char* schema) {
  int rc = sqlite3_key_v2(db_, schema, passphrase.data(), static_cast<int>(passphrase.size()));
  if (rc != SQLITE_OK) return error_from(db_, rc);
  return support::ok();
}

support::Result<void> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminating null, which a view does not promise. Statements run in turn,
  // and those before a failing one keep their effect unless a transaction is rolled back.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return support::ok();
  count_damage(db_, rc);
  std::string msg = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return support::Error::from(DbError(sqlite3_extended_errcode(db_), std::move(msg)));
}

support::Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return error_from(db_, rc);
  // Wrapped before the checks below, so that each early return finalizes the statement.
  Statement st(db_, stmt);
  // Empty text or a lone comment compiles without error to a null statement.
  if (stmt == nullptr) return support::Error("no statement in the SQL text");
  // SQLite compiles the first statement only and points `tail` past it: for "SELECT 1; " `used` is
  // 9 and the single space left is accepted.
  size_t used = static_cast<size_t>(tail - sql.data());
  if (!only_blank(sql.substr(used))) return support::Error("more than one statement in the SQL text");
  return st;
}

// Matches on the exact SQL text and keeps the list ordered by use, newest first. The result
// borrows the entry until it is destroyed.
support::Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  auto it = std::ranges::find_if(statement_cache_, [&](const Cached& c) { return c.sql == sql; });
  if (it != statement_cache_.end()) {
    // The entry is in use, perhaps halfway through its rows, so this caller gets a separate
    // statement that never enters the cache.
    if (it->lent) return CachedStatement(TRY(prepare(sql)));
    statement_cache_.splice(statement_cache_.begin(), statement_cache_, it);
  } else {
    Statement statement = TRY(prepare(sql));
    // Evict the least recently used statement that is not lent out.
    if (statement_cache_.size() >= STATEMENT_CACHE_SIZE) {
      auto oldest = std::find_if(statement_cache_.rbegin(), statement_cache_.rend(),
                                 [](const Cached& c) { return !c.lent; });
      // A reverse iterator's base() is one element further on, hence the next() to erase the one
      // found. If every entry is lent, none is erased and the list grows past its limit.
      if (oldest != statement_cache_.rend()) statement_cache_.erase(std::next(oldest).base());
    }
    statement_cache_.push_front(Cached{std::string(sql), std::move(statement)});
  }
  Cached& entry = statement_cache_.front();
  entry.lent = true;
  // List nodes stay put when others are added, moved or erased, so these two pointers hold while
  // the entry is lent.
  return CachedStatement(&entry.statement, &entry.lent);
}

support::Result<Transaction> Connection::begin(TransactionKind kind) {
  // BEGIN IMMEDIATE takes the write lock of every attached database as well; the configured lock
  // statement replaces it here.
  if (kind == TransactionKind::Immediate && !main_write_lock_.empty()) return begin_locking(main_write_lock_);
  TRY(execute_batch(kind == TransactionKind::Deferred ? "BEGIN DEFERRED" : "BEGIN IMMEDIATE"));
  return Transaction(*this);
}

support::Result<Transaction> Connection::begin_locking(std::string_view lock) {
  TRY(execute_batch("BEGIN DEFERRED"));
  // Made before the lock statement runs, so that its failure rolls the transaction back through
  // the destructor.
  Transaction tx(*this);
  // The write comes before any read, so a busy lock is waited for under
  // the busy time-out rather than failing at once on a stale snapshot.
  TRY(execute(lock));
  return tx;
}

support::Result<void> Connection::set_checkpoint_on_close(bool on) {
  // The SQLite switch is the negative one, so `on` is passed inverted.
  int rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on ? 0 : 1, nullptr);
  if (rc != SQLITE_OK) return error_from(db_, rc);
  return support::ok();
}

// The connection does not own the counter: no destructor is registered, so `count` has to outlive
// the handle.
void Connection::count_damage_into(std::atomic<uint64_t>* count) {
  (void)sqlite3_set_clientdata(db_, DAMAGE_COUNT, count, nullptr);
}

void Connection::release_memory() { (void)sqlite3_db_release_memory(db_); }

int64_t Connection::cache_bytes() const {
  int current = 0, highest = 0;
  (void)sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0);
  return current;
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }
// SQLite leaves autocommit mode at BEGIN and returns to it after COMMIT or any rollback, including
// one it makes itself.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction -------------------------------------------------------------

Transaction::~Transaction() {
  if (conn_ != nullptr) (void)rollback();
}

support::Result<void> Transaction::commit() {
  // Given up before the COMMIT, so the transaction is finished whatever the outcome: a second
  // commit is an error and the destructor does nothing.
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr) return support::Error("transaction already finished");
  auto result = conn->execute_batch("COMMIT");
  // A failed COMMIT (busy) leaves the transaction open; undo it so the
  // connection goes back to the pool clean.
  if (!result.has_value() && conn->in_transaction()) (void)conn->execute_batch("ROLLBACK");
  return result;
}

// Unlike commit, calling this on a finished transaction succeeds and does nothing.
support::Result<void> Transaction::rollback() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr) return support::ok();
  // An error inside the transaction may have rolled it back already.
  if (!conn->in_transaction()) return support::ok();
  return conn->execute_batch("ROLLBACK");
}

}  // namespace sqlite::native
