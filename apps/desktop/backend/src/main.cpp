/*
 * Runs the process from start to exit code. Crash reporting is set up before the mode is chosen,
 * so its guard spans whichever mode runs. The sync modes return here and exit with 0, while the
 * window ends the process itself and comes back only with an error.
 */
#include "meklo_lib/main.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include "meklo_lib/config.hpp"
#include "meklo_lib/crash_report.hpp"
#include "meklo_lib/mode.hpp"
#include "meklo_lib/modes/gui.hpp"
#include "meklo_lib/modes/sync.hpp"
#include "meklo_lib/self_update/updater.hpp"
#include "support/log.hpp"

namespace meklo {

int main(int argc, char** argv) {
  meklo_lib::self_update::adopt_start_report();
  const std::string release = meklo_lib::config::release();
  auto crash_guard = meklo_lib::crash_report::init(meklo_lib::crash_report::default_options(release));

  std::vector<std::string> args(argv, argv + argc);
  switch (meklo_lib::select_mode(args)) {
    case meklo_lib::Mode::SyncAgent: meklo_lib::modes::sync::run_sync_agent(); break;
    case meklo_lib::Mode::SyncOnce: meklo_lib::modes::sync::run_sync_once(); break;
    case meklo_lib::Mode::Gui:
      if (auto shell = meklo_lib::modes::gui::run(args); !shell) {
        LOG_ERROR("meklo", "terminating {:#?}", shell.error());
        // std::_Exit runs no destructors, so the guard has to be released by hand.
        crash_guard = {};  // flushes pending reports before the immediate exit
        std::_Exit(1);
      }
      break;
  }
  return 0;
}

}  // namespace meklo

int main(int argc, char** argv) { return meklo::main(argc, argv); }
