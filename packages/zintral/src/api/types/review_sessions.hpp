// Review sessions: the server's session, its change feed, the open-session
// answer with the feed heads, and the update and heartbeat bodies.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace zintral::api::types {

// Answer and update have separate enums with the same values, so copying ended_by or surface from
// a session into an update takes an explicit conversion.
enum class ReviewSessionEndedBy { Timer, Drained, User, Expired, Superseded };
enum class ReviewSessionSurface { Www, Desktop, Extension };
enum class ReviewSessionUpdateParamsEndedBy { Timer, Drained, User, Expired, Superseded };
enum class ReviewSessionUpdateParamsSurface { Www, Desktop, Extension };
// Pairs by position: Timer is 0 and "timer", Superseded is 4 and "superseded". An added value
// needs its text at the same place, here and in the list for the update type.
constexpr auto json_enum(support::json::tag<ReviewSessionEndedBy>) {
  return support::json::texts<ReviewSessionEndedBy>("timer", "drained", "user", "expired", "superseded");
}
constexpr auto json_enum(support::json::tag<ReviewSessionSurface>) {
  return support::json::texts<ReviewSessionSurface>("www", "desktop", "extension");
}
// Has to stay equal to the list for ReviewSessionEndedBy if an update is to send the reasons that
// a session can show.
constexpr auto json_enum(support::json::tag<ReviewSessionUpdateParamsEndedBy>) {
  return support::json::texts<ReviewSessionUpdateParamsEndedBy>("timer", "drained", "user", "expired",
                                                                 "superseded");
}
constexpr auto json_enum(support::json::tag<ReviewSessionUpdateParamsSurface>) {
  return support::json::texts<ReviewSessionUpdateParamsSurface>("www", "desktop", "extension");
}

// The session as the server describes it. The optional members are the ones that may have no
// value, such as the end of a session that is still going; the counters are plain numbers and
// start at 0.
struct ReviewSession {
  // Optional, so no accuracy differs from an accuracy of 0. As a double it also affects equality:
  // a NaN is not equal to itself, so a session holding one would not equal its own copy.
  std::optional<double> accuracy;
  // Needs 64 bits, since a 32-bit count of milliseconds would overflow after about 24.8 days.
  int64_t active_ms = 0;
  int32_t answered = 0;
  int32_t best_streak = 0;
  std::optional<int32_t> budget_minutes;
  int32_t correct = 0;
  // The end time and its reason are two independent optionals, and the type does not force them to
  // be set together; check the one that is used.
  std::optional<support::Instant> ended_at;
  std::optional<ReviewSessionEndedBy> ended_by;
  bool expired = false;
  int32_t extended_minutes = 0;
  // A separate list from queue_ids. The type does not tie the two together, nor either of them to
  // the counters.
  std::vector<support::Uuid> graded_card_ids;
  // Optional here but required in the heartbeat body: a session may have no holder, while a
  // heartbeat has to name one.
  std::optional<std::string> holder;
  std::optional<support::Instant> holder_seen_at;
  support::Uuid id;
  support::Instant last_activity_at;
  int32_t planned_cards = 0;
  std::vector<support::Uuid> queue_ids;
  // Kept apart from updated_at, which is the time that an update body also carries. Code that
  // compares versions has to pick the same one of the two on both sides.
  support::Instant server_updated_at;
  support::Instant started_at;
  // Stored next to started_at because an instant alone does not settle the local day: 23:30 UTC is
  // already the next date at nine hours ahead.
  support::Date started_local_date;
  int32_t streak = 0;
  // Starts as Www, value 0, until it is set.
  ReviewSessionSurface surface{};
  support::Instant updated_at;
  // Whole minutes, so zones that are not on the full hour fit: an offset of five and a half hours
  // has the size 330.
  int32_t utc_offset_minutes = 0;
  bool operator==(const ReviewSession&) const = default;
};

// Has cursors and a limit but no count of what remains, unlike the metadata of the dictionary
// feed, so the end of the feed cannot be told from a count here.
struct ReviewSessionsPageMetadata {
  std::optional<std::string> after;
  std::optional<std::string> before;
  int32_t limit = 0;
  bool operator==(const ReviewSessionsPageMetadata&) const = default;
};

// The entries are complete sessions, not ids, so applying a page needs no further request for each
// session.
struct ReviewSessionsPage {
  std::vector<ReviewSession> entries;
  ReviewSessionsPageMetadata metadata;
  bool operator==(const ReviewSessionsPage&) const = default;
};

// One optional time per feed. A feed without a time is distinct from a feed with a very early one,
// so test for a value before comparing.
struct FeedHeads {
  std::optional<support::Instant> cards;
  std::optional<support::Instant> review_sessions;
  std::optional<support::Instant> reviews;
  bool operator==(const FeedHeads&) const = default;
};

// The feed heads are a plain member and the session an optional one, so an answer can carry the
// heads when there is no session at all.
struct OpenReviewSession {
  FeedHeads feeds;
  std::optional<ReviewSession> session;
  bool operator==(const OpenReviewSession&) const = default;
};

// A partial session: most members are optional, so a field that is left alone is not confused with
// one set to zero. The exceptions are queue_ids and updated_at. There is no id, so the body alone
// does not tell which session is meant.
struct ReviewSessionUpdateParams {
  std::optional<int64_t> active_ms;
  std::optional<int32_t> budget_minutes;
  std::optional<support::Instant> ended_at;
  std::optional<ReviewSessionUpdateParamsEndedBy> ended_by;
  std::optional<int32_t> extended_minutes;
  std::optional<std::string> holder;
  std::optional<int32_t> planned_cards;
  // Not an optional, so this struct cannot tell a missing list from an empty one. Code that
  // handles an update must not take an empty list as proof that the sender meant an empty queue.
  std::vector<support::Uuid> queue_ids;
  std::optional<support::Instant> started_at;
  std::optional<support::Date> started_local_date;
  std::optional<ReviewSessionUpdateParamsSurface> surface;
  // Required in an update and without a meaningful starting value in this struct, so the caller
  // has to set it.
  support::Instant updated_at;
  std::optional<int32_t> utc_offset_minutes;
  bool operator==(const ReviewSessionUpdateParams&) const = default;
};

