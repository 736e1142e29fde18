// Merging the server's copies of sessions into the local rows: one copy at a
// time, the settling of which session is the user's open one, and the
// holders the server reports after a batch of reviews.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kavren/pool.hpp"
#include "kavren/models/account.hpp"
#include "kavren/models/review_session.hpp"
#include "kavren/srs/session/view.hpp"
#include "sqlite/native/connection.hpp"
#include "support/error.hpp"
#include "support/time.hpp"
#include "zintral/api/types/review_sessions.hpp"
#include "zintral/api/types/reviews.hpp"

namespace kavren::srs::session {

// The row to write for the copy, or none when the local row is later and
// not yet pushed (it stays as it is; a later clean row takes the copy). A copy
// with no local row becomes a row of `user_id`; a later copy replaces the
// row, keeping the row's owner when it has one; an equal copy takes the
// holder and the later holder time from the copy. Either way the row keeps
// what only grows: the larger active time, the later extension's state and,
// within one extension, the first end; a row that held unpushed changes and
// knows more of these than the copy stays unpushed. Pure.
std::optional<ReviewSession> merged(const std::optional<ReviewSession>& local,
                                    const zintral::api::types::ReviewSession& copy,
                                    const std::optional<std::string>& user_id);

// Merges the copy into the local row of its id, whoever owns it, in one
// transaction; returns the row after the merge. When the copy answers a push
// of `pushed` (the row as it was read for the push) and the server stood at or
// after it, the row is settled: pushed, whatever the server took of it, unless
// it changed after `pushed` was read.
support::Result<ReviewSession> absorb_remote(const KavrenPool& pool, const zintral::api::types::ReviewSession& copy,
                                             const std::optional<std::string>& user_id,
                                             const ReviewSession* pushed = nullptr);
// The same for a sync pass: a new row is `owner`'s (the account the pass
// started with), and nothing is written (AccountGone) once that account is no
// longer the stored one. On the caller's connection, one commit each.
support::Result<ReviewSession> absorb_remote(sqlite::native::Connection& conn,
                                             const zintral::api::types::ReviewSession& copy,
                                             const models::account::Account& owner);

// Absorbs the server's open session (when given), keeps one open session of
// the user and ends the others as "superseded": a local session with unpushed
// changes that started after the server's wins over it. Returns the winner's
// view, none without a winner.
support::Result<std::optional<KavrenReviewSession>> reconcile_open(
    const KavrenPool& pool, const std::optional<std::string>& user_id,
    const std::optional<zintral::api::types::ReviewSession>& server_session, support::Instant now,
    std::optional<support::Date> reader_local_date);

// The view of a session the server won: the server's counts plus this
// device's reviews of it that were not pushed yet; expired by the server's
// verdict or a later reader's date.
support::Result<KavrenReviewSession> compose_remote(sqlite::native::Connection& conn, const ReviewSession& row,
                                                    const zintral::api::types::ReviewSession& copy,
                                                    std::optional<support::Date> reader_local_date);

// Writes each reported holder into its local row (rows not stored here are
// skipped); never marks a row dirty. The first failure ends it.
support::Result<void> apply_holder_refs(const KavrenPool& pool,
                                        const std::vector<zintral::api::types::ReviewSessionRef>& refs);

}  // namespace kavren::srs::session
