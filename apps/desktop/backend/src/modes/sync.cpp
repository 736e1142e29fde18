#include "meklo_lib/modes/sync.hpp"

#include <cstdlib>

#include "kavren/db.hpp"
#include "meklo_lib/config.hpp"
#include "meklo_lib/logger.hpp"
#include "meklo_lib/modes/store.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace meklo_lib::modes::sync {
namespace {

constexpr std::string_view TARGET = "meklo_lib::modes::sync";

// The sync modes hold one connection: they run one pass at a time.
constexpr uint32_t SYNC_POOL_SIZE = 1;

support::Result<kavren::KavrenPool> open_store() {
  return modes::open_store(config::app_data_dir(), SYNC_POOL_SIZE, TARGET);
}

}  // namespace

void run_sync_agent() {
  (void)logger::init("sync-agent");
  auto runtime = support::Runtime::create({});
  if (!runtime) {
    LOG_ERROR(TARGET, "sync agent runtime: {}", runtime.error());
    std::exit(1);
  }
  auto store = open_store();
  if (!store) {
    LOG_ERROR(TARGET, "sync agent failed: {}", store.error());
    std::exit(1);
  }
  LOG_INFO(TARGET, "sync agent: no sync pass to run yet");
}

void run_sync_once() {
  (void)logger::init("sync-once");
  auto runtime = support::Runtime::create({});
  if (!runtime) {
    LOG_ERROR(TARGET, "sync once runtime: {}", runtime.error());
    std::exit(1);
  }
  auto store = open_store();
  if (!store) {
    LOG_ERROR(TARGET, "sync once failed: {}", store.error());
    std::exit(1);
  }
  // No pass ran, so none is reported complete.
  LOG_INFO(TARGET, "sync once: no sync pass to run yet");
}

}  // namespace meklo_lib::modes::sync
