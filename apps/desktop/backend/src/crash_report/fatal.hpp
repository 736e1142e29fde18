// Reports of the process's own death: fatal signals and std::terminate.
//
// A fatal signal first writes a small report (raw addresses only) with
// async-signal-safe calls, then tries to replace it with a symbolised one
// under a watchdog alarm, and finally re-raises the signal with its default
// action so the process still dies by it. The reports wait in the spool
// until a later start sends them.
#pragma once

#include <time.h>

#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "meklo_lib/crash_report/event.hpp"

namespace meklo_lib::crash_report {

struct FatalSetup {
  EventBase base;
  std::filesystem::path spool_dir;
  // The breadcrumbs if they can be had without waiting; called while dying.
  std::function<nlohmann::json()> breadcrumbs;
  // Tries to send a spool file now, for a bounded time; called on terminate.
  std::function<void(const std::filesystem::path&)> send_now;
  // How long symbolising may take before the minimal report stands.
  unsigned watchdog_seconds = 5;
};

// Creates the spool directory (owner only) and installs the handlers on the
// calling thread's alternate stack; false when the spool cannot be made.
bool install_fatal_handlers(FatalSetup setup);
void remove_fatal_handlers();

// The event written while dying, into `buffer` and with async-signal-safe
// work only: `head` is the event's opening fields without the closing brace,
// `frames` the raw addresses, innermost first.
std::string_view render_minimal_event(std::span<char> buffer, std::string_view head, int sig,
                                      std::span<void* const> frames, timespec now);

// Creates every missing directory of `dir` with mode 0700.
bool make_private_dirs(const std::filesystem::path& dir);

}  // namespace meklo_lib::crash_report
