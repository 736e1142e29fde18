// Which of the three modes a command line asks for.
#pragma once

#include <string>
#include <vector>

namespace meklo_lib {

enum class Mode { SyncAgent, SyncOnce, Gui };

// Exact, case-sensitive flags; the agent flag wins wherever it stands.
Mode select_mode(const std::vector<std::string>& args);

}  // namespace meklo_lib
