// The encrypted connection pool of one process, and the two functions that
// open an encrypted connection outside it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sqlite/native/connection.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"

namespace sqlite::native {

inline constexpr std::chrono::milliseconds DEFAULT_CONNECTION_TIMEOUT{30'000};
inline constexpr uint32_t BACKGROUND_THREADS = 3;
inline constexpr int BUSY_TIMEOUT_MS = 3000;
inline constexpr int64_t JOURNAL_SIZE_LIMIT = 33'554'432;

// A check-out (or the first connection of a new pool) did not come in time.
// Its message carries the last connection error, when there was one.
class PoolTimedOut final : public support::Cause {
 public:
  explicit PoolTimedOut(std::optional<support::Error> last_error) : last_error_(std::move(last_error)) {}
  [[nodiscard]] std::string message() const override;
  [[nodiscard]] const std::optional<support::Error>& last_error() const { return last_error_; }

 private:
  std::optional<support::Error> last_error_;
};

// The set-up run on every new pooled connection: the key, the busy time-out,
// the dictionary attached as `dict`, write-ahead logging on both schemas,
// their journal size limits and foreign keys.
struct ConnectionOptions {
  std::string dictionary_url;

  // Runs once on a newly opened connection, before it is used.
  [[nodiscard]] support::Result<void> on_acquire(Connection& conn) const;
  // Runs when the pool closes a connection; closing is all there is to do.
  void on_release(Connection& conn) const;

  bool operator==(const ConnectionOptions&) const = default;
};

// How long check-outs wait, and on which clock.
struct PoolTiming {
  std::chrono::milliseconds connection_timeout = DEFAULT_CONNECTION_TIMEOUT;
  // Deadlines are measured on its steady clock; null means the system clock.
  const support::Clock* clock = nullptr;
};

struct PoolConfig {
  std::string path;  // the database each connection opens; it is never made
  // Held shared by each open (empty: none), so that no open meets the
  // database's files while a process moves them (FileLock).
  std::string open_lock;
  uint32_t max_size = 0;
  uint32_t min_idle = 1;
  PoolTiming timing;
  bool test_on_check_out = true;
  uint32_t threads = BACKGROUND_THREADS;
  std::function<support::Result<void>(Connection&)> on_acquire;
  std::function<void(Connection&)> on_release;
};

struct PoolState {
  uint32_t connections = 0;  // open, idle or checked out
  uint32_t idle_connections = 0;
  bool operator==(const PoolState&) const = default;
};

class Pool;

// A connection borrowed from the pool; it goes back idle when destroyed.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept = default;
  ~PooledConnection();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }
  [[nodiscard]] Connection& connection() const { return *conn_; }

  struct Shared;  // the pool's state; internal

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<Shared> shared, std::unique_ptr<Connection> conn, uint64_t generation)
      : shared_(std::move(shared)), conn_(std::move(conn)), generation_(generation) {}

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Connection> conn_;
  uint64_t generation_ = 0;
};

class Pool {
 public:
  // Starts the background threads and returns at once; connections open
  // in the background. A max_size of 0 is refused.
  static support::Result<std::shared_ptr<Pool>> build(PoolConfig config);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Waits until one connection is open (at most the connection time-out).
  support::Result<void> wait_ready();
  // Checks out a connection, waiting at most the configured time-out.
  support::Result<PooledConnection> get();
  support::Result<PooledConnection> get_timeout(std::chrono::milliseconds timeout);

  // Runs `change` (a file of the store put in another's place) with no
  // connection opening meanwhile; every connection opened before it is
  // closed, the idle ones now, the borrowed ones when they come back, and
  // none checkpoints on its way out: the logs beside the path are the new
  // file's. Later check-outs open the files anew.
  support::Result<void> renew_around(const std::function<support::Result<void>()>& change);

  // Every connection handed out from now on has query_only set to
  // `query_only` (a store known to be damaged takes no write).
  void set_query_only(bool query_only);
  [[nodiscard]] bool query_only() const;

  [[nodiscard]] PoolState state() const;
  // How many errors of its connections said a database is malformed.
  [[nodiscard]] uint64_t damage_met() const;
  // The same count, for a reader that does not hold the pool.
  [[nodiscard]] std::shared_ptr<const std::atomic<uint64_t>> damage_counter() const;

 private:
  using Shared = PooledConnection::Shared;
  explicit Pool(std::shared_ptr<Shared> shared);
  support::Result<PooledConnection> check_out(std::chrono::milliseconds timeout);

  std::shared_ptr<Shared> shared_;
  std::vector<std::jthread> workers_;
};

// The file that each new pooled connection attaches as `dict`. Moved (inside
// Pool::renew_around, so that no connection opens meanwhile) when the store
// leaves a stand-in for its own dictionary file.
class DictionaryTarget {
 public:
  explicit DictionaryTarget(std::string path) : path_(std::move(path)) {}
  [[nodiscard]] std::string path() const {
    std::lock_guard lock(mutex_);
    return path_;
  }
  // Later connections attach `path`, made owner-only when it is new.
  void set(std::string path);

 private:
  mutable std::mutex mutex_;
  std::string path_;
};

// Beside a database (its path and RENEWAL_LOCK_SUFFIX): every open of the
// pool holds it shared, and a process that moves the database's files or
// makes a new database in their place holds it exclusively. An open then
// never takes a log that belongs to another file.
inline constexpr const char* RENEWAL_LOCK_SUFFIX = ".lock";

// A lock on a file, held for the object's life.
class FileLock {
 public:
  enum class Mode { Shared, Exclusive };
  // Waits for the lock on `path`, made owner-only when missing.
  static support::Result<FileLock> take(const std::string& path, Mode mode);
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// The pool over the user database with the dictionary attached to every
// connection; returns once its first connection is open and set up. The
// user database is made here when missing, never by a later open.
support::Result<std::shared_ptr<Pool>> create_pool(const std::string& user_path,
                                                   const std::string& dictionary_path, uint32_t max_size,
                                                   PoolTiming timing = {});
// The same with the attached file read from `dictionary` at each new connection.
support::Result<std::shared_ptr<Pool>> create_pool(const std::string& user_path,
                                                   std::shared_ptr<DictionaryTarget> dictionary, uint32_t max_size,
                                                   PoolTiming timing = {});

// One encrypted connection outside the pool: the key and the journal size
// limit, nothing else.
support::Result<Connection> establish_encrypted(const std::string& path);

// Attaches `path` as `alias`, with the database key when `encrypted`, else
// with the empty key (a plain database file).
support::Result<void> attach(Connection& conn, const std::string& path, const std::string& alias,
                             bool encrypted);

// Writes every page of `source` over the encrypted database at
// `destination_path` (same key), whatever its pages past the first held: the
// way to replace a file too damaged to be emptied table by table. Other
// connections see the new content at their next read; a failure part-way
// leaves the old file or an empty database there.
support::Result<void> replace_encrypted(Connection& source, const std::string& destination_path);

}  // namespace sqlite::native

template <>
struct fmt::formatter<sqlite::native::ConnectionOptions> : fmt::formatter<std::string_view> {
  auto format(const sqlite::native::ConnectionOptions& o, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "ConnectionOptions {{ dictionary_url: \"{}\" }}", o.dictionary_url);
  }
};
