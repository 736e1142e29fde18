// The local review-session row, its enumerations and card-id list with their
// stored texts, the conversions to and from the server's session record, and
// the session as the page receives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/native/connection.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"
#include "zintral/api/types/review_sessions.hpp"

namespace kavren::models::review_session {

// The text is the stored, JSON and wire form alike.
enum class ReviewSessionSurface { Www, Desktop, Extension };
constexpr auto json_enum(support::json::tag<ReviewSessionSurface>) {
  return support::json::texts<ReviewSessionSurface>("www", "desktop", "extension");
}

// Only "timer" and "drained" ends can be reopened; "superseded" is the
// program's own.
enum class ReviewSessionEndedBy { Timer, Drained, User, Expired, Superseded };
constexpr auto json_enum(support::json::tag<ReviewSessionEndedBy>) {
  return support::json::texts<ReviewSessionEndedBy>("timer", "drained", "user", "expired", "superseded");
}

std::string_view surface_text(ReviewSessionSurface surface);
// Fails with "unknown review surface {}".
support::Result<ReviewSessionSurface> parse_surface(std::string_view text);
std::string_view ended_by_text(ReviewSessionEndedBy ended_by);
// Fails with "unknown review session end {}".
support::Result<ReviewSessionEndedBy> parse_ended_by(std::string_view text);

// The card ids of a session's queue, in queue order; written as a JSON array.
struct QueueIds {
  std::vector<std::string> ids;
  bool operator==(const QueueIds&) const = default;
};
// Compact JSON array text; "[]" when empty.
std::string column_text(const QueueIds& queue);
// The whole text must be a JSON array of strings.
support::Result<QueueIds> parse_queue_ids(std::string_view text);

// The UUIDs among the texts, in order; the others are dropped.
std::vector<support::Uuid> parse_uuids(const std::vector<std::string>& texts);

}  // namespace kavren::models::review_session

template <>
struct support::json::Codec<kavren::models::review_session::QueueIds> {
  static support::Result<kavren::models::review_session::QueueIds> read(Reader& r) {
    return kavren::models::review_session::QueueIds{TRY(Codec<std::vector<std::string>>::read(r))};
  }
  static void write(Writer& w, const kavren::models::review_session::QueueIds& v) {
    Codec<std::vector<std::string>>::write(w, v.ids);
  }
};

namespace kavren::models::review_session {

// One row of `review_sessions`; the field order is the column order of every
// select and insert.
struct ReviewSession {
  std::string id;
  std::optional<std::string> user_id;  // absent: a guest's session
  support::Instant started_at;
  support::Date started_local_date;
  int32_t utc_offset_minutes = 0;  // minutes east of UTC
  ReviewSessionSurface surface = ReviewSessionSurface::Desktop;
  std::optional<int32_t> budget_minutes;  // absent: runs until drained
  int32_t extended_minutes = 0;
  int32_t planned_cards = 0;
  QueueIds queue_ids;
  std::optional<std::string> holder;
  std::optional<support::Instant> holder_seen_at;
  int64_t active_ms = 0;
  std::optional<support::Instant> ended_at;  // absent: open
  std::optional<ReviewSessionEndedBy> ended_by;
  support::Instant updated_at;
  std::optional<support::Instant> synced_at;  // absent: unpushed changes

  // The server's copy as a row, synced at the copy's `server_updated_at`.
  static ReviewSession from_remote(const zintral::api::types::ReviewSession& copy,
                                   std::optional<std::string> user_id);
  // The full update body; the id travels in the request's path.
  [[nodiscard]] zintral::api::types::ReviewSessionUpdateParams to_update_params() const;

  [[nodiscard]] bool is_open() const { return !ended_at.has_value(); }
  bool operator==(const ReviewSession&) const = default;
};

inline constexpr std::string_view REVIEW_SESSION_COLUMNS =
    "id, user_id, started_at, started_local_date, utc_offset_minutes, surface, budget_minutes, "
    "extended_minutes, planned_cards, queue_ids, holder, holder_seen_at, active_ms, ended_at, ended_by, "
    "updated_at, synced_at";

// All 17 columns; a second row with the same id fails on the primary key.
support::Result<void> insert_session(sqlite::native::Connection& conn, const ReviewSession& row);
// Writes every column but `id` on the row with the row's id and reads it back;
// "Record not found" when no row has that id.
support::Result<ReviewSession> save_session(sqlite::native::Connection& conn, const ReviewSession& row);
// Whoever owns it; none when no row has the id.
support::Result<std::optional<ReviewSession>> find_session(sqlite::native::Connection& conn, std::string_view id);
// The 17 columns in field order.
support::Result<ReviewSession> read_session(const sqlite::native::Statement& st);

// The session as the page receives it; `user_id` and `synced_at` never show.
struct KavrenReviewSession {
  std::string id;
  support::Instant started_at;
  support::Date started_local_date;
  int32_t utc_offset_minutes = 0;
  ReviewSessionSurface surface = ReviewSessionSurface::Desktop;
  std::optional<int32_t> budget_minutes;
  int32_t extended_minutes = 0;
  int32_t planned_cards = 0;
  QueueIds queue_ids;
  std::optional<std::string> holder;
  std::optional<support::Instant> holder_seen_at;
  int64_t active_ms = 0;
  std::optional<support::Instant> ended_at;
  std::optional<ReviewSessionEndedBy> ended_by;
  support::Instant updated_at;
  int32_t answered = 0;
  int32_t correct = 0;
  std::optional<double> accuracy;  // null while nothing was answered
  int32_t streak = 0;
  int32_t best_streak = 0;
  std::vector<std::string> graded_card_ids;
  support::Instant last_activity_at;
  bool expired = false;
  bool operator==(const KavrenReviewSession&) const = default;
};

constexpr auto json_record(support::json::tag<KavrenReviewSession>) {
  using support::json::field;
  using support::json::null_when_absent;
  using R = KavrenReviewSession;
  return support::json::record<R>(
      "KavrenReviewSession", field("id", &R::id), field("started_at", &R::started_at),
      field("started_local_date", &R::started_local_date), field("utc_offset_minutes", &R::utc_offset_minutes),
      field("surface", &R::surface), field("budget_minutes", &R::budget_minutes, null_when_absent),
      field("extended_minutes", &R::extended_minutes), field("planned_cards", &R::planned_cards),
      field("queue_ids", &R::queue_ids), field("holder", &R::holder, null_when_absent),
      field("holder_seen_at", &R::holder_seen_at, null_when_absent), field("active_ms", &R::active_ms),
      field("ended_at", &R::ended_at, null_when_absent), field("ended_by", &R::ended_by, null_when_absent),
      field("updated_at", &R::updated_at), field("answered", &R::answered), field("correct", &R::correct),
      field("accuracy", &R::accuracy, null_when_absent), field("streak", &R::streak),
      field("best_streak", &R::best_streak), field("graded_card_ids", &R::graded_card_ids),
      field("last_activity_at", &R::last_activity_at), field("expired", &R::expired));
}

}  // namespace kavren::models::review_session

template <>
struct sqlite::native::FromRow<kavren::models::review_session::ReviewSession> {
  static support::Result<kavren::models::review_session::ReviewSession> read(const Statement& st) {
    return kavren::models::review_session::read_session(st);
  }
};
