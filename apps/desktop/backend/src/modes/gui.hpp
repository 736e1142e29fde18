// The graphical application.
#pragma once

#include "support/error.hpp"

namespace meklo_lib::modes::gui {

// Builds the shell and runs its event loop, which ends the process. Returns
// only when the shell could not be built, with its error.
support::Result<void> run();

}  // namespace meklo_lib::modes::gui
