#include "sqlite/native.hpp"

#include <fcntl.h>
#include <sqlcipher/sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "meklo/masked_keys.hpp"
#include "support/backoff.hpp"
#include "support/log.hpp"
#include "support/secret.hpp"

namespace sqlite::native {
namespace {

constexpr const char* TARGET = "sqlite::native";
// The waits of a pool given a clock of its own look at it this often.
constexpr std::chrono::milliseconds FOREIGN_CLOCK_SLICE{5};
constexpr std::chrono::milliseconds FIRST_RETRY_DELAY{10};
constexpr std::chrono::milliseconds LONGEST_RETRY_DELAY{1000};

constexpr const char* SELECT_CIPHER_VERSION = "PRAGMA cipher_version";
// The cipher library's own lines on standard error would only repeat, in
// its words, the failure that is returned and logged here.
constexpr const char* QUIET_CIPHER_LOG = "PRAGMA cipher_log_source = NONE";
constexpr const char* ATTACH_DICTIONARY = "ATTACH DATABASE ?1 AS dict KEY ?2";
constexpr const char* MAIN_JOURNAL_WAL = "PRAGMA main.journal_mode = WAL";
constexpr const char* DICT_JOURNAL_WAL = "PRAGMA dict.journal_mode = WAL";
constexpr const char* MAIN_JOURNAL_LIMIT = "PRAGMA main.journal_size_limit = 33554432";
constexpr const char* DICT_JOURNAL_LIMIT = "PRAGMA dict.journal_size_limit = 33554432";
constexpr const char* JOURNAL_LIMIT = "PRAGMA journal_size_limit = 33554432";
constexpr const char* FOREIGN_KEYS_ON = "PRAGMA foreign_keys = ON";
// 16 MiB of decrypted dictionary pages per connection (the default is 2):
// a search's suggestion walk seeks all over the reading index, and every
// page read again costs its decryption. Only writes to the dictionary, which
// provisioning alone makes, throw the cached pages away.
constexpr const char* DICT_CACHE_SIZE = "PRAGMA dict.cache_size = -16384";
constexpr const char* ATTACH_AS = "ATTACH DATABASE ?1 AS ?2 KEY ?3";
// BEGIN IMMEDIATE would lock `dict` too, and a dictionary install holds that
// lock for minutes: user-database transactions lock `main` alone with a
// write that changes nothing. The table exists once the store is migrated.
constexpr const char* MAIN_WRITE_LOCK = "UPDATE main.sync_lease SET id = id WHERE 0";
constexpr const char* READ_SCHEMA = "SELECT count(*) FROM sqlite_master";
constexpr const char* CHECK_OUT_TEST = "SELECT 1";

// The clear text lives only while a statement needs it.
support::ClearSecret database_key() {
  return {meklo::build_settings::DATABASE_KEY_MASKED, meklo::build_settings::DATABASE_KEY_PAD};
}

// The database files hold the user's data: owner-only. SQLite gives the
// -wal and -shm files the mode of their database file, so creating the
// database file 0600 covers them. Only a missing file is created here:
// opening and closing an existing one would drop the POSIX locks other
// connections of this process hold on it.
void make_private_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    return;  // on failure the database reports its own error
  }
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      ::chmod(file.c_str(), st.st_mode & 0700);
    }
  }
}

// A library without the cipher would silently write clear files.
support::Result<void> require_cipher(Connection& conn) {
  auto version = TRY(conn.query_optional<std::optional<std::string>>(SELECT_CIPHER_VERSION));
  if (!version || !*version || (*version)->empty()) {
    return support::Error("the database library has no encryption support (cipher_version is empty)");
  }
  return support::ok();
}

support::Result<void> run(Connection& conn, const char* sql) {
  TRY(conn.execute(sql));
  return support::ok();
}

}  // namespace

std::string PoolTimedOut::message() const {
  if (!last_error_) return "timed out waiting for connection";
  return "timed out waiting for connection: " + last_error_->full();
}

// ---- Per-connection set-up ---------------------------------------------------

