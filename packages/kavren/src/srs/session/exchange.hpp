// The exchanges that carry a session to and from the server while the page
// works with it: the change with its background push, the heartbeat that
// tells the page whether it still holds the session, and the server-aware
// read of the open session. Failures of the server never reach the page:
// they are logged, and the local rows answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kavren/pool.hpp"
#include "kavren/models/account.hpp"
#include "kavren/srs/session/life_cycle.hpp"
#include "kavren/models/review_session.hpp"
#include "kavren/srs/session/view.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/time.hpp"
#include "zintral/api/types/review_sessions.hpp"

namespace kavren::srs::session {

// The synchronisation engine's check whether a cards sync pass is due.
using SyncDue = std::function<support::Result<bool>(const KavrenPool&, const models::account::Account&,
                                                    const zintral::api::types::FeedHeads&)>;

// Applies the change locally, answers its view and pushes it in a detached
// task. The id must be a UUID; nothing is written or sent otherwise.
support::Result<KavrenReviewSession> update(const KavrenPool& pool, const Detached& detached, std::string_view id,
                                            ReviewSessionPatch patch,
                                            const support::Clock& clock = support::system_clock());

// The detached push of one change: a row that already held unpushed changes
// goes out in full with every dirty session; a clean one sends only what the
// patch changed. Failures are logged; the row stays dirty.
void push_update(const KavrenPool& pool, const PushDirtySessions& push_dirty_sessions, ReviewSession saved,
                 ReviewSessionPatch patch, bool was_dirty);

// Reports the holder and active time to the server and merges its copy. A
// guest, or a server that cannot be asked, is offline; only failures of the
// store are errors. The id must be a UUID.
support::Result<HeartbeatOutcome> heartbeat(const KavrenPool& pool, const PushDirtySessions& push_dirty_sessions,
                                            std::string_view id, std::string holder, int64_t active_ms);

struct OpenSession {
  std::optional<KavrenReviewSession> session;
  bool sync_due = false;  // the caller starts a cards sync
  bool operator==(const OpenSession&) const = default;
};

// The user's open session: the server's answer reconciled with the local rows,
// or the local rows alone for a guest or when the server cannot be asked.
// Without a due check no sync is reported due.
support::Result<OpenSession> open_session(const KavrenPool& pool, const SyncDue& sync_due,
                                          std::optional<support::Date> reader_local_date,
                                          const support::Clock& clock = support::system_clock());

}  // namespace kavren::srs::session
