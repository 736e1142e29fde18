#include "meklo_lib/commands/table.hpp"

namespace meklo_lib::commands {

// The commands come with their bodies.
std::span<const Command> command_table() { return {}; }

const Command* find_command(std::string_view name) {
  for (const Command& c : command_table()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace meklo_lib::commands