support::Result<void> ConnectionOptions::on_acquire(Connection& conn) const {
  TRY(run(conn, QUIET_CIPHER_LOG));
  {
    const auto key = database_key();
    TRY(conn.key(key.view()));
    TRY(require_cipher(conn));
    TRY(run(conn, fmt::format("PRAGMA busy_timeout = {}", BUSY_TIMEOUT_MS).c_str()));
    TRY(conn.execute(ATTACH_DICTIONARY, dictionary_url, key.view()));
  }
  TRY(run(conn, MAIN_JOURNAL_WAL));
  TRY(run(conn, DICT_JOURNAL_WAL));
  TRY(run(conn, MAIN_JOURNAL_LIMIT));
  TRY(run(conn, DICT_JOURNAL_LIMIT));
  TRY(run(conn, FOREIGN_KEYS_ON));
  TRY(run(conn, DICT_CACHE_SIZE));
  conn.set_main_write_lock(MAIN_WRITE_LOCK);
  return support::ok();
}

void ConnectionOptions::on_release(Connection&) const {}

// ---- Pool --------------------------------------------------------------------

struct PooledConnection::Shared {
  PoolConfig config;
  const support::Clock& clock;

  // The malformed-database errors its connections met; before `idle`,
  // which holds connections that count into it.
  // Shared with whoever reads it (the store's health) beyond the pool's life.
  std::shared_ptr<std::atomic<uint64_t>> damage_met = std::make_shared<std::atomic<uint64_t>>(0);
  // -1 until set_query_only is first called; then each check-out sets it.
  std::atomic<int> query_only{-1};

  mutable std::mutex mutex;
  std::condition_variable returned;  // a connection became idle, or an attempt failed
  std::condition_variable work;      // workers: a connection may be wanted
  struct Idle {
    std::unique_ptr<Connection> conn;
    uint64_t generation;
  };
  std::deque<Idle> idle;
  // Connections opened before the last renewal are closed, not reused.
  uint64_t generation = 0;
  uint32_t renewing = 0;  // renewals under way: no connection opens meanwhile
  uint32_t open = 0;     // set up, idle or checked out
  uint32_t opening = 0;  // being opened by a worker
  uint32_t waiting = 0;  // callers blocked in a check-out
  std::optional<support::Error> last_error;
  bool last_open_failed = false;
  bool closed = false;

  // A pool given a clock of its own cannot trust a wait on the machine's to
  // end at that clock's deadline: its waits look at the clock again often.
  const bool own_clock;
  Shared(PoolConfig c, const support::Clock& clk)
      : config(std::move(c)), clock(clk), own_clock(config.timing.clock != nullptr) {}

  // Keep min_idle connections idle and one more for every waiting caller,
  // never more than max_size in all.
  [[nodiscard]] bool wants_connection() const {
    return !closed && renewing == 0 && open + opening < config.max_size &&
           idle.size() + opening < config.min_idle + waiting;
  }

  support::Result<std::unique_ptr<Connection>> open_one() const {
    // A directory where the lock cannot be made is one where no file can be
    // moved either.
    std::optional<FileLock> held;
    if (!config.open_lock.empty()) {
      if (auto taken = FileLock::take(config.open_lock, FileLock::Mode::Shared)) {
        held.emplace(std::move(*taken));
      } else {
        LOG_DEBUG(TARGET, "{}", taken.error().full());
      }
    }
    // A missing file was moved away: making one here could take over the log
    // the move left behind.
    auto conn = std::make_unique<Connection>(TRY(Connection::open(config.path, Connection::Missing::Fail)));
    TRY(conn->set_checkpoint_on_close(false));
    if (config.on_acquire) TRY(config.on_acquire(*conn));
    TRY(conn->set_checkpoint_on_close(true));
    conn->count_damage_into(damage_met.get());
    return conn;
  }

  // Only a busy or locked store is worth waiting for: a wrong key, a
  // damaged file or a read-only disk stays so for the whole wait.
  [[nodiscard]] bool failed_for_good() const {
    return open == 0 && last_open_failed && last_error &&
           !has_db_error(*last_error, [](const DbError& e) { return e.is_busy(); });
  }

  void close(std::unique_ptr<Connection> conn) const {
    if (conn && config.on_release) config.on_release(*conn);
  }
  // A connection to files that another took the place of: its checkpoint
  // would write the old file's log over the new file, or remove its log.
  void close_stale(std::unique_ptr<Connection> conn) const {
    if (conn) (void)conn->set_checkpoint_on_close(false);
    close(std::move(conn));
  }

