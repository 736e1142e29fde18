// The update controller: checks the release feed at start, every 4 hours and
// on a focus an hour after the last check; downloads a newer release in the
// background, holds the verified bundle and tells the page; on the user's
// word stops the background agents, installs the bundle and restarts.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kavren/events.hpp"
#include "kavren/pool.hpp"
#include "meklo_lib/commands/shell.hpp"
#include "meklo_lib/self_update/updater.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"

namespace meklo_lib::shell {
class StateRegistry;
}

namespace meklo_lib::modes::gui::updater {

inline constexpr std::chrono::seconds CHECK_PERIOD{14'400};
inline constexpr std::chrono::seconds FOCUS_CHECK_AFTER{3'600};
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{30};
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{600};

// The self-updater's operations as the controller relies on them.
class Feed {
 public:
  virtual ~Feed() = default;
  // Fails when an update could never be installed here (the program's
  // folder is not writable): nothing is then checked or downloaded.
  virtual support::Result<void> can_install() { return support::ok(); }
  virtual support::Result<std::optional<self_update::Update>> check() = 0;
  // Only a verified bundle, staged beside the program it replaces.
  virtual support::Result<self_update::Staged> download(const self_update::Update& update) = 0;
  virtual support::Result<void> install(const self_update::Update& update, self_update::Staged bundle) = 0;
};

// The real feed: the built-in configuration, installing over this executable.
std::unique_ptr<Feed> self_updater_feed(self_update::Updater updater, std::filesystem::path executable);

struct Process {
  int pid = 0;
  std::vector<std::string> args;
};

// Everything the controller reaches beyond its own state.
struct Environment {
  // Prepares the self-updater with a request time-out.
  std::function<support::Result<std::unique_ptr<Feed>>(std::chrono::seconds)> prepare;
  commands::EventChannel* events = nullptr;
  // Records a usage event (into the store once it is registered; dropped
  // before that).
  std::function<void(kavren::events::Event)> track;
  const support::Clock* clock = &support::system_clock();
  // Runs a task detached (a check, the loop).
  std::function<void(std::function<void()>)> spawn;
  // This process's id (nothing when unknown) and the background agents.
  std::function<std::optional<int>()> own_pid;
  std::function<std::vector<Process>()> agent_processes;
  std::function<support::Result<void>(int pid)> kill;
  std::function<support::Result<void>()> ensure_sync_agent_running;
  // The shell's restart; returns only its failure.
  std::function<support::Error()> restart;
};

struct Idle {};
struct Checking {};
struct Downloading {
  std::string version;
};
struct Ready {
  self_update::Update update;
  self_update::Staged bundle;
  // The prepared self-updater that installs them.
  std::shared_ptr<Feed> feed;
};
using Stage = std::variant<Idle, Checking, Downloading, Ready>;

struct Inner {
  Stage stage = Idle{};
  std::optional<std::chrono::steady_clock::time_point> last_check;
  std::optional<std::string> offered;
  // The reason updates cannot be installed was logged.
  bool unwritable_logged = false;

  // True the first time `version` is offered in a row; remembers it.
  bool first_offer_of(const std::string& version);
};

commands::UpdateStatus status_of(const Stage& stage);

class AppUpdater final : public commands::Updater {
 public:
  explicit AppUpdater(Environment env) : env_(std::move(env)) {}

  // The check loop: a check at once, then every CHECK_PERIOD.
  void start(support::Sleeper& sleeper, std::stop_token stop);
  void check();
  void on_focus();
  void run_check();
  void set_stage(Stage stage);
  [[nodiscard]] commands::UpdateStatus status() const override;
  // Returns only an error; on success the program restarts.
  support::Result<void> install() override;

  void track_failure(kavren::events::FailedPhase phase, std::optional<std::string> version, std::string error);

 private:
  void track(kavren::events::Event event);

  Environment env_;
  mutable std::mutex mutex_;
  Inner inner_;
};

// Usage events into the application's store while one is registered.
std::function<void(kavren::events::Event)> track_into(const commands::AppHandle& app);

// A failed check worth recording: the whole chain, or nothing for a
// transient failure of the HTTP client.
std::optional<support::Error> check_failure_is_reportable(const support::Error& error);

// ---- the window's entry ---------------------------------------------------------

// What the window gives the update loop; the rest is this process's own.
struct UpdateLoop {
  // The store that usage events go to, and the event channel to the page.
  std::shared_ptr<commands::AppHandle> app;
  // The loop and the checks run here.
  std::shared_ptr<support::Runtime> runtime;
  // This process's command line, executable first: what the restart runs.
  std::vector<std::string> args;
  // The release feed and its key: the build's own unless a test says otherwise.
  self_update::Config feed = self_update::built_in_config();
  // The program an install replaces and the agents run; the running program
  // when absent.
  std::optional<std::filesystem::path> executable;
};

// The controller's environment in this process: the self-updater over the
// feed installing over the executable, the agents of this user that run the
// executable, the kill signal, the agent launch, the restart with the saved
// command line.
Environment process_environment(const UpdateLoop& loop);

// Builds the controller over process_environment, registers it in `state`
// (as `AppUpdater` and as `commands::Updater`) and starts its check loop on
// the runtime. Once per process: a later call answers the registered one.
std::shared_ptr<AppUpdater> start_update_loop(shell::StateRegistry& state, UpdateLoop loop);

// The window gained focus: a check when the last one began an hour ago or
// more; nothing before the loop is registered. Never waits.
void on_window_focus(const shell::StateRegistry& state);

}  // namespace meklo_lib::modes::gui::updater
