// The store of one process as every operation receives it: the encrypted
// pool over "user.db" with "dictionary.db" attached as `dict`.
//
// The handle carries connections. What the process knows about its store
// lives in one StoreHealth (kavren/store_health.hpp), made with the store and
// shared by the handle's copies. Each mark, who sets it, who clears it, and
// what it costs:
// - user damage: set by a failed check of the user database (health) or
//   another process's damage record for the same file; cleared by a sound
//   full check, or a new store in its place (set aside, or followed). Costs
//   every write (the read-only switch) and the page, which shows one screen.
// - read-only switch: set and cleared with the user damage mark; costs a
//   pragma at every check-out once it was first set.
// - identity of the user database file and its damage record: taken at the
//   open and at each new store; every command and agent tick compares it
//   with the file at the path (a statx) to follow a store moved away.
// - watermark: damage_met() below counts statements that met a malformed
//   file; the pass and the dispatcher keep the count they last saw, and a
//   move runs the integrity checks once.
// - dictionary damage: set by a dictionary read or check that met damage;
//   cleared by provisioning's install. Costs a download and an install.
// - space shortage: set by a download short of free space; cleared by one
//   that found enough. No download starts meanwhile; reported once.
// - spool accepted: usage events the server took whose rows were not
//   deleted; cleared by the next flush's delete. They are not sent again.
// - card push lock: held by every push of the dirty cards; they run one at
//   a time.
// The stand-in dictionary target stays on the handle: it decides what the
// connections attach.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sqlite/native.hpp"
#include "support/error.hpp"

namespace kavren {

class StoreHealth;

// A shared handle to the process's pool; copies share one pool and one
// StoreHealth. Every store operation borrows one connection for its duration.
class KavrenPool {
 public:
  KavrenPool(std::shared_ptr<sqlite::native::Pool> pool, std::shared_ptr<StoreHealth> health)
      : pool_(std::move(pool)), health_(std::move(health)) {}
  // A pool whose connections attach `dictionary`, the store's own dictionary
  // file being `dictionary_home` (a stand-in may be attached meanwhile).
  KavrenPool(std::shared_ptr<sqlite::native::Pool> pool, std::shared_ptr<StoreHealth> health,
             std::shared_ptr<sqlite::native::DictionaryTarget> dictionary, std::string dictionary_home)
      : pool_(std::move(pool)),
        health_(std::move(health)),
        dictionary_target_(std::move(dictionary)),
        dictionary_home_(std::make_shared<const std::string>(std::move(dictionary_home))) {}

  // Waits at most the pool's check-out time-out.
  [[nodiscard]] support::Result<sqlite::native::PooledConnection> get() const { return pool_->get(); }
  [[nodiscard]] sqlite::native::Pool& pool() const { return *pool_; }
  // What the process knows about its store.
  [[nodiscard]] StoreHealth& health() const { return *health_; }
  // Every connection handed out from now on writes nothing (query_only), or
  // writes again.
  void set_read_only(bool read_only) const { pool_->set_query_only(read_only); }
  // Puts a file of the store in another's place (`change`); this process's
  // connections open the files anew afterwards.
  support::Result<void> renew_around(const std::function<support::Result<void>()>& change) const {
    return pool_->renew_around(change);
  }
  // The store's own dictionary file, whatever file is attached; empty when
  // the pool was not told (the attached file is then the one).
  [[nodiscard]] std::string dictionary_home() const { return dictionary_home_ ? *dictionary_home_ : std::string(); }
  // Connections attach a stand-in for the dictionary: its own file did not
  // open, and another process (or an install) had it.
  [[nodiscard]] bool on_stand_in() const {
    return dictionary_target_ && dictionary_home_ && dictionary_target_->path() != *dictionary_home_;
  }
  // Connections opened from now on attach the store's own dictionary file;
  // called inside renew_around.
  void attach_home_dictionary() const {
    if (on_stand_in()) dictionary_target_->set(*dictionary_home_);
  }
  // Connections opened from now on attach the stand-in at `path` instead of
  // the store's own file; called inside renew_around. False when the pool
  // was not told its own file (it cannot come back to it).
  bool attach_stand_in(std::string path) const {
    if (!dictionary_target_ || !dictionary_home_) return false;
    dictionary_target_->set(std::move(path));
    return true;
  }
  // How many statements met a malformed database (either file) so far.
  [[nodiscard]] uint64_t damage_met() const { return pool_->damage_met(); }

 private:
  std::shared_ptr<sqlite::native::Pool> pool_;
  std::shared_ptr<StoreHealth> health_;
  std::shared_ptr<sqlite::native::DictionaryTarget> dictionary_target_;
  std::shared_ptr<const std::string> dictionary_home_;
};

}  // namespace kavren
