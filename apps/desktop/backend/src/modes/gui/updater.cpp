/*
 * Moves one update at a time from a check through download to a held bundle that waits for
 * install(). A check claims the Idle stage and runs as a spawned task; each way it can end goes
 * through set_stage, which also tells the page. The mutex guards the stage and its bookkeeping,
 * and is released before the feed, the event channel or another process is called. The controller
 * reaches the system through Environment, which process_environment fills with real operations and
 * start_update_loop puts to work.
 */
#include "meklo_lib/modes/gui/updater.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "kavren/track.hpp"
#include "meklo_lib/autostart.hpp"
#include "meklo_lib/shell/application.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "zintral/error.hpp"
#include "zintral/http.hpp"

namespace meklo_lib::modes::gui::updater {
namespace {

constexpr const char* LOG = "meklo_lib::modes::gui::updater";
constexpr const char* SETUP_LOG = "meklo_lib::modes::gui::setup";
constexpr std::string_view AGENT_ARG = "--sync-agent";

// Passes the same executable to the download and the install, so the bundle is staged beside the
// very program it will replace.
class SelfUpdaterFeed final : public Feed {
 public:
  SelfUpdaterFeed(self_update::Updater updater, std::filesystem::path executable)
      : updater_(std::move(updater)), executable_(std::move(executable)) {}
  support::Result<void> can_install() override { return self_update::check_replaceable(executable_); }
  support::Result<std::optional<self_update::Update>> check() override { return updater_.check(); }
  support::Result<self_update::Staged> download(const self_update::Update& update) override {
    return updater_.download(update, executable_);
  }
  support::Result<void> install(const self_update::Update&, self_update::Staged bundle) override {
    return self_update::install(std::move(bundle), executable_);
  }

 private:
  self_update::Updater updater_;
  std::filesystem::path executable_;
};

// How long a killed agent may take to be gone.
constexpr int KILL_WAIT_MS = 5'000;

support::Error os_error(int err) { return support::Error(std::strerror(err)); }

// Sends the kill signal through a process descriptor and waits for the
// process to end: the agent launch after a failed install must not find the
// dying agent still listed.
support::Result<void> kill_and_wait(int pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ENOSYS means the kernel has no process descriptors, and the plain kill below takes over
  // without waiting. Other errors, such as a process already gone, are returned.
  if (fd < 0 && errno != ENOSYS) return std::unexpected(os_error(errno));
  if (fd < 0) {
    if (::kill(pid, SIGKILL) != 0) return std::unexpected(os_error(errno));
    return support::ok();
  }
  if (::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error(err));
  }
  // A process descriptor becomes readable when its process ends. A signal that interrupts poll
  // starts the wait again with the full 5,000 ms.
  pollfd ended{fd, POLLIN, 0};
  while (::poll(&ended, 1, KILL_WAIT_MS) < 0 && errno == EINTR) {
  }
  ::close(fd);
  return support::ok();
}

}  // namespace

std::unique_ptr<Feed> self_updater_feed(self_update::Updater updater, std::filesystem::path executable) {
  return std::make_unique<SelfUpdaterFeed>(std::move(updater), std::move(executable));
}

bool Inner::first_offer_of(const std::string& version) {
  if (offered == version) return false;
  offered = version;
  return true;
}

commands::UpdateStatus status_of(const Stage& stage) {
  using commands::UpdatePhase;
  if (const auto* d = std::get_if<Downloading>(&stage)) return {UpdatePhase::Downloading, d->version};
  if (const auto* r = std::get_if<Ready>(&stage)) return {UpdatePhase::Ready, r->update.version};
  // Checking is reported as Idle too, so the page does not learn of a check until a download
  // begins.
  return {UpdatePhase::Idle, std::nullopt};
}

std::optional<support::Error> check_failure_is_reportable(const support::Error& error) {
  // Both conditions must hold to drop a failure: it comes from the HTTP client and it is
  // transient. A transient error from elsewhere is still recorded.
  const bool client_failure = error.find<zintral::HttpError>() != nullptr ||
                              (error.find<zintral::error::Error>() && error.find<zintral::error::Error>()->silent());
  if (client_failure && zintral::error::is_transient(error)) return std::nullopt;
  return error;
}

void AppUpdater::start(support::Sleeper& sleeper, std::stop_token stop) {
  support::run_interval(CHECK_PERIOD, stop, sleeper, [this] { check(); });
}

void AppUpdater::check() {
  {
    std::lock_guard lock(mutex_);
    // Test and claim happen under one lock, so the timer and a focus arriving together start one
    // check. A held Ready bundle also stops further checks until install() takes it.
    if (!std::holds_alternative<Idle>(inner_.stage)) return;
    inner_.stage = Checking{};
    inner_.last_check = env_.clock->steady_now();
  }
  env_.spawn([this] { run_check(); });
}

