// The store of one process as every operation receives it: the encrypted
// pool over "user.db" with "dictionary.db" attached as `dict`.
//
// The handle carries connections only. What the process knows about its
// store lives in one StoreHealth (kavren/store_health.hpp), made where the
// store is opened (db::init) and held beside the pool in an OpenedStore by
// the process's owners of it: the pass (sync::PassContext), the dispatcher
// (its AppHandle) and the set-up; the sync-once and agent modes hold theirs.
// They hand a function below them the marks it needs as parameters, never
// through the pool: a function that takes only the pool reads no mark.
// Each mark, who sets it, who clears it, and what it costs:
// - user damage: set by a failed check of the user database (health) or
//   another process's damage record for the same file; cleared by a sound
//   full check, or a new store in its place (set aside, or followed). Costs
//   every write (the read-only switch) and the page, which shows one screen.
// - read-only switch: set and cleared with the user damage mark, on the
//   pool's connections (the usage events read it there: read_only());
//   costs a pragma at every check-out once it was first set.
// - identity of the user database file and its damage record: taken at the
//   open and at each new store; every command (on its worker) and agent
//   tick compares it with the file at the path (a statx, or a stat where
//   statx is refused) to follow a store moved away. One that cannot be read
//   is unknown: nothing is followed or set aside on it.
// - set-aside mark (user.db.setting-aside, on disk): written by a set-aside
//   before its first move, removed after its last; a set-aside stopped
//   part-way is finished into its folder by the next one, the next follow
//   or the next start. Costs a stat at every start.
// - watermark: StoreHealth::damage_met() counts statements that met a malformed file
//   (the pool's connections count it); the pass and the dispatcher keep the
//   count they last saw, and a move runs the integrity checks once.
// - dictionary damage: set by a check that met damage, or by whoever holds
//   the marks when a dictionary read it made returns damage (the
//   dispatcher's command bodies); cleared by provisioning's install. Costs
//   a download and an install.
// - space shortage: set by a download short of free space; cleared by one
//   that found enough. No download starts meanwhile; reported once.
// - spool accepted: usage events the server took whose rows were not
//   deleted; cleared by the next flush's delete. They are not sent again.
// - card pushes: the turns the pushes of the dirty cards take, a batch at a
//   time, and the cards each has claimed; handed to the pass's push through
//   the pass's context, to a command's through flash::Detached.
// - stand-in dictionary target: set by provisioning when the dictionary
//   does not open and another process has it (or to let go of a damaged
//   one), cleared when the store's own file is in place. Costs a second
//   dictionary (empty) until then.
#pragma once

#include <cstdint>
#include <functional>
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
  // Every connection handed out from now on writes nothing (query_only), or
  // writes again.
  void set_read_only(bool read_only) const { pool_->set_query_only(read_only); }
  // Whether connections handed out now write nothing: the store is known to
  // be damaged (set and cleared with that mark).
  [[nodiscard]] bool read_only() const { return pool_->query_only(); }
  // Puts a file of the store in another's place (`change`); this process's
  // connections open the files anew afterwards.
  support::Result<void> renew_around(const std::function<support::Result<void>()>& change) const {
    return pool_->renew_around(change);
  }

 private:
  std::shared_ptr<sqlite::native::Pool> pool_;
};

}  // namespace kavren
