// Notices the passes of the other processes: polls "agent_synced_at" and
// tells the page "db_changed" whenever it differs from the last read.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "kavren/pool.hpp"
#include "kavren/store_health.hpp"
#include "meklo_lib/shell/bridge.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"

namespace meklo_lib::modes::gui {

inline constexpr std::chrono::seconds DB_WATCH_PERIOD{2};

using StampRead = std::function<support::Result<std::optional<std::string>>()>;

// The watcher's loop: read at once, then every period, until `stop`.
void watch_db(const StampRead& read, shell::EventSink& events, support::Sleeper& sleeper, std::stop_token stop);

// Starts the watcher thread for the process's lifetime.
support::Result<void> spawn_db_watcher(std::shared_ptr<shell::EventSink> events, kavren::OpenedStore store);

}  // namespace meklo_lib::modes::gui
