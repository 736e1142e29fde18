// The program's presence on the desktop: the autostart entry that starts the
// background sync agent at login, and starting an agent when none runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "support/error.hpp"

namespace meklo_lib::autostart {

inline constexpr std::string_view AGENT_FLAG = "--sync-agent";
inline constexpr std::string_view AUTOSTART_ID = "com.mirrowell.meklo.sync";

// What the process table says of one process.
struct ProcessInfo {
  pid_t pid = 0;
  uid_t uid = 0;
  // The target of /proc/PID/exe, with a " (deleted)" suffix removed.
  std::optional<std::filesystem::path> exe;
  std::vector<std::string> args;
};

// Every process the table shows, as far as it can be read.
std::vector<ProcessInfo> process_table(const std::filesystem::path& proc = "/proc");

// An agent is a process of this user, running this executable, with the
// exact argument "--sync-agent"; never the caller itself.
bool is_agent(const ProcessInfo& process, pid_t self, uid_t uid, const std::filesystem::path& exe);

// Starts `exe --sync-agent` when no agent runs and the user has not turned
// the agent off, detached (double fork: the caller never keeps a zombie),
// with none of the caller's descriptors; a program that cannot be started
// is an error.
support::Result<void> ensure_sync_agent_running();
// The same for agents of `exe` (the program an update replaced keeps its path).
support::Result<void> ensure_sync_agent_running(const std::filesystem::path& exe);

// The five lines of the entry for `exe`; control characters are refused.
support::Result<std::string> autostart_entry(std::string_view exe);

// The user's copy of the entry says Hidden=true or
// X-GNOME-Autostart-enabled=false: the agent is turned off.
bool agent_turned_off_at(const std::filesystem::path& home);
bool agent_turned_off();

// Writes ~/.config/autostart/com.mirrowell.meklo.sync.desktop, unless the
// entry there turns the agent off: then it is kept as the user left it.
support::Result<void> register_sync_agent_autostart();
// The same under the given home and executable (tests).
support::Result<void> register_sync_agent_autostart_at(const std::filesystem::path& home, std::string_view exe);

}  // namespace meklo_lib::autostart
