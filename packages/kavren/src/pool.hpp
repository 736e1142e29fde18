// The store of one process as every operation receives it: the encrypted
// pool over "user.db" with "dictionary.db" attached as `dict`.
#pragma once

#include <memory>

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
