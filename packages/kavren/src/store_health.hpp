// The marks a process keeps about its store. The process owns them: made
// where the store is opened and held beside its pool (OpenedStore) by the
// pass, the dispatcher and the set-up, which hand each function below them
// the marks it needs. The checks and the new store that set and clear most
// of them sit above the dictionary, in kavren/health.hpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kavren/pool.hpp"
#include "sqlite/native.hpp"

namespace kavren {

// How the pushes of a store's dirty cards share it. Each sends a batch at a
// time under lock(), first come first served: one waiting (a grade's, the
// pass's) goes next, behind the batch under way, however many batches the
// other has left. A push also claims the cards it listed: a push beside it
// leaves those to it, so the pass goes on to its pull instead of sending
// what a push after a change already sends.
class CardPushTurns {
 public:
  void lock();
  void unlock();
  // Pushes waiting for their turn (for tests that arrange who comes first).
  [[nodiscard]] size_t waiting() const;

  // Those of `ids` that no other push has claimed, now claimed.
  std::vector<std::string> claim(std::span<const std::string> ids);
  void release(std::span<const std::string> ids);

 private:
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
  std::set<std::string> claimed_;
};

// The marks a process keeps about its store (see pool.hpp for who sets and
// clears each). One per opened store, shared by that store's owners.
class StoreHealth {
 public:
  // `user_identity`: that of the user database file at `user_path` when the
  // store opened it (health::file_identity); empty when it could not be read.
  // `damage_met`: the pool's count of statements that met a malformed file.
  // `dictionary`: the file the pool's connections attach, the store's own
  // being `dictionary_home` (null and empty: the attached file is the one).
  StoreHealth(std::string user_path, std::string user_identity,
              std::shared_ptr<const std::atomic<uint64_t>> damage_met,
              std::shared_ptr<sqlite::native::DictionaryTarget> dictionary = nullptr, std::string dictionary_home = {})
      : user_path_(std::move(user_path)),
        damage_met_(std::move(damage_met)),
        dictionary_target_(std::move(dictionary)),
        dictionary_home_(std::move(dictionary_home)),
        user_identity_(std::move(user_identity)) {}
  StoreHealth(const StoreHealth&) = delete;
  StoreHealth& operator=(const StoreHealth&) = delete;

  [[nodiscard]] const std::string& user_path() const { return user_path_; }
  // The file stays this one after it is moved away, whatever comes to lie
  // at its path.
  [[nodiscard]] std::string user_identity() const {
    std::lock_guard lock(mutex_);
    return user_identity_;
  }
  void set_user_identity(std::string identity) {
    std::lock_guard lock(mutex_);
    user_identity_ = std::move(identity);
  }

  // The user database was found damaged. True only the first time.
  bool mark_user_damaged() { return !user_damaged_.exchange(true); }
  [[nodiscard]] bool user_damaged() const { return user_damaged_.load(); }
  void clear_user_damaged() { user_damaged_.store(false); }

  // A dictionary read found the file damaged: the dictionary counts as not
  // provisioned until provisioning replaces it. True only the first time.
  bool mark_dictionary_damaged() { return !dictionary_damaged_.exchange(true); }
  [[nodiscard]] bool dictionary_damaged() const { return dictionary_damaged_.load(); }
  void clear_dictionary_damaged() { dictionary_damaged_.store(false); }

  // The highest usage-event id the server accepted whose row could not be
  // deleted (0: none): no flush sends those rows again.
  [[nodiscard]] int64_t spool_accepted_through() const { return spool_accepted_through_.load(); }
  void set_spool_accepted_through(int64_t id) { spool_accepted_through_.store(id); }

  // The free bytes that the last dictionary download needed and did not
  // find (0: none): no download starts again while the disk has less.
  [[nodiscard]] uint64_t dictionary_space_needed() const { return dictionary_space_needed_.load(); }
  void set_dictionary_space_needed(uint64_t bytes) { dictionary_space_needed_.store(bytes); }

  // A shortage of free space for the dictionary was sent to crash
  // reporting: the free space moves by a few MiB between tries on a full
  // disk, and the shortage is one fault until a try finds enough. True only
  // the first time.
  bool note_space_shortage_report() { return !space_shortage_reported_.exchange(true); }
  void clear_space_shortage_report() { space_shortage_reported_.store(false); }

  // Taken by each push of the store's dirty cards (the cards push worker)
  // for one batch at a time: pushes side by side never send the same rows
  // at once, so no change goes out twice.
  [[nodiscard]] CardPushTurns& card_pushes() { return card_pushes_; }

  // Held while this process puts a new store in the old one's place.
  [[nodiscard]] std::mutex& renewal() { return renewal_; }

  // The watermark: how many statements met a malformed database (either
  // file) so far. Who reads it keeps the count it last saw.
  [[nodiscard]] uint64_t damage_met() const { return damage_met_ ? damage_met_->load(std::memory_order_relaxed) : 0; }

  // The store's own dictionary file, whatever file is attached; empty when
  // the pool was not told (the attached file is then the one).
  [[nodiscard]] const std::string& dictionary_home() const { return dictionary_home_; }
  // Connections attach a stand-in for the dictionary: its own file did not
  // open, and another process (or an install) had it.
  [[nodiscard]] bool on_stand_in() const {
    return dictionary_target_ && !dictionary_home_.empty() && dictionary_target_->path() != dictionary_home_;
  }
  // Connections opened from now on attach the store's own dictionary file;
  // called inside KavrenPool::renew_around.
  void attach_home_dictionary() const {
    if (on_stand_in()) dictionary_target_->set(dictionary_home_);
  }
  // Connections opened from now on attach the stand-in at `path` instead of
  // the store's own file; called inside KavrenPool::renew_around. False when
  // the pool was not told its own file (it cannot come back to it).
  bool attach_stand_in(std::string path) const {
    if (!dictionary_target_ || dictionary_home_.empty()) return false;
    dictionary_target_->set(std::move(path));
    return true;
  }

 private:
  const std::string user_path_;
  const std::shared_ptr<const std::atomic<uint64_t>> damage_met_;
  const std::shared_ptr<sqlite::native::DictionaryTarget> dictionary_target_;
  const std::string dictionary_home_;
  mutable std::mutex mutex_;
  std::string user_identity_;
  std::atomic<bool> user_damaged_{false};
  std::atomic<bool> dictionary_damaged_{false};
  std::atomic<int64_t> spool_accepted_through_{0};
  std::atomic<uint64_t> dictionary_space_needed_{0};
  std::atomic<bool> space_shortage_reported_{false};
  CardPushTurns card_pushes_;
  std::mutex renewal_;
};

// The store as the process that opened it holds it: its pool and its
// marks. Only the owners keep one; what they call takes the pool (a copy of
// this one slices to it) and, as parameters of their own, the marks it needs.
class OpenedStore : public KavrenPool {
 public:
  OpenedStore(KavrenPool pool, std::shared_ptr<StoreHealth> health)
      : KavrenPool(std::move(pool)), health_(std::move(health)) {}
  [[nodiscard]] StoreHealth& health() const { return *health_; }

 private:
  std::shared_ptr<StoreHealth> health_;
};

}  // namespace kavren
