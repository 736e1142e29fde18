// The server API as the program calls it: one function per endpoint, each
// building its request and reading the answer in its own way. Each is given
// its caller: the token it is sent with (none for the open endpoints, or
// where the token is optional and absent), the pass's breaker and the clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.hpp"
#include "support/time.hpp"
#include "zintral/api/types.hpp"
#include "zintral/caller.hpp"
#include "zintral/http.hpp"

namespace zintral {

namespace types = api::types;

support::Result<types::UserProfile> get_account(const Caller& caller);
support::Result<types::UserProfile> update_account(const Caller& caller, const types::UpdateUserParams& params);
support::Result<types::CreateSessionResponse> exchange_login_code(const Caller& caller, std::string_view code,
                                                                  std::string_view verifier);
// Every answer is success; only a failure to send fails.
support::Result<void> logout(const Caller& caller);

support::Result<types::Card> create_card(const Caller& caller, const types::CardParamsCard& card);
// Addressed by the id inside the body.
support::Result<types::Card> update_card(const Caller& caller, const types::CardParamsCard& card);
// A 404 also counts as success: the card is gone either way.
support::Result<void> delete_card(const Caller& caller, std::string_view card_id);

// The URL of a change feed ("cards/modifications", "reviews/modifications",
// "reviews/sessions/modifications") with its cursor and page marker.
support::Result<std::string> feed_url(std::string_view feed_path, std::optional<support::Instant> since,
                                      const std::optional<std::string>& after);
// The answer unread; the caller decodes its page record.
support::Result<Response> get_card_modifications(const Caller& caller, const std::string& url);

support::Result<types::ReviewBatchResult> create_reviews(const Caller& caller, const types::ReviewParams& params);
support::Result<types::OpenReviewSession> get_review_session(const Caller& caller);
support::Result<types::ReviewSession> update_review_session(const Caller& caller, std::string_view session_id,
                                                            const types::ReviewSessionUpdateParams& params);
support::Result<types::ReviewSession> heartbeat_review_session(const Caller& caller, std::string_view session_id,
                                                               const types::ReviewSessionHeartbeatParams& params);
support::Result<types::FsrsParameters> get_fsrs_parameters(const Caller& caller);

support::Result<types::UserSettings> get_settings(const Caller& caller);
support::Result<types::UserSettings> update_settings(const Caller& caller,
                                                     const types::UpdateUserSettingsParams& params);

// The body goes out as the caller built it.
support::Result<void> ingest_events(const Caller& caller, const nlohmann::json& body);
support::Result<types::FeedbackReport> create_feedback_report(
    const Caller& caller, const types::CreateFeedbackReportParamsFeedbackReport& report);
support::Result<types::Install> create_or_update_install(const Caller& caller,
                                                         const types::CreateInstallParams& params);

// One page of a language's dictionary change feed; sent without the token.
support::Result<types::EncryptedModifiedDictionaryEntriesPage> get_entry_modifications(
    const Caller& caller, std::string_view lang, int32_t schema_version, std::optional<support::Instant> since,
    const std::optional<std::string>& since_id, const std::optional<std::string>& after,
    std::optional<int32_t> limit);

// "Authorization: Bearer …", marked sensitive.
Header bearer(std::string_view token);
// A GET of the URL with the bearer header.
Request bearer_get(std::string url, std::string_view token);

}  // namespace zintral
