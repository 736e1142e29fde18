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

}  // namespace meklo_lib::modes::gui
