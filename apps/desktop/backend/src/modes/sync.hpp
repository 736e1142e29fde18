// The two modes without a window: the background sync agent and the one-shot sync.
#pragma once

namespace meklo_lib::modes::sync {

// Runs the agent's hourly loop; does not return in normal operation. Ends the
// process with exit code 1 when its runtime cannot be created.
void run_sync_agent();

// Runs one sync pass and returns; ends the process with exit code 1 when the
// runtime or the pass fails.
void run_sync_once();

}  // namespace meklo_lib::modes::sync
