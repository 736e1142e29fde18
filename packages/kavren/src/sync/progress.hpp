// The progress records of every sync run, handed to the callback that the
// run's starter chose, and the dictionary status the window shows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace kavren::dict::replicator {

// A walk of one language's feed, or provisioning of the whole artifact.
enum class SyncType { Checkpoint, Snapshot };

}  // namespace kavren::dict::replicator

namespace kavren::sync {

using dict::replicator::SyncType;

struct CardsStarted {
  bool operator==(const CardsStarted&) const = default;
};
struct CardsPulled {
  bool operator==(const CardsPulled&) const = default;
};
struct CardsCompleted {
  bool operator==(const CardsCompleted&) const = default;
};
struct DictStarted {
  std::string lang;
  SyncType sync_type = SyncType::Snapshot;
  bool operator==(const DictStarted&) const = default;
};
struct DictProgress {
  std::string lang;
  SyncType sync_type = SyncType::Snapshot;
  int64_t count = 0;
  int64_t total_count = 0;
  bool operator==(const DictProgress&) const = default;
};
struct DictInstalling {
  std::string lang;
  bool operator==(const DictInstalling&) const = default;
};
struct DictCompleted {
  std::string lang;
  SyncType sync_type = SyncType::Snapshot;
  bool operator==(const DictCompleted&) const = default;
};
struct DictDeferred {
  std::string lang;
  bool operator==(const DictDeferred&) const = default;
};
struct DictFailed {
  std::string lang;
  SyncType sync_type = SyncType::Snapshot;
  std::string error;
  // The failure's code for the page (meklo/failure_codes.hpp), when it has one.
  std::optional<std::string> code = std::nullopt;
  bool operator==(const DictFailed&) const = default;
};

using SyncProgress = std::variant<CardsStarted, CardsPulled, CardsCompleted, DictStarted, DictProgress,
                                  DictInstalling, DictCompleted, DictDeferred, DictFailed>;

// Called on the reporter's task, in order; it cannot fail the reporter.
using ProgressCallback = std::function<void(SyncProgress)>;

// `DictProgress { lang: "all", sync_type: Snapshot, count: 3, total_count: 40 }`
std::string debug_text(const SyncProgress& progress);

}  // namespace kavren::sync

namespace kavren::sync::status {

enum class DictionarySyncPhase { Idle, Downloading, Installing, Failed };

struct DictionarySyncStatus {
  bool provisioned = false;
  DictionarySyncPhase phase = DictionarySyncPhase::Idle;
  std::optional<int32_t> downloaded_mb;
  std::optional<int32_t> total_mb;
  std::optional<std::string> error;
  // What the page tells the failure by, never by the error's words.
  std::optional<std::string> code;

  // A dictionary run starts: idle, no error; the sizes stay.
  void start_run();
  bool operator==(const DictionarySyncStatus&) const = default;
};

std::string_view phase_text(DictionarySyncPhase phase);
// Every key present, absent values as null, in declaration order.
nlohmann::ordered_json to_json(const DictionarySyncStatus& status);

// True when the record concerns the status and was written (also with the
// values already there).
bool fold_progress(DictionarySyncStatus& status, const SyncProgress& progress);

}  // namespace kavren::sync::status
