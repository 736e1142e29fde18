#include "meklo_lib/modes/sync.hpp"

#include "meklo_lib/logger.hpp"
#include "support/log.hpp"

namespace meklo_lib::modes::sync {
namespace {
constexpr std::string_view TARGET = "meklo_lib::modes::sync";
}

void run_sync_agent() {
  (void)logger::init("sync-agent");
  LOG_INFO(TARGET, "sync agent: no sync pass to run yet");
}

void run_sync_once() {
  (void)logger::init("sync-once");
  LOG_INFO(TARGET, "sync once: no sync pass to run yet");
  LOG_INFO(TARGET, "sync once complete");
}

}  // namespace meklo_lib::modes::sync
