// What a process knows about its store, and the checks that find it out.
// The user database is never repaired: once it is found damaged nothing more
// is written to it, it is said and reported once, and the program sets it
// aside with its logs and record when the user asks (or follows the user who
// moved it), starting a new store. A damaged dictionary is marked, and
// provisioning replaces it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kavren/pool.hpp"
#include "kavren/sync/failure.hpp"
#include "sqlite/native.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"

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
// clears each). One per store, shared by the handle's copies.
class StoreHealth {
 public:
  // `user_identity`: that of the user database file at `user_path` when the
  // store opened it (db::file_identity); empty when it could not be read.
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

}  // namespace kavren

namespace kavren::health {

// Beside the user database, the record a process leaves when it found that
// file damaged: the file's identity, so that a record outlives neither the
// file moved away nor the new store in its place.
inline constexpr const char* DAMAGE_RECORD_SUFFIX = ".damaged";
// The folders of the data directory that hold a store set aside begin so.
inline constexpr const char* SET_ASIDE_PREFIX = "damaged-";
// Beside the user database while its files are being set aside: the folder
// they go to, so that a set-aside stopped part-way is finished there.
inline constexpr const char* SET_ASIDE_MARK_SUFFIX = ".setting-aside";

// How a file is moved (::rename, which tests stop part-way).
using Rename = std::function<int(const char* from, const char* to)>;

// How deep the user database's check reads: Quick skips the comparison of
// each index with its table, which Full makes (for checks nobody waits on).
enum class CheckDepth { Quick, Full };

// Marks the user database damaged and makes the store read-only: no write
// of any path reaches a file known to be damaged. True the first time.
bool mark_user_damaged(const KavrenPool& pool);

// The integrity check of the user database. Damage marks the store (said
// and reported the first time) and is recorded beside the file for the
// other processes; a sound full check clears both; a sound quick check, or
// one that did not finish (logged), leaves the mark as it was. True when
// the user database is damaged.
bool check_user_database(const KavrenPool& pool, const sync::Reporter& reporter, CheckDepth depth = CheckDepth::Quick);

// Marks the store when another process recorded this very user database
// file as damaged. True when it is marked.
bool take_recorded_damage(const KavrenPool& pool);

// What every later use of a store whose user database is marked damaged
// answers: the file, that nothing more is written to it, and that the
// program sets it aside with its log.
std::string user_database_damaged_text(const KavrenPool& pool);

// The integrity check of the dictionary, unless it is marked already:
// damage marks it, so that provisioning replaces it.
void check_dictionary(const KavrenPool& pool);

// Whether a statement met a malformed database since `health().damage_met()`
// read `since` (which moves on to now): then the checks of the two files say
// which one it is, the user database is marked as check_user_database marks
// it, the dictionary for provisioning. True when the user database is
// damaged (found now or before): the caller writes nothing more to it.
bool stop_at_damage(const KavrenPool& pool, uint64_t& since, const sync::Reporter& reporter);

// Moves the user database at `user_path` with its -wal, -shm and damage
// record, those of them that lie there, into a new folder of its directory
// named for `now` (SET_ASIDE_PREFIX and the UTC time), or into the folder of
// a set-aside stopped part-way. The folder; an error when no database lies
// there.
support::Result<std::filesystem::path> move_user_files(const std::filesystem::path& user_path, support::Instant now);

// Makes the path ready for a new user database: a set-aside stopped
// part-way is finished into its folder; logs and a record that lie there
// without their database (it was moved away) belong to that file and go
// into a folder of their own; and the new, empty database is made, all
// under the lock that every open takes too. The folder where files went, if
// any; nothing is done when a database lies there and no set-aside was
// under way.
support::Result<std::optional<std::filesystem::path>> prepare_new_user_database(
    const std::filesystem::path& user_path, const support::Clock& clock = support::system_clock());

// The screen's action: closes this process's connections (none checkpoints),
// sets the user database aside with its files (move_user_files; the rest of
// them, after a set-aside of this process stopped part-way), makes the new
// file under the same lock, starts a new store in its place and clears the
// marks. The folder that holds the old data.
support::Result<std::filesystem::path> set_aside_user_database(const KavrenPool& pool,
                                                               const Rename& rename = ::rename,
                                                               const support::Clock& clock = support::system_clock());

// At each use: when the file at the user database's path is no longer the
// one this process opened (the program or the user moved it away), lets go
// of it and opens the store there now, a new one when there is none. True
// when the store was changed.
bool follow_user_database(const KavrenPool& pool);

}  // namespace kavren::health
