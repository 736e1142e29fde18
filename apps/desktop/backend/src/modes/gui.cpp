#include "meklo_lib/modes/gui.hpp"

#include <filesystem>

#include "meklo_lib/config.hpp"
#include "meklo_lib/logger.hpp"
#include "support/log.hpp"

namespace meklo_lib::modes::gui {
namespace {
constexpr std::string_view TARGET = "meklo_lib::modes::gui";
}

support::Result<void> run() {
  auto data_dir = config::app_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return support::Error(fmt::format("cannot create data dir {}: {}", data_dir.string(), ec.message()));
  (void)logger::init("gui");
  LOG_INFO(TARGET, "graphical shell: no window to run yet");
  return support::ok();
}

}  // namespace meklo_lib::modes::gui
