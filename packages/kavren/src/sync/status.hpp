// The dictionary status the window shows, folded from the progress records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kavren/sync/progress.hpp"

namespace kavren::sync::status {

enum class DictionarySyncPhase { Idle, Downloading, Installing, Failed };

struct DictionarySyncStatus {
  bool provisioned = false;
  DictionarySyncPhase phase = DictionarySyncPhase::Idle;
  std::optional<int32_t> downloaded_mb;
  std::optional<int32_t> total_mb;
  std::optional<std::string> error;
  std::optional<DictFailure> failure;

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
