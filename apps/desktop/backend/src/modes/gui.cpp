#include "meklo_lib/modes/gui.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "kavren/account.hpp"
#include "kavren/db.hpp"
#include "meklo_lib/config.hpp"
#include "meklo_lib/modes/gui/setup.hpp"
#include "meklo_lib/shell/context.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace meklo_lib::modes::gui {
namespace {

constexpr std::string_view TARGET = "meklo_lib::modes::gui";

}  // namespace

shell::Dispatcher command_dispatcher(std::shared_ptr<shell::StateRegistry> state) {
  return [state = std::move(state)](const std::string& cmd,
                                    const nlohmann::json&) -> std::optional<shell::CommandOutcome> {
    if (cmd != "get_account") return std::nullopt;
    auto store = state->try_get<kavren::KavrenPool>();
    if (!store) return std::unexpected(std::string("state not managed for field `state` on command `get_account`"));
    auto account = kavren::account::get_account(*store);
    if (!account) {
      LOG_ERROR(TARGET, "error:get_account {}", account.error().full());
      return std::unexpected(account.error().display());
    }
    if (!*account) return nlohmann::json();
    return support::json::to_value(kavren::models::account::KavrenAccount::from(**account));
  };
}

support::Result<void> run(const std::vector<std::string>& args) {
  bool no_thread = false;
  auto context = shell::build_context_on_own_thread(no_thread);
  if (!context) {
    if (no_thread) return std::move(context).error();
    std::fprintf(stderr, "the generated context failed during creation: %s\n", context.error().display().c_str());
    std::_Exit(101);
  }
  // The web view keeps its storage in the data directory and would make it
  // with the umask's mode; it is made private before the window exists.
  (void)kavren::db::create_data_dir(config::app_data_dir());
  auto runtime = TRY(support::Runtime::create());
  auto state = std::make_shared<shell::StateRegistry>();
  const SetupSteps steps = default_setup_steps();

  shell::ApplicationOptions options{
      .context = std::move(*context),
      .state = state,
      .dispatch = command_dispatcher(state),
      .runtime = runtime,
      .setup = [steps](shell::Application& app) { return run_setup(app, steps); },
      // The update check and the focus catch-up start from here once they exist.
      .on_focus = [](shell::Application&) {},
      .on_second_instance =
          [](shell::Application& app, const std::vector<std::string>& handed) {
            const auto& schemes = app.context().config.schemes;
            std::string line = shell::second_instance_line(handed, schemes.empty() ? "meklo" : schemes.front());
            std::fprintf(stdout, "%s\n", line.c_str());
            std::fflush(stdout);
          },
  };
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int status = shell::Application::run(std::move(options), static_cast<int>(args.size()), argv.data());
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks, the watcher and the store end with the process, unwaited.
  std::_Exit(status);
}

}  // namespace meklo_lib::modes::gui