  // Waits on `cv` until notified or `deadline`; false once the deadline passed.
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  std::chrono::steady_clock::time_point deadline) const {
    auto now = clock.steady_now();
    if (now >= deadline) return false;
    auto left = deadline - now;
    if (own_clock) left = std::min<std::chrono::nanoseconds>(left, FOREIGN_CLOCK_SLICE);
    cv.wait_for(lock, left);
    return true;
  }

  support::Error timed_out() const { return support::Error::from(PoolTimedOut(last_error)); }
};

namespace {

void worker_loop(const std::shared_ptr<PooledConnection::Shared>& shared, std::stop_token stop) {
  auto& s = *shared;
  // A failing database keeps failing for a while: the opens back off.
  auto backoff = support::Backoff::exponential(FIRST_RETRY_DELAY, LONGEST_RETRY_DELAY);
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.work.wait(lock, [&] { return s.closed || stop.stop_requested() || s.wants_connection(); });
    if (s.closed || stop.stop_requested()) return;
    ++s.opening;
    const uint64_t generation = s.generation;
    lock.unlock();
    auto conn = s.open_one();
    lock.lock();
    --s.opening;
    if (conn.has_value()) {
      backoff.reset();
      s.last_open_failed = false;
      if (s.closed) {
        lock.unlock();
        s.close(std::move(*conn));
        return;
      }
      if (generation != s.generation) {
        // Opened while the files changed: it may hold the old ones.
        lock.unlock();
        s.close_stale(std::move(*conn));
        lock.lock();
        continue;
      }
      ++s.open;
      s.idle.push_back({std::move(*conn), generation});
      s.returned.notify_all();
      continue;
    }
    LOG_ERROR(TARGET, "{}", conn.error().full());
    if (generation != s.generation) {
      // The files changed under the attempt: its failure may be the old ones'.
      backoff.reset();
      continue;
    }
    s.last_error = conn.error();
    s.last_open_failed = true;
    s.returned.notify_all();
    // Do not spin on it. New files at the path end the wait.
    s.work.wait_for(lock, *backoff.next(),
                    [&] { return s.closed || stop.stop_requested() || generation != s.generation; });
    if (generation != s.generation) backoff.reset();
  }
}

}  // namespace

PooledConnection::~PooledConnection() {
  if (!conn_ || !shared_) return;
  // A connection given back inside a transaction would hand its locks and
  // half-done writes to the next borrower; one that cannot be rolled back
  // is closed instead.
  bool usable = !conn_->in_transaction() || (conn_->execute_batch("ROLLBACK").has_value() && !conn_->in_transaction());
  std::unique_lock lock(shared_->mutex);
  if (!usable) {
    LOG_ERROR(TARGET, "closing a connection returned inside a transaction that would not roll back");
    --shared_->open;
    shared_->work.notify_one();
    const bool stale = generation_ != shared_->generation;
    lock.unlock();
    if (stale) {
      shared_->close_stale(std::move(conn_));
    } else {
      shared_->close(std::move(conn_));
    }
    return;
  }
  if (shared_->closed) {
    --shared_->open;
    lock.unlock();
    shared_->close(std::move(conn_));
    return;
  }
  if (generation_ != shared_->generation) {
    --shared_->open;
    shared_->work.notify_one();
    lock.unlock();
    shared_->close_stale(std::move(conn_));
    return;
  }
  shared_->idle.push_back({std::move(conn_), generation_});
  if (shared_->waiting > 0) shared_->returned.notify_one();
}

Pool::Pool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

support::Result<std::shared_ptr<Pool>> Pool::build(PoolConfig config) {
  if (config.max_size == 0) return support::Error("max_size must be positive");
  config.min_idle = std::min(config.min_idle, config.max_size);
  uint32_t threads = std::max<uint32_t>(config.threads, 1);
  const support::Clock& clock = config.timing.clock != nullptr ? *config.timing.clock : support::system_clock();
  auto shared = std::make_shared<Shared>(std::move(config), clock);
  std::shared_ptr<Pool> pool(new Pool(shared));
  for (uint32_t i = 0; i < threads; ++i) {
    pool->workers_.emplace_back([shared](std::stop_token stop) { worker_loop(shared, std::move(stop)); });
  }
  return pool;
}

Pool::~Pool() {
  std::deque<Shared::Idle> idle;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    shared_->open -= static_cast<uint32_t>(shared_->idle.size());
    idle.swap(shared_->idle);
    shared_->work.notify_all();
    shared_->returned.notify_all();
  }
  for (auto& entry : idle) shared_->close(std::move(entry.conn));
  for (auto& worker : workers_) worker.request_stop();
  // jthreads join on destruction; a worker finishing an open closes it.
}