void AppUpdater::on_focus() {
  std::optional<std::chrono::steady_clock::time_point> last;
  {
    // Released before check(), which locks the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    last = inner_.last_check;
  }
  // With a last check at 10:00, a focus at 10:59 does nothing and one at 11:00 checks. The time is
  // that of the check's start, whatever its result.
  if (!last || env_.clock->steady_now() - *last >= FOCUS_CHECK_AFTER) check();
}

void AppUpdater::run_check() {
  // Runs with the stage already at Checking. Each early return must set Idle, or check() would
  // refuse from then on.
  auto feed = env_.prepare(REQUEST_TIMEOUT);
  if (!feed) {
    LOG_WARN(LOG, "updater: {}", feed.error().display());
    track_failure(kavren::events::FailedPhase::Check, std::nullopt, feed.error().display());
    set_stage(Idle{});
    return;
  }
  if (auto installable = (*feed)->can_install(); !installable) {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      // exchange returns the old flag, so the first failure logs and later ones stay quiet, though
      // each check tests the folder again.
      first = !std::exchange(inner_.unwritable_logged, true);
    }
    if (first) LOG_WARN(LOG, "updates are off: {}", installable.error().display());
    set_stage(Idle{});
    return;
  }
  auto offered = (*feed)->check();
  // Two layers: the outer result says whether the check worked, the inner optional whether there
  // is a newer release. An empty inner value means up to date.
  if (offered && !*offered) {
    LOG_INFO(LOG, "update check: up to date");
    set_stage(Idle{});
    return;
  }
  if (!offered) {
    LOG_WARN(LOG, "update check: {}", offered.error().display());
    if (auto reportable = check_failure_is_reportable(offered.error())) {
      track_failure(kavren::events::FailedPhase::Check, std::nullopt, reportable->full());
    }
    set_stage(Idle{});
    return;
  }
  auto update = std::move(**offered);
  // A copy, because update is moved into the Ready stage at the end while the version is still
  // needed for logs and events.
  const auto version = update.version;
  LOG_INFO(LOG, "update {} available; downloading", version);
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    // A download that fails is tried again at a later check; the offer is then not recorded a
    // second time for the same version.
    first = inner_.first_offer_of(version);
  }
  if (first) track(kavren::events::UpdateOffer{update.current_version, version});
  set_stage(Downloading{version});

  update.download_timeout = DOWNLOAD_TIMEOUT;
  auto bundle = (*feed)->download(update);
  if (!bundle) {
    LOG_WARN(LOG, "update {} download: {}", version, bundle.error().display());
    track_failure(kavren::events::FailedPhase::Download, version, bundle.error().display());
    set_stage(Idle{});
    return;
  }
  LOG_INFO(LOG, "update {} downloaded ({} bytes)", version, bundle->size());
  track(kavren::events::UpdateReady{version});
  // The feed that made the download is kept with it, since install() needs it after this task has
  // ended.
  set_stage(Ready{std::move(update), std::move(*bundle), std::shared_ptr<Feed>(std::move(*feed))});
}

void AppUpdater::set_stage(Stage stage) {
  commands::UpdateStatus status;
  {
    std::lock_guard lock(mutex_);
    inner_.stage = std::move(stage);
    // Taken under the lock so that it matches the stage just stored. The event goes out after the
    // lock is released, so a receiver may call status() without blocking on it.
    status = status_of(inner_.stage);
  }
  if (env_.events) env_.events->emit("update_status", support::json::write(status));
}

commands::UpdateStatus AppUpdater::status() const {
  std::lock_guard lock(mutex_);
  return status_of(inner_.stage);
}

support::Result<void> AppUpdater::install() {
  Ready ready;
  {
    std::lock_guard lock(mutex_);
    auto* held = std::get_if<Ready>(&inner_.stage);
    if (!held) return support::Error("no update is ready to install");
    // Moving the bundle out and leaving Idle under one lock lets a single caller install it; a
    // second call gets the error above.
    ready = std::move(*held);
    inner_.stage = Idle{};
  }
  const auto version = ready.update.version;
  // Recorded before the work starts, because a successful restart does not come back here.
  track(kavren::events::UpdateInstall{version, kavren::events::InstallHow::Restart});

  const auto own = env_.own_pid();
  std::set<int> stopped;
  for (const auto& process : env_.agent_processes()) {
    // The controller must not kill itself, and a process listed twice is signalled once.
    if ((own && process.pid == *own) || stopped.contains(process.pid)) continue;
    // Matches a whole argument, so a longer one that merely contains the text does not count.
    if (std::find(process.args.begin(), process.args.end(), AGENT_ARG) == process.args.end()) continue;
    stopped.insert(process.pid);
    // A failed kill is logged and does not stop the install.
    if (!env_.kill(process.pid)) LOG_WARN(SETUP_LOG, "failed to stop process with arg {}", AGENT_ARG);
  }

  auto installed = ready.feed->install(ready.update, std::move(ready.bundle));
  if (installed) {
    LOG_INFO(LOG, "update {} installed; restarting", version);
    // restart() returns only when it fails, so from here on installed holds an error on both
    // paths, and the lines below may read it.
    installed = std::unexpected(env_.restart());
  }
  // The agents were stopped above, so the program that keeps running launches one again.
  if (auto agent = env_.ensure_sync_agent_running(); !agent) {
    LOG_WARN(LOG, "sync agent after update: {}", agent.error().display());
  }
  track_failure(kavren::events::FailedPhase::Install, version, installed.error().display());
  set_stage(Idle{});
  return support::Error(fmt::format("install update {}: {}", version, installed.error().display()));
}

