// What sync holds back so that one bad row cannot stall it for good: a row
// the server refused for good, kept here and pushed again once it changes, a
// day later, or after a program update (a refusal during a server fault that
// is mended later must not keep it here for ever); and a feed entry that
// this device could not write, skipped after it failed on a few passes. Each
// is reported once per refusal or skip through the failure reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavren/models/card.hpp"
#include "kavren/models/review.hpp"
#include "kavren/models/review_session.hpp"
#include "kavren/pool.hpp"
#include "sqlite/native/connection.hpp"
#include "support/backoff.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace kavren::sync::holds {

// A feed entry is skipped once it failed on this many passes.
inline constexpr int64_t FEED_FAILURES = 3;
// How long a hold lasts: a held push or a skipped entry is tried again after
// this backoff's wait. Holds outlive the process, so the wait is measured
// against the time each hold was stored rather than slept.
inline const support::Backoff HOLD_BACKOFF = support::Backoff::fixed(std::chrono::hours(24));

// The kinds' texts: "card", "review", "session" (refused pushes);
// "cards/modifications", "reviews/sessions/modifications" (feed entries).
inline constexpr std::string_view CARD = "card";
inline constexpr std::string_view REVIEW = "review";
inline constexpr std::string_view SESSION = "session";
inline constexpr std::string_view CARD_FEED = "cards/modifications";
inline constexpr std::string_view SESSION_FEED = "reviews/sessions/modifications";

// The version of a card a hold is kept at: a change of either time lets it go.
std::string card_version(const std::string& updated_at, const std::optional<std::string>& deleted_at);

// The server refused the row for good: held at `version` until it changes
// or release_due lets it go; reported once more.
support::Result<void> refuse(const KavrenPool& pool, std::string_view kind, const std::string& id,
                             const std::string& version, const std::string& error);
// Lets go of the held pushes refused one HOLD_BACKOFF wait or longer before `now`, or
// by a program other than `program`: they are pushed again.
support::Result<void> release_due(const KavrenPool& pool, support::Instant now, std::string_view program);

// Whether a failed write of a feed entry says nothing of the entry: this
// device's store was busy, full, out of memory, unreadable or damaged. The
// walk stops at such an entry, to read it again on the next pass; only an
// entry that cannot be applied here at all (a record its own checks refuse)
// counts towards a skip.
bool passing_failure(const support::Error& error);

// A feed entry at `version` could not be written: one more failure (a new
// version starts again at one). True when it is now held, to be skipped; a
// skipped entry is read again one HOLD_BACKOFF wait later and after a program update.
support::Result<bool> fail_entry(sqlite::native::Connection& conn, std::string_view kind, const std::string& id,
                                 const std::string& version, const std::string& error);
// The ids of `kind` with a failure on record, so that a later success can
// clear them without a write per entry.
support::Result<std::set<std::string>> failing(sqlite::native::Connection& conn, std::string_view kind);
support::Result<void> clear(sqlite::native::Connection& conn, std::string_view kind, const std::string& id);
// The earliest version of the skipped entries of `kind` that are due to be
// read again (skipped one HOLD_BACKOFF wait or longer before `now`, or by a program
// other than `program`): the pull walks its feed again from there.
support::Result<std::optional<support::Instant>> due_entries(sqlite::native::Connection& conn, std::string_view kind,
                                                             support::Instant now, std::string_view program);
// A walk that read the feed from there to its end met every due entry it
// still holds: those it did not meet wait HOLD_BACKOFF again.
support::Result<void> renew_due_entries(sqlite::native::Connection& conn, std::string_view kind,
                                        support::Instant now, std::string_view program);

// The rows of each kind to push for the account whose token this is: those
// the server has not confirmed, less those held at their current version.
// None once the account is gone. Cards only among `ids` when given (a
// batch read again before it is sent).
support::Result<std::vector<models::card::Card>> cards_to_push(
    const KavrenPool& pool, std::string_view token, std::span<const models::card::Card> among = {});
support::Result<std::vector<models::review::Review>> reviews_to_push(const KavrenPool& pool, std::string_view token);
// Oldest start first, so that an older session's end reaches the server first.
support::Result<std::vector<models::review_session::ReviewSession>> sessions_to_push(const KavrenPool& pool,
                                                                                     std::string_view token);
// How many rows of the user, of the three kinds, wait to be pushed.
support::Result<int64_t> count_to_push(sqlite::native::Connection& conn, const std::string& user_id);

// A held row not yet reported.
struct Held {
  std::string kind;
  std::string id;
  std::string error;
  bool operator==(const Held&) const = default;
};
// Every held row not yet reported, now marked reported.
support::Result<std::vector<Held>> take_unreported(const KavrenPool& pool);

// Whether the server's answer refuses the request for good: a 4xx status
// other than 401 (the token), 408 and 429 (try again later).
bool refused_for_good(const support::Error& error);

}  // namespace kavren::sync::holds
