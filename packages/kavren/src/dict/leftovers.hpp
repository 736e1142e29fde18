// The files that provisioning keeps beside "dictionary.db" while it works,
// and their removal when a killed run left them behind: the plaintext
// artifact, the file an install over damage builds the new dictionary in,
// the damaged dictionary that the store's open moved aside, and the stand-in
// a store attached while it could not move it. The sealed
// body a cut download kept stays for the next pass to continue.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kavren/pool.hpp"
#include "kavren/store_health.hpp"

namespace kavren::dict::leftovers {

// What provisioning has beside the dictionary, written down before a file
// comes and after it goes, so that whatever a kill leaves is known by the
// next open or pass instead of guessed from names. One small file beside the
// dictionary, replaced as a whole; absent when there is nothing to tell.
struct Record {
  // The process whose download (and install) writes the artifact's files.
  std::optional<pid_t> arriving;
  // A whole new dictionary waits to replace a damaged one.
  bool ready = false;
  // The damaged dictionary was moved aside.
  bool set_aside = false;
  // Processes that attached an empty stand-in of their own.
  std::vector<pid_t> stand_ins;
  bool operator==(const Record&) const = default;
};

std::string record_path(const std::string& dictionary_path);
// The record as it stands; an unreadable one reads as empty (and says so in
// the log): nothing is then known to be beside the dictionary.
Record read_record(const std::string& dictionary_path);
// Changes the record under a lock of the data directory that every process
// of the store takes for it; a failure is logged, never returned.
void change_record(const std::string& dictionary_path, const std::function<void(Record&)>& change);

std::string artifact_path(const std::string& dictionary_path);
std::string rebuild_path(const std::string& dictionary_path);
std::string set_aside_path(const std::string& dictionary_path);
// A whole new dictionary that waits to take a damaged one's place.
std::string ready_path(const std::string& dictionary_path);
// The empty dictionary this process attaches while its own file does not
// open and may not be moved aside (another process has it, or an install).
std::string stand_in_path(const std::string& dictionary_path);
// This process's stand-in path, emptied of what an ended process with the
// same id left there.
std::string fresh_stand_in(const std::string& dictionary_path);

// The rebuild file and the logs its connection may leave.
std::vector<std::string> rebuild_files(const std::string& dictionary_path);

// At the store's open: the artifact and the rebuild files go unless a live
// process holds the lease or is writing them; the set-aside dictionary goes
// once the dictionary is installed; a stand-in goes once no live process
// uses it. Nothing here fails the open.
void remove_at_open(const KavrenPool& pool, const StoreHealth& health, const std::string& dictionary_path);

// The same between passes (the agent's tick), for the store's own dictionary:
// a run killed since the store opened leaves its files to the next tick.
void remove_between_passes(const KavrenPool& pool, const StoreHealth& health);

// The set-aside damaged dictionary, once a new one is installed and complete.
void remove_set_aside(const std::string& dictionary_path);

// Removes the file or directory at `path`; one that cannot be removed is
// moved out of the way under discarded_path. False when it stays at `path`.
bool discard(const std::string& path);
std::string discarded_path(const std::string& path);

}  // namespace kavren::dict::leftovers
