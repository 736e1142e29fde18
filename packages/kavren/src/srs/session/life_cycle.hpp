// The local life of a review session: start (ending the user's other open
// sessions), changes from the page, ends, the expiry rule, the holder write
// and the reads of the open or reopenable session from the local rows.
//
// Every query that selects sessions applies the owner condition: the user's
// id, or the guest's rows (user_id IS NULL) without an account.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavren/pool.hpp"
#include "kavren/models/review_session.hpp"
#include "kavren/srs/session/view.hpp"
#include "sqlite/native/connection.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"
#include "support/time.hpp"

namespace kavren::srs::session {

// Idle for longer than this after the last activity: expired.
inline constexpr std::chrono::seconds IDLE_LIMIT{21'600};

// The synchronisation engine's push of every dirty session of the user.
using PushDirtySessions = std::function<support::Result<void>(const KavrenPool&)>;

// Where the operations start their detached pushes, and with what. The
// runtime must outlive the pushes (its wait_idle() waits for them). Without a
// push function the dirty rows wait for the next sync pass.
struct Detached {
  support::Runtime& runtime;
  PushDirtySessions push_dirty_sessions;
};

// True when idle past IDLE_LIMIT (strictly), when `now` has reached the end of
// the start's local day in the session's own offset, or when the reader's
// date is later than the start's. Pure.
bool expired(support::Instant last_activity, support::Date started_local_date, int32_t utc_offset_minutes,
             support::Instant now, std::optional<support::Date> reader_local_date);

// The latest of the start, the holder's last confirmation and the last review.
support::Instant last_activity(const ReviewSession& row, const std::optional<support::Instant>& last_review_at);

// The row's view with the counts folded from its reviews.
support::Result<KavrenReviewSession> compose_local(sqlite::native::Connection& conn, const ReviewSession& row,
                                                   support::Instant now,
                                                   std::optional<support::Date> reader_local_date);

// The user's open sessions, the latest start first.
support::Result<std::vector<ReviewSession>> open_rows(sqlite::native::Connection& conn,
                                                      const std::optional<std::string>& user_id);

// Ends the session at `now` for the reason and marks it dirty; no row is no error.
support::Result<void> end_locally(sqlite::native::Connection& conn, std::string_view id,
                                  ReviewSessionEndedBy reason, support::Instant now);

// Writes only the holder, and nothing when it is unchanged: a holder the
// server reported is not a local change to push.
support::Result<ReviewSession> set_holder(sqlite::native::Connection& conn, ReviewSession row,
                                          std::optional<std::string> holder);

// Inserts the new session and ends the user's other open sessions as
// "superseded", all in one transaction; then starts a push of the dirty
// sessions. The id must be a UUID.
support::Result<KavrenReviewSession> start(const KavrenPool& pool, const Detached& detached,
                                           ReviewSessionStart input,
                                           const support::Clock& clock = support::system_clock());

struct AppliedUpdate {
  KavrenReviewSession view;
  ReviewSession row;  // as saved
  bool was_dirty = false;  // the row held unpushed changes before this one
  bool operator==(const AppliedUpdate&) const = default;
};

// Applies the page's change to the user's session, read and saved in one
// transaction so that concurrent changes never lower `active_ms` or undo a
// holder write. "Record not found" for a session that is not the user's.
support::Result<AppliedUpdate> apply_update(const KavrenPool& pool, std::string_view id,
                                            const ReviewSessionPatch& patch,
                                            const support::Clock& clock = support::system_clock());

// The user's latest-started open session (expired or not); else the session
// that may still be reopened.
support::Result<std::optional<KavrenReviewSession>> local_open_session(
    const KavrenPool& pool, std::optional<support::Date> reader_local_date,
    const support::Clock& clock = support::system_clock());

// The user's session ended last by "timer" or "drained", unless it has expired.
// It is still ended; raising `extended_minutes` reopens it.
support::Result<std::optional<KavrenReviewSession>> reopenable_session(
    sqlite::native::Connection& conn, const std::optional<std::string>& user_id, support::Instant now,
    std::optional<support::Date> reader_local_date);

// The canonical text of a session id from the page; an error for one that is
// not a UUID.
support::Result<std::string> session_id_text(std::string_view id);

}  // namespace kavren::srs::session
