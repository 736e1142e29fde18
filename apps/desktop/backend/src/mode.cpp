/*
 * Searches the whole argument list, program name included, and falls back to the window when
 * neither flag is present.
 */
#include "meklo_lib/mode.hpp"

#include <algorithm>

namespace meklo_lib {

Mode select_mode(const std::vector<std::string>& args) {
  if (std::ranges::find(args, "--sync-agent") != args.end()) return Mode::SyncAgent;
  if (std::ranges::find(args, "--sync-once") != args.end()) return Mode::SyncOnce;
  return Mode::Gui;
}

}  // namespace meklo_lib
