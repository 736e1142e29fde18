// The command table: each command's name, how it runs and its body.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "meklo_lib/commands/dispatcher.hpp"

namespace meklo_lib::commands {

// What a body receives: the services, the argument text and the window.
struct Call {
  const Services& services;
  std::string_view name;
  std::string_view args;
  const std::shared_ptr<CallingWindow>& window;
};

// Task: on a runtime worker. Blocking: the body waits on the network (or on
// an install), so it runs on the runtime's commands' lane, never holding the
// worker a local command needs nor waiting behind background work. Direct:
// answered on the delivering thread.
enum class Run { Task, Blocking, Direct };

struct Command {
  std::string_view name;
  Run run;
  Answer (*body)(const Call&);
};

std::span<const Command> command_table();
// The entry with exactly this name, or null.
const Command* find_command(std::string_view name);

}  // namespace meklo_lib::commands
