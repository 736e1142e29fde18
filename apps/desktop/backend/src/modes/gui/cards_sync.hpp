// The cards half of sync in the window: a detached pass that tells the page
// when it starts and ends, and the catch-up on window focus that starts one
// when the server has news or local rows are unsent.
#pragma once

#include "kavren/pool.hpp"
#include "kavren/store_health.hpp"
#include "kavren/srs/session/exchange.hpp"
#include "kavren/sync/progress.hpp"
#include "meklo_lib/commands/dispatcher.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace meklo_lib::modes::gui {

// Starts one cards sync as a detached task and returns at once. A call while
// a pass runs has its pass run once after that one (calls meanwhile fold
// into it), never beside it.
void spawn_cards_sync(const commands::Services& services, kavren::OpenedStore store);

// The cards sync's progress sink: "cards_sync_started" and
// "cards_sync_completed" with {}; dictionary records only warn.
void emit_cards_progress(const commands::AppHandle& app, kavren::sync::SyncProgress progress);

// Called each time the window gains focus: reads the open review session in
// a detached task and starts a cards sync when one is due. Never waits.
void catch_up_on_focus(const commands::Services& services);

// The user's open review session settled with the server's, and whether a
// cards sync is due (never for a guest or when the server cannot be asked).
support::Result<kavren::srs::session::OpenSession> read_review_door(const commands::Services& services,
                                                                    const kavren::KavrenPool& store,
                                                                    support::Date reader_date);

}  // namespace meklo_lib::modes::gui
