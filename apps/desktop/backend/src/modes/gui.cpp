#include "meklo_lib/modes/gui.hpp"

#include "kavren/db.hpp"
#include "meklo_lib/config.hpp"
#include "meklo_lib/logger.hpp"
#include "meklo_lib/modes/store.hpp"
#include "support/log.hpp"

namespace meklo_lib::modes::gui {
namespace {

constexpr std::string_view TARGET = "meklo_lib::modes::gui";

// Commands run concurrently in the window; four connections serve them.
constexpr uint32_t GUI_POOL_SIZE = 4;

// The set-up hook's first steps: log (which makes the data directory when
// it can), then the data directory and the store.
support::Result<kavren::KavrenPool> set_up() {
  auto data_dir = config::app_data_dir();
  (void)logger::init("gui");
  return open_store(data_dir, GUI_POOL_SIZE, TARGET);
}

}  // namespace

support::Result<void> run() {
  auto store = TRY(set_up());
  LOG_INFO(TARGET, "graphical shell: no window to run yet");
  return support::ok();
}

}  // namespace meklo_lib::modes::gui
