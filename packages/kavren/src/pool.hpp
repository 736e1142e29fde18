// The store of one process as every operation receives it: the encrypted
// pool over "user.db" with "dictionary.db" attached as `dict`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sqlite/native.hpp"
#include "support/error.hpp"

namespace kavren {

// A shared handle to the process's pool; copies share one pool. Every store
// operation borrows one connection for its duration.
class KavrenPool {
 public:
  // `user_identity`: that of the user database file the pool opened.
  explicit KavrenPool(std::shared_ptr<sqlite::native::Pool> pool, std::string user_identity = {})
      : pool_(std::move(pool)),
        user_identity_(std::make_shared<const std::string>(std::move(user_identity))),
        dictionary_damaged_(std::make_shared<std::atomic<bool>>(false)),
        user_damaged_(std::make_shared<std::atomic<bool>>(false)),
        read_only_set_(std::make_shared<std::atomic<bool>>(false)),
        spool_accepted_through_(std::make_shared<std::atomic<int64_t>>(0)),
        dictionary_space_needed_(std::make_shared<std::atomic<uint64_t>>(0)),
        space_shortage_reported_(std::make_shared<std::atomic<bool>>(false)) {}
  // A pool whose connections attach `dictionary`, the store's own dictionary
  // file being `dictionary_home` (a stand-in may be attached meanwhile).
  KavrenPool(std::shared_ptr<sqlite::native::Pool> pool, std::string user_identity,
             std::shared_ptr<sqlite::native::DictionaryTarget> dictionary, std::string dictionary_home)
      : KavrenPool(std::move(pool), std::move(user_identity)) {
    dictionary_target_ = std::move(dictionary);
    dictionary_home_ = std::make_shared<const std::string>(std::move(dictionary_home));
  }

  // Waits at most the pool's check-out time-out. While the user database is
  // marked damaged, the connection handed out writes nothing (query_only):
  // no write of any path can reach a file known to be damaged.
  [[nodiscard]] support::Result<sqlite::native::PooledConnection> get() const {
    auto conn = pool_->get();
    if (!conn || !read_only_set_->load()) return conn;
    const bool damaged = user_damaged_->load();
    if (auto set = (*conn)->execute_batch(damaged ? "PRAGMA query_only = ON" : "PRAGMA query_only = OFF"); !set) {
      return std::move(set).error();
    }
    return conn;
  }
  [[nodiscard]] sqlite::native::Pool& pool() const { return *pool_; }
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

  // The identity (db::file_identity) of the user database file when the
  // pool opened it: the file stays this one after it is moved away, whatever
  // comes to lie at its path. Empty when it could not be read.
  [[nodiscard]] const std::string& user_identity() const { return *user_identity_; }

  // A dictionary read found the file damaged: the dictionary counts as not
  // provisioned until provisioning replaces it. Marking is true only the
  // first time.
  bool mark_dictionary_damaged() const { return !dictionary_damaged_->exchange(true); }
  [[nodiscard]] bool dictionary_damaged() const { return dictionary_damaged_->load(); }
  void clear_dictionary_damaged() const { dictionary_damaged_->store(false); }

  // The user database was found damaged: this process writes nothing more
  // to it, where it can help it, until a check finds it sound. Marking is
  // true only the first time.
  bool mark_user_damaged() const {
    read_only_set_->store(true);
    return !user_damaged_->exchange(true);
  }
  [[nodiscard]] bool user_damaged() const { return user_damaged_->load(); }
  void clear_user_damaged() const { user_damaged_->store(false); }
  // How many statements met a malformed database (either file) so far.
  [[nodiscard]] uint64_t damage_met() const { return pool_->damage_met(); }

  // The highest usage-event id the server accepted whose row could not be
  // deleted (0: none): no flush sends those rows again.
  [[nodiscard]] int64_t spool_accepted_through() const { return spool_accepted_through_->load(); }
  void set_spool_accepted_through(int64_t id) const { spool_accepted_through_->store(id); }

  // The free bytes that the last dictionary download needed and did not
  // find (0: none): no download starts again while the disk has less.
  [[nodiscard]] uint64_t dictionary_space_needed() const { return dictionary_space_needed_->load(); }
  void set_dictionary_space_needed(uint64_t bytes) const { dictionary_space_needed_->store(bytes); }

  // A shortage of free space for the dictionary was sent to crash
  // reporting: the free space moves by a few MiB between tries on a full
  // disk, and the shortage is one fault until a try finds enough. True only
  // the first time.
  bool note_space_shortage_report() const { return !space_shortage_reported_->exchange(true); }
  void clear_space_shortage_report() const { space_shortage_reported_->store(false); }

  // Held by each push of the store's dirty cards (the cards push worker) for
  // one batch of requests: the sync pass's and the coalesced one after a
  // change never send the same rows side by side, so no change goes out
  // twice, and neither waits for more than a batch of the other.
  [[nodiscard]] std::mutex& card_push_lock() const { return *card_push_lock_; }

 private:
  std::shared_ptr<sqlite::native::Pool> pool_;
  std::shared_ptr<const std::string> user_identity_;
  std::shared_ptr<std::atomic<bool>> dictionary_damaged_;
  std::shared_ptr<std::atomic<bool>> user_damaged_;
  // Set at the first mark: from then on each check-out sets query_only to
  // the mark, so that a mark cleared by a sound check lets writes through.
  std::shared_ptr<std::atomic<bool>> read_only_set_;
  std::shared_ptr<std::atomic<int64_t>> spool_accepted_through_;
  std::shared_ptr<std::atomic<uint64_t>> dictionary_space_needed_;
  std::shared_ptr<std::atomic<bool>> space_shortage_reported_;
  std::shared_ptr<std::mutex> card_push_lock_ = std::make_shared<std::mutex>();
  std::shared_ptr<sqlite::native::DictionaryTarget> dictionary_target_;
  std::shared_ptr<const std::string> dictionary_home_;
};

}  // namespace kavren