support::Result<void> Pool::wait_ready() {
  auto& s = *shared_;
  auto deadline = s.clock.steady_now() + s.config.timing.connection_timeout;
  std::unique_lock lock(s.mutex);
  while (s.open == 0) {
    if (s.failed_for_good()) return *s.last_error;
    if (!s.wait_until(lock, s.returned, deadline)) return s.timed_out();
  }
  return support::ok();
}

support::Result<PooledConnection> Pool::get() { return get_timeout(shared_->config.timing.connection_timeout); }

support::Result<PooledConnection> Pool::get_timeout(std::chrono::milliseconds timeout) {
  auto conn = check_out(timeout);
  const int query_only = shared_->query_only.load();
  if (!conn || query_only < 0) return conn;
  if (auto set = (*conn)->execute_batch(query_only != 0 ? "PRAGMA query_only = ON" : "PRAGMA query_only = OFF");
      !set) {
    return std::move(set).error();
  }
  return conn;
}

bool Pool::query_only() const { return shared_->query_only.load() > 0; }

void Pool::set_query_only(bool query_only) {
  // Never turned on, every connection is writable as it opened: lifting it
  // must not put a statement on every check-out from then on.
  int unset = -1;
  if (!query_only && shared_->query_only.compare_exchange_strong(unset, -1)) return;
  shared_->query_only.store(query_only ? 1 : 0);
}

support::Result<PooledConnection> Pool::check_out(std::chrono::milliseconds timeout) {
  auto& s = *shared_;
  auto deadline = s.clock.steady_now() + timeout;
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (!s.idle.empty()) {
      // Most recently returned first: it is the one most likely warm.
      auto conn = std::move(s.idle.back().conn);
      const uint64_t generation = s.idle.back().generation;
      s.idle.pop_back();
      // Wake a worker only to restore the idle minimum: waking one for
      // nothing costs every check-out a system call and a context switch.
      if (s.wants_connection()) s.work.notify_one();
      lock.unlock();
      if (!s.config.test_on_check_out) return PooledConnection(shared_, std::move(conn), generation);
      auto tested = conn->execute(CHECK_OUT_TEST);
      if (tested.has_value()) return PooledConnection(shared_, std::move(conn), generation);
      LOG_ERROR(TARGET, "{}", tested.error().full());
      s.close(std::move(conn));
      lock.lock();
      --s.open;
      s.last_error = tested.error();
      continue;
    }
    if (s.failed_for_good()) return *s.last_error;
    ++s.waiting;
    if (s.wants_connection()) s.work.notify_one();
    bool in_time = s.wait_until(lock, s.returned, deadline);
    --s.waiting;
    if (!in_time) return s.timed_out();
  }
}

support::Result<void> Pool::renew_around(const std::function<support::Result<void>()>& change) {
  auto& s = *shared_;
  std::deque<Shared::Idle> stale;
  {
    std::lock_guard lock(s.mutex);
    ++s.generation;
    ++s.renewing;
    s.open -= static_cast<uint32_t>(s.idle.size());
    stale.swap(s.idle);
    // The old files' failure says nothing of the new ones: check-outs wait
    // for a worker's try on them.
    s.last_open_failed = false;
    s.last_error.reset();
  }
  // Connections open again however the change ends, a throw included.
  struct Resume {
    Shared& s;
    ~Resume() {
      std::lock_guard lock(s.mutex);
      --s.renewing;
      s.work.notify_all();
      s.returned.notify_all();
    }
  } resume{s};
  for (auto& entry : stale) s.close_stale(std::move(entry.conn));
  return change();
}

PoolState Pool::state() const {
  std::lock_guard lock(shared_->mutex);
  return {shared_->open, static_cast<uint32_t>(shared_->idle.size())};
}

uint64_t Pool::damage_met() const { return shared_->damage_met->load(std::memory_order_relaxed); }

std::shared_ptr<const std::atomic<uint64_t>> Pool::damage_counter() const { return shared_->damage_met; }

// ---- Entry points ------------------------------------------------------------