void AppUpdater::track_failure(kavren::events::FailedPhase phase, std::optional<std::string> version,
                               std::string error) {
  track(kavren::events::UpdateFail{phase, std::move(version), std::move(error)});
}

void AppUpdater::track(kavren::events::Event event) {
  // The function is optional, and calling an empty std::function would throw.
  if (env_.track) env_.track(std::move(event));
}

std::function<void(kavren::events::Event)> track_into(const commands::AppHandle& app) {
  // Holds the application by reference: the caller keeps it alive as long as the returned
  // function. The store is looked up for each event, so one registered later is picked up.
  return [&app](kavren::events::Event event) {
    if (auto store = app.store()) kavren::track::track(*store, event);
  };
}

namespace {

// The program an install replaces: the loop's, else the running one.
support::Result<std::filesystem::path> executable_of(const UpdateLoop& loop) {
  return loop.executable ? support::Result<std::filesystem::path>(*loop.executable) : self_update::current_executable();
}

}  // namespace

Environment process_environment(const UpdateLoop& loop) {
  // Resolved once and copied into the closures. A failure to find the program is kept as well:
  // preparing, launching and restarting return it, and the agent list is then empty.
  support::Result<std::filesystem::path> exe = executable_of(loop);
  Environment env;
  env.prepare = [feed = loop.feed, exe](std::chrono::seconds timeout) -> support::Result<std::unique_ptr<Feed>> {
    if (!exe) return std::unexpected(exe.error());
    auto updater = TRY(self_update::Updater::prepare(feed, timeout));
    return self_updater_feed(std::move(updater), *exe);
  };
  if (loop.app) {
    env.events = &loop.app->events();
    // The handle lives as long as the controller that records through it.
    env.track = [app = loop.app, into = track_into(*loop.app)](kavren::events::Event event) { into(std::move(event)); };
  }
  // A check and its download wait on the network: the blocking pool's work.
  env.spawn = [runtime = std::weak_ptr(loop.runtime)](std::function<void()> task) {
    if (auto live = runtime.lock()) live->spawn_blocking_detached(std::move(task));
  };
  env.own_pid = [] { return std::optional<int>(::getpid()); };
  env.agent_processes = [exe] {
    std::vector<Process> agents;
    if (!exe) return agents;
    for (auto& process : autostart::process_table()) {
      if (autostart::is_agent(process, ::getpid(), ::getuid(), *exe)) agents.push_back({process.pid, std::move(process.args)});
    }
    return agents;
  };
  env.kill = kill_and_wait;
  env.ensure_sync_agent_running = [exe]() -> support::Result<void> {
    if (!exe) return std::unexpected(exe.error());
    return autostart::ensure_sync_agent_running(*exe);
  };
  env.restart = [exe, args = loop.args] {
    if (!exe) return exe.error();
    return self_update::restart(*exe, args);
  };
  return env;
}

std::shared_ptr<AppUpdater> start_update_loop(shell::StateRegistry& state, UpdateLoop loop) {
  auto updater = std::make_shared<AppUpdater>(process_environment(loop));
  // Registration decides who wins: when one is already there, the new controller is discarded
  // before it has started anything.
  if (!state.manage<AppUpdater>(updater)) return state.try_get<AppUpdater>();
  // Downloads of runs that were killed (or ended before their exit) before
  // they installed them.
  if (auto exe = executable_of(loop)) {
    // Done before the loop starts, so this run's own download cannot be among the files removed.
    if (const auto removed = self_update::remove_abandoned_staged(*exe); removed > 0) {
      LOG_INFO(LOG, "removed {} update download(s) that ended runs left beside the program", removed);
    }
  }
  state.manage<commands::Updater>(updater);
  if (!loop.runtime) {
    LOG_WARN(LOG, "update loop: no runtime to run it");
    return updater;
  }
  // The closure shares ownership of the controller, so the loop can go on using it after the
  // caller has let go.
  support::spawn_interval(*loop.runtime, CHECK_PERIOD, loop.runtime->stop_token(), support::real_sleeper(),
                          [updater] { updater->check(); });
  return updater;
}

void on_window_focus(const shell::StateRegistry& state) {
  if (auto updater = state.try_get<AppUpdater>()) updater->on_focus();
}

}  // namespace meklo_lib::modes::gui::updater
