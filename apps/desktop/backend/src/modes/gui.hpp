// The graphical application.
#pragma once

#include <string>
#include <vector>

#include "meklo_lib/shell/bridge.hpp"
#include "meklo_lib/shell/application.hpp"
#include "support/error.hpp"

namespace meklo_lib::modes::gui {

// Builds the shell and runs its event loop, which ends the process. Returns
// only when the shell could not be built, with its error. `args` is the
// command line, the executable first; a running instance receives it.
support::Result<void> run(const std::vector<std::string>& args);

// The program's commands as this build has them.
shell::Dispatcher command_dispatcher(std::shared_ptr<shell::StateRegistry> state);

}  // namespace meklo_lib::modes::gui
