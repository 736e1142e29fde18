// The graphical mode's set-up hook, run once on the main thread after the
// window exists and before the page loads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kavren/pool.hpp"
#include "meklo_lib/commands/dispatcher.hpp"
#include "meklo_lib/modes/gui/shell_app.hpp"
#include "meklo_lib/shell/application.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"

namespace meklo_lib::modes::gui {

// The steps that belong to parts of the program built elsewhere; each may be
// left empty, and is then skipped.
struct SetupSteps {
  std::function<support::Result<void>()> remove_stale_manifests;
  // Writes the agent's autostart entry; answers the entry's identifier.
  std::function<support::Result<std::string>()> write_autostart_entry;
  std::function<support::Result<void>()> ensure_agent;
  // Registers the dictionary-provisioning controller with the check's result.
  std::function<void(shell::Application&, bool provisioned)> register_dictionary_sync;
  std::function<void(shell::Application&)> start_provisioning;
  std::function<void(shell::Application&)> start_update_loop;
  // Takes a sign-in callback URL; never waits.
  std::function<void(shell::Application&, const std::string& url)> complete_browser_login;
  // Where the store's watcher and opened links send events: one that stops
  // when the application ends (the application itself when unset).
  std::shared_ptr<shell::EventSink> events;
};

// The program's own steps, over the window's application handle, the
// commands' services and the process's command line (what a restart runs).
SetupSteps default_setup_steps(std::shared_ptr<ShellApp> handle, commands::Services services,
                               std::vector<std::string> args);

// Writes "gui_launched_at": now, RFC 3339 with +00:00.
support::Result<void> stamp_gui_launch(const kavren::KavrenPool& store,
                                       const support::Clock& clock = support::system_clock());

support::Result<void> run_setup(shell::Application& app, const SetupSteps& steps);

}  // namespace meklo_lib::modes::gui
