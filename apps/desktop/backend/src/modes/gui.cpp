#include "meklo_lib/modes/gui.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kavren/db.hpp"
#include "meklo_lib/commands/dispatcher.hpp"
#include "meklo_lib/crash_report.hpp"
#include "meklo_lib/config.hpp"
#include "meklo_lib/modes/gui/cards_sync.hpp"
#include "meklo_lib/modes/gui/page_preferences.hpp"
#include "meklo_lib/modes/gui/setup.hpp"
#include "meklo_lib/modes/gui/setup_dialog.hpp"
#include "meklo_lib/modes/gui/shell_app.hpp"
#include "meklo_lib/modes/gui/updater.hpp"
#include "meklo_lib/modes/sync.hpp"
#include "meklo_lib/self_update/updater.hpp"
#include "meklo_lib/shell/context.hpp"
#include "support/backoff.hpp"

namespace meklo_lib::modes::gui {

namespace {

constexpr const char* LAUNCH_ATTEMPT = "MEKLO_LAUNCH_ATTEMPT";
// How long a launch waits for an ending instance to go: 100 tries, 50 ms apart.
constexpr std::size_t LAUNCH_ATTEMPTS = 100;

// This launch met an instance whose window had closed: it starts again
// until that instance has gone and this one can be the window.
void launch_again(int attempt, std::vector<char*>& argv) {
  const auto wait =
      support::Backoff::fixed(std::chrono::milliseconds(50), LAUNCH_ATTEMPTS).delay(static_cast<std::size_t>(attempt));
  if (!wait) {
    std::fprintf(stderr, "another instance of the program is still ending; try again\n");
    std::_Exit(1);
  }
  ::setenv(LAUNCH_ATTEMPT, std::to_string(attempt + 1).c_str(), 1);
  support::real_sleeper().sleep_for(*wait, {});
  ::execv("/proc/self/exe", argv.data());
  std::_Exit(1);
}

// The tries this launch has made; what it passes on to its own children
// holds none.
int take_launch_attempt() {
  const char* text = std::getenv(LAUNCH_ATTEMPT);
  const int attempt = text ? std::atoi(text) : 0;
  ::unsetenv(LAUNCH_ATTEMPT);
  return attempt;
}

}  // namespace

support::Result<void> run(const std::vector<std::string>& args) {
  const int attempt = take_launch_attempt();
  bool no_thread = false;
  auto context = shell::build_context_on_own_thread(no_thread);
  if (!context) {
    if (no_thread) return std::move(context).error();
    std::fprintf(stderr, "the generated context failed during creation: %s\n", context.error().display().c_str());
    std::_Exit(101);
  }
  // The web view keeps its storage in the data directory and would make it
  // with the umask's mode; it is made private before the window exists. Its
  // files are written by the engine's own processes, which take this
  // process's mask: everything the window writes is the user's alone.
  ::umask(077);
  (void)kavren::db::create_data_dir(config::app_data_dir());
  auto runtime = TRY(support::Runtime::create());
  auto state = std::make_shared<shell::StateRegistry>();
  state->manage(std::make_shared<commands::PendingLoginState>());
  auto app = std::make_shared<ShellApp>(state);
  auto dispatcher = std::make_shared<const commands::CommandDispatcher>(commands::Services{
      .app = app,
      .runtime = runtime,
      .web_base = commands::web_base(config::process_env()),
      .data_dir = config::app_data_dir(),
      .crash_report = modes::sync::reporter(*runtime).crash_report,
  });
  const commands::Services& services = dispatcher->services();
  const SetupSteps steps = default_setup_steps(app, services, args);

  shell::ApplicationOptions options{
      .context = std::move(*context),
      .state = state,
      .dispatch = command_dispatcher(dispatcher),
      .runtime = runtime,
      .setup =
          [steps, app](shell::Application& application) {
            app->attach(application);
            auto ready = run_setup(application, steps);
            // The shell shows and logs the failure; the crash report gets its
            // whole chain, sent before the process ends without its guard.
            if (!ready) {
              crash_report::capture_error(
                  support::Error(ready.error()).context("Failed to setup app: error encountered during setup hook"));
              crash_report::flush();
            }
            return ready;
          },
      .setup_dialog =
          [](const support::Error& failure) {
            const auto data_dir = config::app_data_dir();
            return setup_failure_dialog(failure, data_dir, page_language(data_dir));
          },
      // Both only start background work.
      .on_focus =
          [services](shell::Application& application) {
            updater::on_window_focus(application.state());
            catch_up_on_focus(services);
          },
      .on_second_instance =
          [](shell::Application& app, const std::vector<std::string>& handed) {
            const auto& schemes = app.context().config.schemes;
            std::string line = shell::second_instance_line(handed, schemes.empty() ? "meklo" : schemes.front());
            std::fprintf(stdout, "%s\n", line.c_str());
            std::fflush(stdout);
          },
      // Background tasks and the store's watcher outlive the application.
      .on_exit = [app](shell::Application&) { app->detach(); },
  };
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int status = shell::Application::run(std::move(options), static_cast<int>(args.size()), argv.data());
  std::fflush(stdout);
  std::fflush(stderr);
  if (status == shell::Application::LAUNCH_AGAIN) launch_again(attempt, argv);
  end_process(status);
}

void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  self_update::remove_staged_files();
  // Tasks, the watcher and the store end with the process, unwaited.
  std::_Exit(status);
}

}  // namespace meklo_lib::modes::gui
