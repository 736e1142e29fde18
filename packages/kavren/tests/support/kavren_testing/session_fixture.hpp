// Helpers of the review-session tests: instants from text, and the server's
// copy of a local row.
#pragma once

#include <string_view>

#include "kavren/models/review_session.hpp"
#include "support/json.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"
#include "support_testing/must.hpp"
#include "zintral/api/types/review_sessions.hpp"

namespace kavren::testing {

inline support::Instant at(std::string_view text) { return support_testing::must(support::parse_rfc3339(text)); }

// The server's copy of a row, changed on the server at `server_time`.
inline zintral::api::types::ReviewSession copy_of(const models::review_session::ReviewSession& row,
                                                  support::Instant server_time) {
  namespace wire = zintral::api::types;
  namespace local = models::review_session;
  wire::ReviewSession c;
  c.id = support_testing::must(support::Uuid::parse(row.id));
  c.started_at = row.started_at;
  c.started_local_date = row.started_local_date;
  c.utc_offset_minutes = row.utc_offset_minutes;
  c.surface = wire::ReviewSessionSurface::Desktop;
  c.budget_minutes = row.budget_minutes;
  c.extended_minutes = row.extended_minutes;
  c.planned_cards = row.planned_cards;
  c.queue_ids = local::parse_uuids(row.queue_ids.ids);
  c.holder = row.holder;
  c.holder_seen_at = row.holder_seen_at;
  c.active_ms = row.active_ms;
  c.ended_at = row.ended_at;
  if (row.ended_by) {
    c.ended_by = *support::json::enum_from_text<wire::ReviewSessionEndedBy>(local::ended_by_text(*row.ended_by));
  }
  c.updated_at = row.updated_at;
  c.server_updated_at = server_time;
  c.last_activity_at = row.started_at;
  return c;
}

}  // namespace kavren::testing
