/*
 * Folds the stream of progress records into one status value and writes that value as JSON. A run
 * begins with start_run, then fold_progress takes the records in the order they arrive, since each
 * overwrites only some fields and relies on earlier ones for the rest. Checkpoint records leave
 * the status untouched; only snapshot runs move it.
 */
#include "kavren/sync/status.hpp"

#include <limits>

namespace kavren::sync::status {
namespace {

int32_t clamped(int64_t n) {
  // The range is checked before the cast, which would otherwise wrap: 3000000000 becomes
  // 2147483647.
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(n);
}

}  // namespace

// `provisioned` stays as well, so a dictionary already installed still counts while the new run
// goes on.
void DictionarySyncStatus::start_run() {
  phase = DictionarySyncPhase::Idle;
  error.reset();
  failure.reset();
}

std::string_view phase_text(DictionarySyncPhase phase) {
  switch (phase) {
    case DictionarySyncPhase::Idle: return "idle";
    case DictionarySyncPhase::Downloading: return "downloading";
    case DictionarySyncPhase::Installing: return "installing";
    case DictionarySyncPhase::Failed: return "failed";
  }
  // Reached only by a value outside the enum; without a default case, compilers can warn when a
  // new phase is not handled above.
  return "idle";
}

nlohmann::ordered_json to_json(const DictionarySyncStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["provisioned"] = status.provisioned;
  out["phase"] = phase_text(status.phase);
  out["downloaded_mb"] = status.downloaded_mb ? nlohmann::ordered_json(*status.downloaded_mb) : nlohmann::ordered_json(nullptr);
  out["total_mb"] = status.total_mb ? nlohmann::ordered_json(*status.total_mb) : nlohmann::ordered_json(nullptr);
  out["error"] = status.error ? nlohmann::ordered_json(*status.error) : nlohmann::ordered_json(nullptr);
  // Null beside a filled "error" means the run failed for a reason that has no code of its own.
  out["code"] = status.failure ? nlohmann::ordered_json(failure_code(*status.failure)) : nlohmann::ordered_json(nullptr);
  return out;
}

bool fold_progress(DictionarySyncStatus& status, const SyncProgress& progress) {
  return std::visit(
      [&status](const auto& p) -> bool {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, DictStarted>) {
          if (p.sync_type != SyncType::Snapshot) return false;
          status.phase = DictionarySyncPhase::Downloading;
          status.downloaded_mb.reset();
          status.total_mb.reset();
          status.error.reset();
          status.failure.reset();
          return true;
        } else if constexpr (std::is_same_v<P, DictProgress>) {
          if (p.sync_type != SyncType::Snapshot) return false;
          status.phase = DictionarySyncPhase::Downloading;
          status.downloaded_mb = clamped(p.count);
          status.total_mb = clamped(p.total_count);
          // A count of 3 out of 40 shows as downloaded_mb 3 and total_mb 40.
          return true;
        } else if constexpr (std::is_same_v<P, DictInstalling> || std::is_same_v<P, DictDeferred>) {
          // These two records carry no sync_type, so there is nothing to filter on; the sizes of
          // the download stay.
          status.phase = DictionarySyncPhase::Installing;
          return true;
        } else if constexpr (std::is_same_v<P, DictCompleted>) {
          if (p.sync_type != SyncType::Snapshot) return false;
          // The error fields are not touched here: DictStarted or start_run has cleared them by
          // the time a run completes.
          status.provisioned = true;
          status.phase = DictionarySyncPhase::Idle;
          status.downloaded_mb.reset();
          status.total_mb.reset();
          return true;
        } else if constexpr (std::is_same_v<P, DictFailed>) {
          if (p.sync_type != SyncType::Snapshot) return false;
          status.phase = DictionarySyncPhase::Failed;
          status.error = p.error;
          // Copied even when empty, so a code from an earlier failure does not stay beside the new
          // error; `provisioned` keeps its value.
          status.failure = p.failure;
          return true;
        } else {
          return false;
        }
      },
      progress);
}

}  // namespace kavren::sync::status
