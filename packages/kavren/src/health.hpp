// The checks that find out what a process knows about its store (the marks
// of store_health.hpp), and what follows from them.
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
#include <string_view>
#include <vector>

#include "kavren/pool.hpp"
#include "kavren/store_health.hpp"
#include "kavren/sync/failure.hpp"
#include "sqlite/native.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"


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

// The identity of the file at `path`: its device, inode and time of
// creation (0 where the file system keeps none, or statx is refused), one
// line. Nothing when it cannot be read.
std::optional<std::string> file_identity(const std::string& path);
// Whether two identities are of one file; nothing when either is empty or
// unreadable (unknown, neither the same file nor another).
std::optional<bool> same_file(std::string_view a, std::string_view b);

// PRAGMA quick_check on the user database: nothing when it answers "ok",
// else an error with its findings (or with the read that failed). The user
// database is never replaced; a failure is only reported.
support::Result<void> quick_check(const KavrenPool& pool);
// The full check of the user database: it also compares every index with
// its table, which quick_check leaves out. Slower; for background checks.
support::Result<void> integrity_check(const KavrenPool& pool);
// The same check on the dictionary; its damage is the caller's to mark.
support::Result<void> dictionary_quick_check(const KavrenPool& pool);

// How deep the user database's check reads: Quick skips the comparison of
// each index with its table, which Full makes (for checks nobody waits on).
enum class CheckDepth { Quick, Full };

// Marks the user database damaged and makes the store read-only: no write
// of any path reaches a file known to be damaged. True the first time.
bool mark_user_damaged(const KavrenPool& pool, StoreHealth& health);

// The integrity check of the user database. Damage marks the store (said
// and reported the first time) and is recorded beside the file for the
// other processes; a sound full check clears both; a sound quick check, or
// one that did not finish (logged), leaves the mark as it was. True when
// the user database is damaged.
bool check_user_database(const KavrenPool& pool, StoreHealth& health, const sync::Reporter& reporter,
                         CheckDepth depth = CheckDepth::Quick);

// Marks the store when another process recorded this very user database
// file as damaged. True when it is marked.
bool take_recorded_damage(const KavrenPool& pool, StoreHealth& health);

// What every later use of a store whose user database is marked damaged
// answers: the file, that nothing more is written to it, and that the
// program sets it aside with its log.
std::string user_database_damaged_text(const StoreHealth& health);

// The integrity check of the dictionary, unless it is marked already:
// damage marks it, so that provisioning replaces it.
void check_dictionary(const KavrenPool& pool, StoreHealth& health);

// Whether a statement met a malformed database since `health.damage_met()`
// read `since` (which moves on to now): then the checks of the two files say
// which one it is, the user database is marked as check_user_database marks
// it, the dictionary for provisioning. True when the user database is
// damaged (found now or before): the caller writes nothing more to it.
bool stop_at_damage(const KavrenPool& pool, StoreHealth& health, uint64_t& since, const sync::Reporter& reporter);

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
support::Result<std::filesystem::path> set_aside_user_database(const KavrenPool& pool, StoreHealth& health,
                                                               const Rename& rename = ::rename,
                                                               const support::Clock& clock = support::system_clock());

// At each use: when the file at the user database's path is no longer the
// one this process opened (the program or the user moved it away), lets go
// of it and opens the store there now, a new one when there is none. True
// when the store was changed.
bool follow_user_database(const KavrenPool& pool, StoreHealth& health);

}  // namespace kavren::health