support::Result<FileLock> FileLock::take(const std::string& path, Mode mode) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return support::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  int locked = 0;
  do {
    locked = ::flock(fd, mode == Mode::Shared ? LOCK_SH : LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int err = errno;
    ::close(fd);
    return support::Error(fmt::format("lock {}: {}", path, std::strerror(err)));
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

void DictionaryTarget::set(std::string path) {
  make_private_file(path);
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
}

support::Result<std::shared_ptr<Pool>> create_pool(const std::string& user_path,
                                                   const std::string& dictionary_path, uint32_t max_size,
                                                   PoolTiming timing) {
  return create_pool(user_path, std::make_shared<DictionaryTarget>(dictionary_path), max_size, timing);
}

support::Result<std::shared_ptr<Pool>> create_pool(const std::string& user_path,
                                                   std::shared_ptr<DictionaryTarget> dictionary, uint32_t max_size,
                                                   PoolTiming timing) {
  if (max_size > 0) {
    make_private_file(user_path);
    make_private_file(dictionary->path());
  }
  auto pool = TRY(Pool::build(PoolConfig{
      .path = user_path,
      .open_lock = user_path + RENEWAL_LOCK_SUFFIX,
      .max_size = max_size,
      .min_idle = 1,
      .timing = timing,
      .test_on_check_out = true,
      .threads = BACKGROUND_THREADS,
      .on_acquire =
          [dictionary](Connection& conn) {
            // The attach makes no missing file either (it opens as the
            // connection does); the dictionary is the store's own to make.
            const std::string path = dictionary->path();
            make_private_file(path);
            return ConnectionOptions{path}.on_acquire(conn);
          },
      .on_release = [](Connection& conn) { ConnectionOptions{}.on_release(conn); },
  }));
  TRY(pool->wait_ready());
  return pool;
}

support::Result<Connection> establish_encrypted(const std::string& path) {
  make_private_file(path);
  auto conn = TRY(Connection::open(path));
  TRY(conn.set_checkpoint_on_close(false));
  TRY(run(conn, QUIET_CIPHER_LOG));
  TRY(conn.key(database_key().view()));
  TRY(require_cipher(conn));
  TRY(run(conn, JOURNAL_LIMIT));
  TRY(run(conn, READ_SCHEMA));  // the key is known good only once a page decrypts
  TRY(conn.set_checkpoint_on_close(true));
  return conn;
}

namespace {

// Every page of `source` over `dest` in one step: one write transaction.
support::Result<void> back_up(Connection& dest, Connection& source) {
  sqlite3_backup* backup = sqlite3_backup_init(dest.handle(), "main", source.handle(), "main");
  if (backup == nullptr) {
    return support::Error::from(DbError(sqlite3_extended_errcode(dest.handle()), sqlite3_errmsg(dest.handle())))
        .context("replace the dictionary file");
  }
  int rc = sqlite3_backup_step(backup, -1);
  int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    return support::Error::from(DbError(rc, sqlite3_errstr(rc))).context("replace the dictionary file");
  }
  if (finished != SQLITE_OK) {
    return support::Error::from(DbError(sqlite3_extended_errcode(dest.handle()), sqlite3_errmsg(dest.handle())))
        .context("replace the dictionary file");
  }
  return support::ok();
}

}  // namespace

support::Result<void> replace_encrypted(Connection& source, const std::string& destination_path) {
  auto dest = TRY(Connection::open(destination_path));
  TRY(dest.set_checkpoint_on_close(false));
  TRY(run(dest, QUIET_CIPHER_LOG));
  TRY(dest.key(database_key().view()));
  TRY(run(dest, "PRAGMA busy_timeout = 10000"));
  // The backup reads each page before writing over it, and a damaged page
  // fails the cipher's check. An empty database written over it first makes
  // the file one page long in the log, so every later page lies beyond its
  // end and reads as zeros. Both are commits through the log: a reader sees
  // the old file, an empty one, or the new, and a failure in between leaves
  // an empty dictionary, never a part of one.
  auto blank = TRY(Connection::open(""));
  TRY(run(blank, QUIET_CIPHER_LOG));
  TRY(blank.key(database_key().view()));
  TRY(back_up(dest, blank));
  TRY(back_up(dest, source));
  TRY(run(dest, "PRAGMA wal_checkpoint(TRUNCATE)"));
  TRY(dest.set_checkpoint_on_close(true));
  return support::ok();
}

support::Result<void> attach(Connection& conn, const std::string& path, const std::string& alias,
                             bool encrypted) {
  make_private_file(path);
  const auto key = database_key();
  TRY(conn.execute(ATTACH_AS, path, alias, encrypted ? key.view() : std::string_view()));
  return support::ok();
}

}  // namespace sqlite::native
