// The progress records of every sync run, handed to the callback that the
// run's starter chose.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace kavren::sync {

// A walk of one language's feed, or provisioning of the whole artifact.
enum class SyncType { Checkpoint, Snapshot };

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
// What the page switches on when provisioning failed for a reason it names
// in the learner's words; the error text itself is for the log.
enum class DictFailure { Preparing, WaitsForRestart };
// "dictionary_preparing", "dictionary_waits_for_restart"
std::string_view failure_code(DictFailure failure);

struct DictFailed {
  std::string lang;
  SyncType sync_type = SyncType::Snapshot;
  std::string error;
  std::optional<DictFailure> failure;
  bool operator==(const DictFailed&) const = default;
};

using SyncProgress = std::variant<CardsStarted, CardsPulled, CardsCompleted, DictStarted, DictProgress,
                                  DictInstalling, DictCompleted, DictDeferred, DictFailed>;

// Called on the reporter's task, in order; it cannot fail the reporter.
using ProgressCallback = std::function<void(SyncProgress)>;

// `DictProgress { lang: "all", sync_type: Snapshot, count: 3, total_count: 40 }`
std::string debug_text(const SyncProgress& progress);

}  // namespace kavren::sync
