/*
 * Runs cards syncs in the background of the window and reports them to the page. A focus event
 * leads to a detached read of the review session, and when that says a sync is due, a second
 * detached task puts a pass into the process-wide queue. The pass sends its progress records back
 * through the app handle, where they become page events.
 */
#include "meklo_lib/modes/gui/cards_sync.hpp"

#include <type_traits>
#include <variant>

#include "kavren/sync/pass.hpp"
#include "support/log.hpp"
#include "zintral/host_breaker.hpp"

namespace meklo_lib::modes::gui {
namespace {

constexpr std::string_view CARDS_SYNC_TARGET = "meklo_lib::modes::gui";
constexpr std::string_view EVENTS_TARGET = "meklo_lib::modes::gui::sync_events";
constexpr std::string_view EMPTY_PAYLOAD = "{}";

// The focus catch-up and the reading of the open session can ask within
// moments of each other: their passes run one after the other, once.
kavren::sync::PassQueue& passes() {
  // One queue for the whole process, made on first use; a queue per call could not keep passes
  // from running side by side.
  static kavren::sync::PassQueue queue;
  return queue;
}

}  // namespace

void spawn_cards_sync(const commands::Services& services, kavren::OpenedStore store) {
  auto runtime = services.runtime;
  auto app = services.app;
  // Without a runtime or app nothing is started, and the page gets neither the started nor the
  // completed event.
  if (!runtime || !app) return;
  // Only the pointer is captured, so the clock must outlive the detached pass.
  const support::Clock* clock = services.clock;
  runtime->spawn_blocking_detached([runtime, app, clock, crash_report = services.crash_report, store = std::move(store)] {
    passes().run([runtime, app, clock, crash_report, store] {
      const kavren::sync::Reporter reporter{*runtime, crash_report};
      // Made anew for each pass, so what it learned about a host does not carry over to the next
      // one.
      zintral::HostBreaker breaker(*clock);
      kavren::sync::sync_flashcards(
          store, store.health(),
          [&app](kavren::sync::SyncProgress progress) { emit_cards_progress(*app, std::move(progress)); }, reporter,
          *clock, breaker);
    });
  });
}

void emit_cards_progress(const commands::AppHandle& app, kavren::sync::SyncProgress progress) {
  std::visit(
      [&](const auto& record) {
        using R = std::decay_t<decltype(record)>;
        // decay_t strips the const reference from the visited record's type; without that no
        // comparison here would match.
        if constexpr (std::is_same_v<R, kavren::sync::CardsStarted>) {
          app.events().emit("cards_sync_started", std::string(EMPTY_PAYLOAD));
        } else if constexpr (std::is_same_v<R, kavren::sync::CardsCompleted>) {
          app.events().emit("cards_sync_completed", std::string(EMPTY_PAYLOAD));
        } else if constexpr (!std::is_same_v<R, kavren::sync::CardsPulled>) {
          // CardsPulled is excluded by the condition above and passes without event or warning;
          // any record type added later would land here.
          LOG_WARN(EVENTS_TARGET, "dictionary progress on the cards sync channel: {}",
                   kavren::sync::debug_text(progress));
        }
      },
      progress);
}

void catch_up_on_focus(const commands::Services& services) {
  if (!services.app || !services.runtime) return;
  auto store = services.app->store();
  if (!store) return;
  // The server read waits on the network: blocking work, off the workers.
  services.runtime->spawn_blocking_detached([services, store = std::move(*store)] {
    const support::Date today = support::local_date(services.clock->now());
    auto door = read_review_door(services, store, today);
    // A failed read is logged and ends this attempt only; the next focus starts a new one.
    if (!door) {
      LOG_WARN(CARDS_SYNC_TARGET, "catch up on focus: {}", door.error().full());
      return;
    }
    if (door->sync_due) spawn_cards_sync(services, store);
  });
}

support::Result<kavren::srs::session::OpenSession> read_review_door(const commands::Services& services,
                                                                    const kavren::KavrenPool& store,
                                                                    support::Date reader_date) {
  // The sync_due function is handed over for open_session to use, and the caller reads the outcome
  // from the result's field of that name.
  return kavren::srs::session::open_session(store, kavren::sync::sync_due, reader_date, *services.clock);
}

}  // namespace meklo_lib::modes::gui
