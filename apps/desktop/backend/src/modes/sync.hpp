// The two modes without a window: the background sync agent and the one-shot
// sync, and the headless pass they share.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

#include "kavren/pool.hpp"
#include "kavren/store_health.hpp"
#include "kavren/sync/failure.hpp"
#include "kavren/sync/progress.hpp"
#include "meklo_lib/config.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"

namespace meklo_lib::modes::sync {

inline constexpr std::chrono::seconds AGENT_PERIOD{3600};
inline constexpr std::chrono::seconds DORMANCY{1'209'600};
inline constexpr int DORMANCY_DAYS = 14;

// Runs the agent's hourly loop; does not return in normal operation. Ends the
// process with exit code 1 when its runtime or store cannot be made; returns
// at once when another agent runs over the same data directory. Starts
// itself again at a tick that finds its program replaced.
void run_sync_agent();

// Runs one sync pass and returns; ends the process with exit code 1 when the
// runtime, the store or the stamp fails.
void run_sync_once();

// The store of a headless mode: one connection in the data directory.
support::Result<kavren::OpenedStore> open_pool();

// The failure reports of a headless mode: sign-outs on `runtime`, crash
// reports to the process's client.
kavren::sync::Reporter reporter(support::Runtime& runtime);

// Cards and settings, then the dictionary; every failure is reported inside.
// True when the damaged dictionary's replacement waits for another process.
bool run_sync_pass(const kavren::OpenedStore& store, const kavren::sync::ProgressCallback& progress,
                   const kavren::sync::Reporter& reporter, const support::Clock& clock);

// "agent_synced_at" = now, in the settings form (+00:00).
support::Result<void> stamp_agent_sync(const kavren::KavrenPool& store,
                                       const support::Clock& clock = support::system_clock());

// The graphical application last started more than 14 days ago.
bool dormant(const kavren::KavrenPool& store, const support::Clock& clock = support::system_clock());

void log_progress(kavren::sync::SyncProgress record);
void drop_progress(kavren::sync::SyncProgress record);

// The agent idles a whole period after a tick: the pages the tick cached
// (the dictionary's up to 16 MiB) and the heap they leave free go back to the
// system.
void release_idle_memory(const kavren::KavrenPool& store);

// One tick of the agent: the dormancy check, the user database's integrity
// check, the pass, the stamp, the release of its memory.
void agent_tick(const kavren::OpenedStore& store, const std::function<void()>& pass,
                const kavren::sync::Reporter& reporter, const support::Clock& clock);

// The agent's period: AGENT_PERIOD, or in a development build (like
// MEKLO_API_BASE) the whole seconds of MEKLO_AGENT_PERIOD; a value that is
// not a positive number is ignored.
std::chrono::seconds agent_period(const config::EnvLookup& env);

// The agent's schedule: a tick at once, then every `period`, overdue ticks
// at once; until `stop`. `before_tick` runs first at every tick.
void agent_loop(const kavren::OpenedStore& store, std::stop_token stop, support::Sleeper& sleeper,
                const support::Clock& clock, const std::function<void()>& pass,
                const kavren::sync::Reporter& reporter, std::chrono::seconds period = AGENT_PERIOD,
                const std::function<void()>& before_tick = {});

// One agent per data directory: an advisory lock on a file in it, held for
// the agent's life. Nothing when another process holds it.
support::Result<std::optional<int>> lock_agent(const std::filesystem::path& data_dir);

// The file this process runs from, and whether the path it was started from
// now names another file (an update or a package upgrade replaced it).
struct RunningProgram {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;

  static support::Result<RunningProgram> of_this_process();
  [[nodiscard]] bool replaced() const;
};

}  // namespace meklo_lib::modes::sync
