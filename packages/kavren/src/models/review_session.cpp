/*
 * Converts review sessions between three forms: the local row, the database columns and the
 * server's record. Enumerations and the card queue are stored as text, and reading parses that
 * text strictly, so an unknown value fails the read instead of turning into a default. A save
 * writes the row and then selects it again through the same query that lookups use. Columns are
 * bound and read by position, which ties the SQL here to `REVIEW_SESSION_COLUMNS` and to the
 * indexes in `read_session`.
 */
#include "kavren/models/review_session.hpp"

#include <fmt/format.h>

#include "kavren/models/columns.hpp"

namespace kavren::models::review_session {
namespace {

namespace wire = zintral::api::types;

// The column names come from the shared list but the 17 placeholders are written out, so a new
// column needs another `?` here, another bound value in `insert_session` and another index in
// `read_session`.
const std::string INSERT_SESSION = fmt::format(
    "INSERT INTO review_sessions ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    REVIEW_SESSION_COLUMNS);

// `id` is the last placeholder here because it sits in the WHERE clause, whereas the insert binds
// it first. The two argument lists are therefore not interchangeable.
constexpr std::string_view SAVE_SESSION =
    "UPDATE review_sessions SET user_id = ?, started_at = ?, started_local_date = ?, utc_offset_minutes = ?, "
    "surface = ?, budget_minutes = ?, extended_minutes = ?, planned_cards = ?, queue_ids = ?, holder = ?, "
    "holder_seen_at = ?, active_ms = ?, ended_at = ?, ended_by = ?, updated_at = ?, synced_at = ? WHERE id = ?";

const std::string FIND_SESSION =
    fmt::format("SELECT {} FROM review_sessions WHERE id = ? LIMIT 1", REVIEW_SESSION_COLUMNS);

// The two sides name the same values with the same texts.
template <class To, class From>
To same_text(From value) {
  // The lookup result is dereferenced without a check, so each text of `From` must also exist in
  // `To`. A value added to one enumeration has to be added to its counterpart before it can pass
  // through here.
  return *support::json::enum_from_text<To>(support::json::enum_text(value));
}

// An open session has no end reason, and the empty optional keeps that column null rather than
// storing a text that `parse_ended_by` would reject on the next read.
std::optional<std::string> ended_by_column(const std::optional<ReviewSessionEndedBy>& ended_by) {
  if (!ended_by) return std::nullopt;
  return std::string(ended_by_text(*ended_by));
}

}  // namespace

std::string_view surface_text(ReviewSessionSurface surface) { return support::json::enum_text(surface); }

support::Result<ReviewSessionSurface> parse_surface(std::string_view text) {
  auto surface = support::json::enum_from_text<ReviewSessionSurface>(text);
  if (!surface) return support::Error(fmt::format("unknown review surface {}", text));
  return *surface;
}

std::string_view ended_by_text(ReviewSessionEndedBy ended_by) { return support::json::enum_text(ended_by); }

support::Result<ReviewSessionEndedBy> parse_ended_by(std::string_view text) {
  auto ended_by = support::json::enum_from_text<ReviewSessionEndedBy>(text);
  if (!ended_by) return support::Error(fmt::format("unknown review session end {}", text));
  return *ended_by;
}

std::string column_text(const QueueIds& queue) { return support::json::write(queue); }

support::Result<QueueIds> parse_queue_ids(std::string_view text) { return support::json::read<QueueIds>(text); }

// The result can be shorter than the input: three texts of which one is not a UUID give two ids,
// with no error to tell the caller.
std::vector<support::Uuid> parse_uuids(const std::vector<std::string>& texts) {
  std::vector<support::Uuid> out;
  for (const auto& text : texts) {
    if (auto id = support::Uuid::parse(text)) out.push_back(*id);
  }
  return out;
}

// The owner comes from the caller, not from the server's copy. Setting `synced_at` marks the row
// as having no unpushed changes, so local edits made later must clear it to be seen as pending.
ReviewSession ReviewSession::from_remote(const wire::ReviewSession& copy, std::optional<std::string> user_id) {
  ReviewSession row;
  row.id = copy.id.to_string();
  row.user_id = std::move(user_id);
  row.started_at = copy.started_at;
  row.started_local_date = copy.started_local_date;
  row.utc_offset_minutes = copy.utc_offset_minutes;
  row.surface = same_text<ReviewSessionSurface>(copy.surface);
  row.budget_minutes = copy.budget_minutes;
  row.extended_minutes = copy.extended_minutes;
  row.planned_cards = copy.planned_cards;
  for (const auto& id : copy.queue_ids) row.queue_ids.ids.push_back(id.to_string());
  row.holder = copy.holder;
  row.holder_seen_at = copy.holder_seen_at;
  row.active_ms = copy.active_ms;
  row.ended_at = copy.ended_at;
  if (copy.ended_by) row.ended_by = same_text<ReviewSessionEndedBy>(*copy.ended_by);
  row.updated_at = copy.updated_at;
  row.synced_at = copy.server_updated_at;
  return row;
}

// `user_id` and `synced_at` are not part of the body. Queue entries that are not UUIDs are left
// out of it too, although they remain in the local row.
wire::ReviewSessionUpdateParams ReviewSession::to_update_params() const {
  wire::ReviewSessionUpdateParams body;
  body.active_ms = active_ms;
  body.budget_minutes = budget_minutes;
  body.ended_at = ended_at;
  if (ended_by) body.ended_by = same_text<wire::ReviewSessionUpdateParamsEndedBy>(*ended_by);
  body.extended_minutes = extended_minutes;
  body.holder = holder;
  body.planned_cards = planned_cards;
  body.queue_ids = parse_uuids(queue_ids.ids);
  body.started_at = started_at;
  body.started_local_date = started_local_date;
  body.surface = same_text<wire::ReviewSessionUpdateParamsSurface>(surface);
  body.updated_at = updated_at;
  body.utc_offset_minutes = utc_offset_minutes;
  return body;
}

support::Result<void> insert_session(sqlite::native::Connection& conn, const ReviewSession& r) {
  TRY(conn.execute(INSERT_SESSION, r.id, r.user_id, store_text(r.started_at),
                   support::to_date_text(r.started_local_date), r.utc_offset_minutes,
                   std::string(surface_text(r.surface)), r.budget_minutes, r.extended_minutes, r.planned_cards,
                   column_text(r.queue_ids), r.holder, store_text(r.holder_seen_at), r.active_ms,
                   store_text(r.ended_at), ended_by_column(r.ended_by), store_text(r.updated_at),
                   store_text(r.synced_at)));
  return support::ok();
}

// An UPDATE that matches no row is not an error in SQL, so a missing id is noticed only by the
// select that follows, which demands one row. The returned value is what the table now holds,
// parsed afresh, and not the argument handed back.
support::Result<ReviewSession> save_session(sqlite::native::Connection& conn, const ReviewSession& r) {
  TRY(conn.execute(SAVE_SESSION, r.user_id, store_text(r.started_at), support::to_date_text(r.started_local_date),
                   r.utc_offset_minutes, std::string(surface_text(r.surface)), r.budget_minutes,
                   r.extended_minutes, r.planned_cards, column_text(r.queue_ids), r.holder,
                   store_text(r.holder_seen_at), r.active_ms, store_text(r.ended_at), ended_by_column(r.ended_by),
                   store_text(r.updated_at), store_text(r.synced_at), r.id));
  return conn.query_one<ReviewSession>(FIND_SESSION, r.id);
}

support::Result<std::optional<ReviewSession>> find_session(sqlite::native::Connection& conn, std::string_view id) {
  return conn.query_optional<ReviewSession>(FIND_SESSION, id);
}

// Where two `TRY`s are nested, the inner one catches a column that cannot be read and the outer
// one a text that cannot be parsed. The first failure ends the read, so no half-filled session is
// returned.
support::Result<ReviewSession> read_session(const sqlite::native::Statement& st) {
  ReviewSession r;
  r.id = TRY(st.column<std::string>(0));
  r.user_id = TRY(st.column<std::optional<std::string>>(1));
  r.started_at = TRY(read_instant(st, 2));
  r.started_local_date = TRY(support::parse_date(TRY(st.column<std::string>(3))).context("column started_local_date"));
  r.utc_offset_minutes = TRY(st.column<int32_t>(4));
  r.surface = TRY(parse_surface(TRY(st.column<std::string>(5))));
  r.budget_minutes = TRY(st.column<std::optional<int32_t>>(6));
  r.extended_minutes = TRY(st.column<int32_t>(7));
  r.planned_cards = TRY(st.column<int32_t>(8));
  r.queue_ids = TRY(parse_queue_ids(TRY(st.column<std::string>(9))).context("column queue_ids"));
  r.holder = TRY(st.column<std::optional<std::string>>(10));
  r.holder_seen_at = TRY(read_optional_instant(st, 11));
  r.active_ms = TRY(st.column<int64_t>(12));
  r.ended_at = TRY(read_optional_instant(st, 13));
  // A null column leaves `ended_by` absent; a text that is present must be one of the known
  // reasons.
  if (auto text = TRY(st.column<std::optional<std::string>>(14))) r.ended_by = TRY(parse_ended_by(*text));
  r.updated_at = TRY(read_instant(st, 15));
  r.synced_at = TRY(read_optional_instant(st, 16));
  return r;
}

}  // namespace kavren::models::review_session
