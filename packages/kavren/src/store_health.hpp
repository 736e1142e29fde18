// The marks a process keeps about its store. Every layer reads them through
// the pool; the checks and the new store that set and clear most of them sit
// above the dictionary, in kavren/health.hpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace kavren {

// The marks a process keeps about its store (see pool.hpp for who sets and
// clears each). One per store, shared by the handle's copies.
class StoreHealth {
 public:
  // `user_identity`: that of the user database file at `user_path` when the
  // store opened it (health::file_identity); empty when it could not be read.
  StoreHealth(std::string user_path, std::string user_identity)
      : user_path_(std::move(user_path)), user_identity_(std::move(user_identity)) {}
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

  // Held by each push of the store's dirty cards (the cards push worker) for
  // its whole run: the sync pass's and the coalesced one after a change of
  // many cards or a grade never send the same rows side by side, so no change
  // goes out twice. A single card's own push after its change does not take it.
  [[nodiscard]] std::mutex& card_push_lock() { return card_push_lock_; }

  // Held while this process puts a new store in the old one's place.
  [[nodiscard]] std::mutex& renewal() { return renewal_; }

 private:
  const std::string user_path_;
  mutable std::mutex mutex_;
  std::string user_identity_;
  std::atomic<bool> user_damaged_{false};
  std::atomic<bool> dictionary_damaged_{false};
  std::atomic<int64_t> spool_accepted_through_{0};
  std::atomic<uint64_t> dictionary_space_needed_{0};
  std::atomic<bool> space_shortage_reported_{false};
  std::mutex card_push_lock_;
  std::mutex renewal_;
};

}  // namespace kavren
