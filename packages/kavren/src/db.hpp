// The store of one process: the encrypted pool over "user.db" with
// "dictionary.db" attached as `dict`, brought to the current schema.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "sqlite/native.hpp"
#include "support/error.hpp"

namespace kavren {

// A shared handle to the process's pool; copies share one pool. Every store
// operation borrows one connection for its duration.
class KavrenPool {
 public:
  explicit KavrenPool(std::shared_ptr<sqlite::native::Pool> pool) : pool_(std::move(pool)) {}

  // Waits at most the pool's check-out time-out.
  [[nodiscard]] support::Result<sqlite::native::PooledConnection> get() const { return pool_->get(); }
  [[nodiscard]] sqlite::native::Pool& pool() const { return *pool_; }

 private:
  std::shared_ptr<sqlite::native::Pool> pool_;
};

}  // namespace kavren

namespace kavren::db {

// Opens the store in the application data directory: "user.db" and
// "dictionary.db" there, `pool_size` connections at most.
support::Result<KavrenPool> init_device(const std::filesystem::path& data_dir, uint32_t pool_size,
                                        sqlite::native::PoolTiming timing = {});

// Builds the pool, applies the pending migrations, makes sure the
// dictionary has a usable schema.
support::Result<KavrenPool> init(const std::string& user_path, const std::string& dictionary_path,
                                 uint32_t pool_size, sqlite::native::PoolTiming timing = {});

// Applies the embedded migrations that have not run on this database yet.
support::Result<void> run_migrations(sqlite::native::Connection& conn);

// Creates the application data directory (and missing parents) owner-only;
// an existing directory is left as it is.
support::Result<void> create_data_dir(const std::filesystem::path& data_dir);

}  // namespace kavren::db
