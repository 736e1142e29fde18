// A malformed database met by background sync. The user database is never
// replaced: once it is found damaged, nothing more is written to it, and it
// is said and reported once, with the file and what the user can do. A
// damaged dictionary is marked, and provisioning replaces it.
#pragma once

#include <cstdint>

#include "kavren/pool.hpp"
#include "kavren/sync/failure.hpp"

namespace kavren::sync {

// How deep the user database's check reads: Quick skips the comparison of
// each index with its table, which Full makes (for checks nobody waits on).
enum class CheckDepth { Quick, Full };

// The integrity check of the user database. Damage marks the store (said
// and reported the first time) and is recorded beside the file for the
// other processes; a sound full check clears both; a sound quick check, or
// one that did not finish (logged), leaves the mark as it was. True when
// the user database is damaged.
bool check_user_database(const KavrenPool& pool, const Reporter& reporter, CheckDepth depth = CheckDepth::Quick);

// Marks the store when another process recorded this very user database
// file as damaged. True when it is marked.
bool take_recorded_damage(const KavrenPool& pool);

// What every later use of a store whose user database is marked damaged
// answers: the file, and that nothing more is written to it. The window's
// page knows it by its first words, "the user database ", and shows the
// file and what to do.
std::string user_database_damaged_text(const KavrenPool& pool);

// The integrity check of the dictionary, unless it is marked already:
// damage marks it, so that provisioning replaces it.
void check_dictionary(const KavrenPool& pool);

// Whether a statement met a malformed database since `pool.damage_met()`
// read `since` (which moves on to now): then the checks of the two files say
// which one it is, the user database is marked as check_user_database marks
// it, the dictionary for provisioning. True when the user database is
// damaged (found now or before): the caller writes nothing more to it.
bool stop_at_damage(const KavrenPool& pool, uint64_t& since, const Reporter& reporter);

}  // namespace kavren::sync
