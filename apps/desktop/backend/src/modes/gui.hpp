// The graphical application.
#pragma once

#include <string>
#include <vector>

#include "support/error.hpp"

namespace meklo_lib::modes::gui {

// Builds the shell and runs its event loop, which ends the process. Returns
// only when the shell could not be built, with its error. `args` is the
// command line, the executable first; a running instance receives it.
support::Result<void> run(const std::vector<std::string>& args);

// How the window's process ends once its loop is over: output flushed, the
// update it downloaded and did not install removed, and no destructor run
// (background tasks, the watcher and the store end with the process).
[[noreturn]] void end_process(int status);

}  // namespace meklo_lib::modes::gui
