/*
 * Gathers the instantiation of the JSON code for review sessions, from the session record and its
 * feed page to the open-session answer and the update and heartbeat bodies.
 */
#include "zintral/api/types/review_sessions.hpp"

SUPPORT_JSON_INSTANTIATE(zintral::api::types::ReviewSession);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::ReviewSessionsPageMetadata);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::ReviewSessionsPage);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::FeedHeads);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::OpenReviewSession);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::ReviewSessionUpdateParams);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::ReviewSessionHeartbeatParams);
