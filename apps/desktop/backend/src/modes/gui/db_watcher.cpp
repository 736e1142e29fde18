/*
 * Polls a stored stamp on a thread of its own and tells the page when it changes. The loop knows
 * only a read function, an event sink and a sleeper, and the spawning function supplies the real
 * ones. It compares each good read with the previous one, so several changes within one period
 * give a single event.
 */
#include "meklo_lib/modes/gui/db_watcher.hpp"

#include <thread>

#include "kavren/settings.hpp"
#include "kavren/health.hpp"
#include "support/log.hpp"

namespace meklo_lib::modes::gui {
namespace {

constexpr std::string_view DB_WATCHER_TARGET = "meklo_lib::modes::gui::setup";

std::string debug_form(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : "None";
}

}  // namespace

void watch_db(const StampRead& read, shell::EventSink& events, support::Sleeper& sleeper, std::stop_token stop) {
  // Unread until the first successful read, which only sets the baseline.
  std::optional<std::optional<std::string>> baseline;
  do {
    auto value = read();
    // A failed read leaves the baseline alone, so a change made meanwhile is still noticed at the
    // next good read.
    if (!value) {
      LOG_WARN(DB_WATCHER_TARGET, "db watcher: {}", value.error().display());
    } else if (!baseline) {
      // The outer optional says whether a read has succeeded, the inner one whether a stamp
      // exists. A first read of None is therefore a baseline, and a later stamp counts as a
      // change.
      baseline = *value;
    } else if (*value != *baseline) {
      LOG_DEBUG(DB_WATCHER_TARGET, "db_changed (agent synced at {})", debug_form(*value));
      (void)events.emit("db_changed", nullptr);
      // Moves on even if the emit failed, so each change is announced at most once.
      baseline = *value;
    }
  } while (sleeper.sleep_for(DB_WATCH_PERIOD, stop));
}

support::Result<void> spawn_db_watcher(std::shared_ptr<shell::EventSink> events, kavren::OpenedStore store) {
  try {
    std::thread([events = std::move(events), store = std::move(store)] {
      // The agent's finding reaches this window here too; a damaged user
      // database is not read again.
      std::optional<std::string> last;
      watch_db(
          [&]() -> support::Result<std::optional<std::string>> {
            (void)kavren::health::follow_user_database(store, store.health());
            // Repeating the last value looks like no change to the loop, so no event is sent.
            if (kavren::health::take_recorded_damage(store, store.health())) return last;
            last = TRY(kavren::settings::get(store, "agent_synced_at"));
            return last;
          },
          *events, support::real_sleeper(), {});
    }).detach();
  } catch (const std::system_error&) {
    return support::Error("failed to spawn thread");
  }
  return support::ok();
}

}  // namespace meklo_lib::modes::gui
