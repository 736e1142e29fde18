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

#include "kavren/pool.hpp"
#include "kavren/sync/progress.hpp"
#include "kavren/sync/progress.hpp"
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
  size_t next = 0;
  // Cancels the scheduled retry.
  std::optional<std::stop_source> pending;
};

// The controller's shared state.
class DictionarySync {
 public:
  // `provisioned`: the set-up hook's check (true when it failed).
  explicit DictionarySync(bool provisioned);

  const std::array<std::chrono::seconds, 6> backoff = BACKOFF;
  std::mutex mutex;
  State state;
};

// What the controller needs of the shell; the window implements it.
class Host {
 public:
  virtual ~Host() = default;
  virtual DictionarySync& sync() = 0;
  virtual const kavren::KavrenPool& store() = 0;
  // Sends "dictionary_sync_status"; a failure to send is ignored.
  virtual void publish(const DictionarySyncStatus& status) = 0;
  // A detached task on the runtime.
  virtual void spawn(std::function<void()> task) = 0;
  virtual support::Sleeper& sleeper() = 0;
  // The dictionary pass of the sync engine (it reports its own failure).
  virtual void sync_dictionaries(const kavren::KavrenPool& store, const kavren::sync::ProgressCallback& progress) = 0;
  virtual support::Result<bool> is_provisioned(const kavren::KavrenPool& store) = 0;
  virtual support::Result<bool> lease_held(const kavren::KavrenPool& store) = 0;
};

void start(Host& host);
DictionarySyncStatus status(Host& host);
void apply(Host& host, kavren::sync::SyncProgress record);
void settle(Host& host, bool installed);
void wait_for_other_provisioner(Host& host, const kavren::KavrenPool& store);

}  // namespace meklo_lib::modes::gui::dictionary_sync