// Both members are plain values, so a heartbeat always states a time and a holder. An unset holder
// would be the empty text, not a missing one.
struct ReviewSessionHeartbeatParams {
  int64_t active_ms = 0;
  std::string holder;
  bool operator==(const ReviewSessionHeartbeatParams&) const = default;
};

// Lists the members in the order of the struct, which helps when checking that a new member has
// been given its field.
constexpr auto json_record(support::json::tag<ReviewSession>) {
  using support::json::field;
  using R = ReviewSession;
  return support::json::record<R>(
      "ReviewSession", field("accuracy", &R::accuracy), field("active_ms", &R::active_ms),
      field("answered", &R::answered), field("best_streak", &R::best_streak),
      field("budget_minutes", &R::budget_minutes), field("correct", &R::correct), field("ended_at", &R::ended_at),
      field("ended_by", &R::ended_by), field("expired", &R::expired),
      field("extended_minutes", &R::extended_minutes), field("graded_card_ids", &R::graded_card_ids),
      field("holder", &R::holder), field("holder_seen_at", &R::holder_seen_at), field("id", &R::id),
      field("last_activity_at", &R::last_activity_at), field("planned_cards", &R::planned_cards),
      field("queue_ids", &R::queue_ids), field("server_updated_at", &R::server_updated_at),
      field("started_at", &R::started_at), field("started_local_date", &R::started_local_date),
      field("streak", &R::streak), field("surface", &R::surface), field("updated_at", &R::updated_at),
      field("utc_offset_minutes", &R::utc_offset_minutes));
}
// The keys "after" and "before" refer to optional texts; the cursors are kept as they come and are
// not parsed here.
constexpr auto json_record(support::json::tag<ReviewSessionsPageMetadata>) {
  using support::json::field;
  using R = ReviewSessionsPageMetadata;
  return support::json::record<R>("ReviewSessionsPageMetadata", field("after", &R::after),
                                  field("before", &R::before), field("limit", &R::limit));
}
constexpr auto json_record(support::json::tag<ReviewSessionsPage>) {
  using support::json::field;
  using R = ReviewSessionsPage;
  return support::json::record<R>("ReviewSessionsPage", field("entries", &R::entries),
                                  field("metadata", &R::metadata));
}
// The keys name the three feeds and the values are times, so a new feed needs a member and a field
// here.
constexpr auto json_record(support::json::tag<FeedHeads>) {
  using support::json::field;
  using R = FeedHeads;
  return support::json::record<R>("FeedHeads", field("cards", &R::cards),
                                  field("review_sessions", &R::review_sessions), field("reviews", &R::reviews));
}
// The session is the full record described above, nested under "session", and the heads are under
// "feeds".
constexpr auto json_record(support::json::tag<OpenReviewSession>) {
  using support::json::field;
  using R = OpenReviewSession;
  return support::json::record<R>("OpenReviewSession", field("feeds", &R::feeds), field("session", &R::session));
}
// queue_ids carries the defaults_to_empty marker here but not in the ReviewSession record, so the
// same key is declared differently in the two directions. Moving a field list from one record to
// the other would lose that difference.
constexpr auto json_record(support::json::tag<ReviewSessionUpdateParams>) {
  using support::json::field;
  using R = ReviewSessionUpdateParams;
  return support::json::record<R>(
      "ReviewSessionUpdateParams", field("active_ms", &R::active_ms), field("budget_minutes", &R::budget_minutes),
      field("ended_at", &R::ended_at), field("ended_by", &R::ended_by),
      field("extended_minutes", &R::extended_minutes), field("holder", &R::holder),
      field("planned_cards", &R::planned_cards),
      field("queue_ids", &R::queue_ids, support::json::defaults_to_empty), field("started_at", &R::started_at),
      field("started_local_date", &R::started_local_date), field("surface", &R::surface),
      field("updated_at", &R::updated_at), field("utc_offset_minutes", &R::utc_offset_minutes));
}
// Uses the same keys, "active_ms" and "holder", as the session and the update, so a renamed key
// has to be changed in three records.
constexpr auto json_record(support::json::tag<ReviewSessionHeartbeatParams>) {
  using support::json::field;
  using R = ReviewSessionHeartbeatParams;
  return support::json::record<R>("ReviewSessionHeartbeatParams", field("active_ms", &R::active_ms),
                                  field("holder", &R::holder));
}

}  // namespace zintral::api::types

// The seven names correspond to the lines in review_sessions.cpp. The enums are not listed, as
// they are described by their json_enum functions.
SUPPORT_JSON_EXTERN(zintral::api::types::ReviewSession);
SUPPORT_JSON_EXTERN(zintral::api::types::ReviewSessionsPageMetadata);
SUPPORT_JSON_EXTERN(zintral::api::types::ReviewSessionsPage);
SUPPORT_JSON_EXTERN(zintral::api::types::FeedHeads);
SUPPORT_JSON_EXTERN(zintral::api::types::OpenReviewSession);
SUPPORT_JSON_EXTERN(zintral::api::types::ReviewSessionUpdateParams);
SUPPORT_JSON_EXTERN(zintral::api::types::ReviewSessionHeartbeatParams);
