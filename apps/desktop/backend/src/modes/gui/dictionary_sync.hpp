// The graphical mode's dictionary-provisioning controller: one run at a
// time, its progress folded into the status the page shows, retries with a
// growing delay, and the wait while another process provisions.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "kavren/pool.hpp"
#include "kavren/store_health.hpp"
#include "kavren/sync/failure.hpp"
#include "kavren/sync/progress.hpp"
#include "kavren/sync/status.hpp"
#include "meklo_lib/commands/shell.hpp"
#include "support/backoff.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"

namespace meklo_lib::modes::gui::dictionary_sync {

using kavren::sync::status::DictionarySyncStatus;

inline constexpr std::array<std::chrono::seconds, 6> BACKOFF{std::chrono::seconds(60),  std::chrono::seconds(120),
                                                            std::chrono::seconds(240),  std::chrono::seconds(480),
                                                            std::chrono::seconds(960),  std::chrono::seconds(1920)};
inline constexpr std::chrono::seconds WAIT_POLL{2};

struct State {
  DictionarySyncStatus status;
  bool running = false;
  // Cancels the scheduled retry.
  std::optional<std::stop_source> pending;
};

// The controller's shared state.
class DictionarySync {
 public:
  // `provisioned`: the set-up hook's check (true when it failed).
  explicit DictionarySync(bool provisioned);

  std::mutex mutex;
  State state;
  // The retries' waits; taken under the mutex, reset by an installed dictionary.
  support::Backoff retries = support::Backoff::steps(std::vector<std::chrono::nanoseconds>(BACKOFF.begin(), BACKOFF.end()));
};

// What the controller needs of the shell; the window implements it.
class Host {
 public:
  virtual ~Host() = default;
  virtual DictionarySync& sync() = 0;
  virtual const kavren::OpenedStore& store() = 0;
  // Sends "dictionary_sync_status"; a failure to send is ignored.
  virtual void publish(const DictionarySyncStatus& status) = 0;
  // A detached task on the runtime.
  virtual void spawn(std::function<void()> task) = 0;
  // Spawns `task` once `delay` has passed, unless `stop` was requested first.
  virtual void spawn_after(std::chrono::nanoseconds delay, std::stop_token stop, std::function<void()> task) {
    spawn([this, delay, stop = std::move(stop), task = std::move(task)] {
      if (sleeper().sleep_for(delay, stop)) task();
    });
  }
  virtual support::Sleeper& sleeper() = 0;
  // The dictionary pass of the sync engine (it reports its own failure).
  virtual void sync_dictionaries(const kavren::OpenedStore& store, const kavren::sync::ProgressCallback& progress) = 0;
  virtual support::Result<bool> is_provisioned(const kavren::OpenedStore& store) = 0;
  virtual support::Result<bool> lease_held(const kavren::OpenedStore& store) = 0;
};

// The controller as the window has it: runs on the window's runtime, over its
// store, its progress sent to the page; what the commands reach.
class Controller final : public commands::DictionarySync, public Host {
 public:
  Controller(bool provisioned, kavren::OpenedStore store, std::shared_ptr<support::Runtime> runtime,
             commands::EventChannel& events, kavren::sync::Reporter reporter,
             support::Sleeper& sleeper = support::real_sleeper());

  // commands::DictionarySync
  void start() override;
  [[nodiscard]] commands::DictionarySyncStatus status() const override;

  // Host (the base's name would hide the state's here)
  dictionary_sync::DictionarySync& sync() override { return sync_; }
  const kavren::OpenedStore& store() override { return store_; }
  void publish(const DictionarySyncStatus& status) override;
  void spawn(std::function<void()> task) override;
  // Holds no thread while it waits.
  void spawn_after(std::chrono::nanoseconds delay, std::stop_token stop, std::function<void()> task) override;
  support::Sleeper& sleeper() override { return sleeper_; }
  void sync_dictionaries(const kavren::OpenedStore& store, const kavren::sync::ProgressCallback& progress) override;
  support::Result<bool> is_provisioned(const kavren::OpenedStore& store) override;
  support::Result<bool> lease_held(const kavren::OpenedStore& store) override;

 private:
  // Its status is read by the commands' const query.
  mutable dictionary_sync::DictionarySync sync_;
  kavren::OpenedStore store_;
  std::shared_ptr<support::Runtime> runtime_;
  commands::EventChannel& events_;
  kavren::sync::Reporter reporter_;
  support::Sleeper& sleeper_;
};

void start(Host& host);
DictionarySyncStatus status(Host& host);
void apply(Host& host, kavren::sync::SyncProgress record);
void settle(Host& host, bool installed);
void wait_for_other_provisioner(Host& host, const kavren::OpenedStore& store);

}  // namespace meklo_lib::modes::gui::dictionary_sync
