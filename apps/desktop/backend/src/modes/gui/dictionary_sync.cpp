/*
 * Runs the dictionary sync in the background and schedules another try after a run that ends
 * without an installed dictionary. start claims the run under the mutex and hands it to the host;
 * its progress records pass through apply, which folds them into the status and publishes what
 * changed. A run ends in settle, or goes on in wait_for_other_provisioner when the pass was
 * deferred. The free functions reach the outside only through Host, and Controller is the Host
 * that binds them to the runtime, the store and the page's events. The state and the retry waits
 * are shared between threads and touched under the one mutex.
 */
#include "meklo_lib/modes/gui/dictionary_sync.hpp"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "kavren/dict/artifact.hpp"
#include "kavren/sync/dictionaries.hpp"
#include "kavren/sync/lease.hpp"
#include "kavren/sync/status.hpp"
#include "support/log.hpp"

namespace meklo_lib::modes::gui::dictionary_sync {
namespace {

constexpr std::string_view TARGET = "meklo_lib::modes::gui::dictionary_sync";

// A check that fails counts as provisioned, so settle then resets the waits and schedules no
// retry. The polling in wait_for_other_provisioner differs: there a failed check just means
// another round.
bool checked_provisioned(Host& host, const kavren::OpenedStore& store) {
  auto provisioned = host.is_provisioned(store);
  if (!provisioned) {
    LOG_WARN(TARGET, "provisioning check: {}", provisioned.error());
    return true;
  }
  return *provisioned;
}

void run_pass(Host& host, const kavren::OpenedStore& store) {
  // Shared and atomic, so that the flag stays valid and readable however the callback is copied or
  // whichever thread calls it.
  auto deferred = std::make_shared<std::atomic<bool>>(false);
  host.sync_dictionaries(store, [&host, deferred](kavren::sync::SyncProgress record) {
    if (std::holds_alternative<kavren::sync::DictDeferred>(record)) deferred->store(true);
    apply(host, std::move(record));
  });
  // A deferred pass is not settled here: running stays true through the wait, so a start arriving
  // meanwhile is turned away.
  if (deferred->load()) {
    wait_for_other_provisioner(host, store);
    return;
  }
  settle(host, checked_provisioned(host, store));
}

// A run that throws ends as a failed one: the page is told so instead of
// keeping its last phase, and the retry is scheduled; the throw goes on to
// the runtime, which logs it.
void settle_thrown(Host& host, std::string_view what) {
  const std::string text = fmt::format("the dictionary sync stopped: {}", what);
  try {
    apply(host, kavren::sync::DictFailed{"all", kavren::sync::SyncType::Snapshot, text});
  } catch (...) {
    LOG_WARN(TARGET, "{}; the page was not told", text);
  }
  // Reached even when apply threw: if running stayed true, later starts would be turned away.
  settle(host, false);
}

void run(Host& host, const kavren::OpenedStore& store) {
  try {
    run_pass(host, store);
  } catch (const std::exception& e) {
    settle_thrown(host, e.what());
    throw;
  } catch (...) {
    settle_thrown(host, "an unknown exception");
    throw;
  }
}

}  // namespace

DictionarySync::DictionarySync(bool provisioned) { state.status.provisioned = provisioned; }

// Checking and setting running under one lock lets only one of two simultaneous callers go on. The
// spawn comes after the lock is released, since the run takes the same mutex in apply and settle.
void start(Host& host) {
  auto& sync = host.sync();
  {
    std::lock_guard lock(sync.mutex);
    if (sync.state.running) {
      LOG_INFO(TARGET, "dictionary sync already running; not starting another");
      return;
    }
    // A start by hand replaces the scheduled retry, which would otherwise fire later as well. When
    // the retry itself calls start, its wait is already over and the stop request changes nothing.
    if (auto pending = std::exchange(sync.state.pending, std::nullopt)) pending->request_stop();
    sync.state.running = true;
    sync.state.status.start_run();
  }
  // The task keeps its own copy of the store but only a reference to the host, which must outlive
  // it.
  kavren::OpenedStore store = host.store();
  host.spawn([&host, store] { run(host, store); });
}

DictionarySyncStatus status(Host& host) {
  auto& sync = host.sync();
  std::lock_guard lock(sync.mutex);
  return sync.state.status;
}

// The status is copied under the lock and published after it, so the host's publish does not run
// with the mutex held. A record that changes nothing sends nothing.
void apply(Host& host, kavren::sync::SyncProgress record) {
  auto& sync = host.sync();
  std::optional<DictionarySyncStatus> changed;
  {
    std::lock_guard lock(sync.mutex);
    if (kavren::sync::status::fold_progress(sync.state.status, record)) changed = sync.state.status;
  }
  if (changed) host.publish(*changed);
}

// Ends a run and, without an installed dictionary, takes the next wait. The waits are built from
// BACKOFF, which starts at 60 s and doubles up to 1920 s; an install resets them.
void settle(Host& host, bool installed) {
  auto& sync = host.sync();
  std::lock_guard lock(sync.mutex);
  sync.state.running = false;
  if (installed) {
    sync.retries.reset();
    return;
  }
  const auto delay = sync.retries.next();
  // With no wait given nothing is scheduled, but running is already cleared, so a later start
  // still works.
  if (!delay) return;
  LOG_INFO(TARGET, "dictionary not installed; trying again in {}s",
           std::chrono::duration_cast<std::chrono::seconds>(*delay).count());
  std::stop_source cancel;
  // Copies of a stop source share one state, so the request made through pending in start reaches
  // the token passed below. The mutex is still held here: spawn_after must not run the task
  // inline, because start locks the same mutex.
  sync.state.pending = cancel;
  host.spawn_after(*delay, cancel.get_token(), [&host] { start(host); });
}

void wait_for_other_provisioner(Host& host, const kavren::OpenedStore& store) {
  for (;;) {
    if (!host.sleeper().sleep_for(WAIT_POLL, {})) return;
    auto provisioned = host.is_provisioned(store);
    if (!provisioned) {
      LOG_WARN(TARGET, "provisioning check: {}", provisioned.error());
      continue;
    }
    if (*provisioned) {
      LOG_INFO(TARGET, "dictionary artifact provisioned by another process");
      // The other process's progress does not pass through this run's callback, so the completion
      // is made up here for the page to see.
      apply(host, kavren::sync::DictCompleted{"all", kavren::sync::SyncType::Snapshot});
      settle(host, true);
      return;
    }
    // Asked only after the provisioned check: a free lease means a takeover only if no dictionary
    // is there.
    auto held = host.lease_held(store);
    if (!held) {
      LOG_WARN(TARGET, "lease check: {}", held.error());
      continue;
    }
    if (*held) continue;
    LOG_INFO(TARGET, "provisioning lease lapsed without an install; taking over");
    {
      // Cleared in a scope of its own: start locks this mutex again and would refuse while running
      // is true. The takeover skips settle, so it uses up none of the retry waits.
      auto& sync = host.sync();
      std::lock_guard lock(sync.mutex);
      sync.state.running = false;
    }
    start(host);
    return;
  }
}

Controller::Controller(bool provisioned, kavren::OpenedStore store, std::shared_ptr<support::Runtime> runtime,
                       commands::EventChannel& events, kavren::sync::Reporter reporter, support::Sleeper& sleeper)
    : sync_(provisioned),
      store_(std::move(store)),
      runtime_(std::move(runtime)),
      events_(events),
      reporter_(std::move(reporter)),
      sleeper_(sleeper) {}

void Controller::start() { dictionary_sync::start(*this); }

commands::DictionarySyncStatus Controller::status() const {
  DictionarySyncStatus s;
  {
    std::lock_guard lock(sync_.mutex);
    s = sync_.state.status;
  }
  // The phase is converted by its number, so both enums must give the same values to the same
  // phases. The code is filled only when the status holds a failure.
  return {
      .provisioned = s.provisioned,
      .phase = static_cast<commands::DictionarySyncPhase>(s.phase),
      .downloaded_mb = s.downloaded_mb,
      .total_mb = s.total_mb,
      .error = s.error,
      .code = s.failure ? std::optional<std::string>(kavren::sync::failure_code(*s.failure)) : std::nullopt,
  };
}

void Controller::publish(const DictionarySyncStatus& status) {
  // A message may hold bytes that are not UTF-8 (a data directory's name):
  // they become replacement characters, as in the page's other texts.
  events_.emit("dictionary_sync_status",
               kavren::sync::status::to_json(status).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// A run waits on the network and on another process's lease: blocking work.
void Controller::spawn(std::function<void()> task) {
  if (!runtime_->spawn_blocking_detached(std::move(task))) {
    LOG_WARN(TARGET, "dictionary sync task dropped: the runtime is shutting down");
  }
}

void Controller::spawn_after(std::chrono::nanoseconds delay, std::stop_token stop, std::function<void()> task) {
  // The callback holds a bare this, so the controller must outlive the wait. A wait that was cut
  // short spawns nothing.
  sleeper_.after(*runtime_, delay, std::move(stop), [this, task = std::move(task)](bool elapsed) {
    if (elapsed) spawn(task);
  });
}

void Controller::sync_dictionaries(const kavren::OpenedStore& store, const kavren::sync::ProgressCallback& progress) {
  kavren::sync::sync_dictionaries(store, store.health(), progress, reporter_);
}

support::Result<bool> Controller::is_provisioned(const kavren::OpenedStore& store) {
  return kavren::dict::artifact::is_provisioned(store, store.health());
}

support::Result<bool> Controller::lease_held(const kavren::OpenedStore& store) {
  return kavren::sync::lease_held(store);
}

}  // namespace meklo_lib::modes::gui::dictionary_sync
