/*
 * Turns each server operation into one HTTP request and its answer into a typed record or a bare
 * success. Most calls bind method, URL, token and serialized body into a RequestBuilder, pass it
 * to send_request with the caller's breaker and clock, and decode the answer through
 * handle_response. The builders own their strings, so they do not depend on the views and
 * parameters they were made from. A URL that does not resolve or an id that does not parse ends
 * the call before anything is sent. Logout, card deletion, event ingestion and the two change
 * feeds read their answers in their own way.
 */
#include "zintral/endpoints.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/json.hpp"
#include "support/uuid.hpp"
#include "zintral/artifact.hpp"
#include "zintral/date.hpp"
#include "zintral/send.hpp"

namespace zintral {
namespace {

using support::Result;

// The canonical text of an id bound for a request path; anything that is not
// a UUID must not reach the path at all.
Result<std::string> path_id(std::string_view id, std::string_view what) {
  // The path gets the text rendered from the parsed value, not the input, so a slash or question
  // mark in an id cannot change which endpoint is addressed. A parse failure keeps its cause and
  // gains context such as "card id is not a UUID".
  auto parsed = support::Uuid::parse(id);
  if (!parsed) return std::move(parsed.error()).context(fmt::format("{} is not a UUID", what));
  return parsed->to_string();
}

// A path segment with every byte outside the unreserved set percent-encoded.
std::string path_segment(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because a signed char of 0x80 or above would be negative, and
  // the shift below would then index before the start of HEX.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first: "/" is 0x2F, so 2 and 15 pick "2" and "F" and give "%2F". A two-byte
      // UTF-8 character becomes two escapes, such as "%C3%A9".
      out += HEX[c >> 4];
      out += HEX[c & 0xf];
    }
  }
  return out;
}

// A plain join without resolving or escaping, so the path must come without a leading slash and
// ids in it must already have passed path_id or been rendered from a record.
std::string appended(std::string_view path) { return fmt::format("{}/{}", api_url(), path); }

Header json_content() { return Header{"Content-Type", "application/json", false}; }

// The caller's token for its Authorization header; none when it has none.
std::optional<std::string> token_of(const Caller& caller) {
  // An empty token becomes an absent one here, so the builders leave the Authorization header out
  // instead of sending "Bearer " with nothing after it.
  if (caller.token.empty()) return std::nullopt;
  // Copied because Caller holds only a view, while the builder that captures this keeps it for its
  // own lifetime.
  return std::string(caller.token);
}

// Returns a recipe, not a request: the captures stay constant and are copied into a fresh Request
// on each call, so the same builder can be invoked again with an identical result. The token is
// read from the caller now, not when the request is built.
RequestBuilder with_body(std::string method, std::string url, const Caller& caller, std::string body) {
  return [method = std::move(method), url = std::move(url), token = token_of(caller),
          body = std::move(body)](const Client&) {
    Request r{method, url, {}, body};
    if (token) r.headers.push_back(bearer(*token));
    r.headers.push_back(json_content());
    return r;
  };
}

// The counterpart for GET and DELETE: the body is absent rather than an empty string, and no
// Content-Type is added.
RequestBuilder without_body(std::string method, std::string url, const Caller& caller) {
  return [method = std::move(method), url = std::move(url), token = token_of(caller)](const Client&) {
    Request r{method, url, {}, std::nullopt};
    if (token) r.headers.push_back(bearer(*token));
    return r;
  };
}

// Nests a record under one key by joining text: the key "card" gives {"card":{...}}. The doubled
// braces are fmt's escape for literal ones, and dumping the key as JSON supplies its quotes. The
// record is already serialized and goes in as it is.
template <class T>
std::string wrapped(std::string_view key, const T& record) {
  return fmt::format("{{{}:{}}}", nlohmann::json(std::string(key)).dump(), support::json::write(record));
}

// 200 to 299 is success and the body is not read.
Result<void> status_only(Response response) {
  // The response is taken by value because the failure branch gives it up to cendra_error.
  if (is_success(response.status())) return support::ok();
  return cendra_error(std::move(response));
}

// T appears only in the result, so each call names it. A failure to send returns through TRY
// before any decoding.
template <class T>
Result<T> record(const Caller& caller, const RequestBuilder& build) {
  auto response = TRY(send_request(caller, build));
  return handle_response<T>(std::move(response));
}

}  // namespace

Header bearer(std::string_view token) { return Header{"Authorization", fmt::format("Bearer {}", token), true}; }

// Adds the header whatever the token holds, unlike without_body, and yields a finished Request
// rather than a builder.
Request bearer_get(std::string url, std::string_view token) {
  return Request{"GET", std::move(url), {bearer(token)}, std::nullopt};
}

Result<types::UserProfile> get_account(const Caller& caller) {
  auto url = TRY(resolve_on_api("account"));
  return record<types::UserProfile>(caller, without_body("GET", std::move(url), caller));
}

Result<types::UserProfile> update_account(const Caller& caller, const types::UpdateUserParams& params) {
  return record<types::UserProfile>(caller,
                                    with_body("PUT", appended("account"), caller, support::json::write(params)));
}

Result<types::CreateSessionResponse> exchange_login_code(const Caller& caller, std::string_view code,
                                                         std::string_view verifier) {
  // The nested pairs of strings become a JSON object, not an array, by nlohmann's initializer list
  // rule.
  nlohmann::json body = {{"method", "login_code"}, {"code", std::string(code)}, {"verifier", std::string(verifier)}};
  // The builder gets an empty Caller, so no Authorization header goes out even if the caller has a
  // token, while sending still uses the caller's own breaker and clock. The replace handler
  // matters because dump throws on invalid UTF-8 by default; here bad bytes become the replacement
  // character.
  return record<types::CreateSessionResponse>(
      caller, with_body("POST", appended("sessions"), Caller{},
                body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

Result<void> logout(const Caller& caller) {
  // The response is dropped without a look at its status, so a refusal such as 401 still ends in
  // success.
  TRY(send_request(caller, without_body("DELETE", appended("sessions"), caller)));
  return support::ok();
}

Result<types::Card> create_card(const Caller& caller, const types::CardParamsCard& card) {
  return record<types::Card>(caller, with_body("POST", appended("cards"), caller, wrapped("card", card)));
}

Result<types::Card> update_card(const Caller& caller, const types::CardParamsCard& card) {
  // The id is rendered from the record itself rather than taken as caller text, so it needs no
  // path_id check.
  return record<types::Card>(
      caller, with_body("PUT", appended(fmt::format("cards/{}", card.id.to_string())), caller, wrapped("card", card)));
}

Result<void> delete_card(const Caller& caller, std::string_view card_id) {
  auto id = TRY(path_id(card_id, "card id"));
  auto response = TRY(send_request(caller, without_body("DELETE", appended(fmt::format("cards/{}", id)), caller)));
  // Must come before status_only, which would turn the 404 into an error. It lets a repeated
  // deletion of the same card succeed.
  if (response.status() == 404) return support::ok();
  return status_only(std::move(response));
}

Result<std::string> feed_url(std::string_view feed_path, std::optional<support::Instant> since,
                             const std::optional<std::string>& after) {
  // With neither a cursor nor a page marker the query list stays empty; when both are given, since
  // precedes after.
  auto url = TRY(resolve_on_api(feed_path));
  std::vector<std::pair<std::string, std::string>> query;
  if (since) query.emplace_back("since", date::to_iso8601(*since));
  if (after) query.emplace_back("after", *after);
  return with_query(std::move(url), query);
}

// The URL is used as given, so it must be complete, as feed_url returns it. The status is not
// checked here: a refusal comes back as a Response value, and the caller has to test it before
// decoding.
Result<Response> get_card_modifications(const Caller& caller, const std::string& url) {
  return send_request(caller, without_body("GET", url, caller));
}

Result<types::ReviewBatchResult> create_reviews(const Caller& caller, const types::ReviewParams& params) {
  return record<types::ReviewBatchResult>(caller,
                                          with_body("POST", appended("reviews"), caller, support::json::write(params)));
}

Result<types::OpenReviewSession> get_review_session(const Caller& caller) {
  return record<types::OpenReviewSession>(caller, without_body("GET", appended("reviews/session"), caller));
}

Result<types::ReviewSession> update_review_session(const Caller& caller, std::string_view session_id,
                                                   const types::ReviewSessionUpdateParams& params) {
  // Checked first, so a malformed id fails before the parameters are serialized or a request is
  // made.
  auto id = TRY(path_id(session_id, "review session id"));
  return record<types::ReviewSession>(
      caller, with_body("PUT", appended(fmt::format("reviews/sessions/{}", id)), caller, support::json::write(params)));
}

Result<types::ReviewSession> heartbeat_review_session(const Caller& caller, std::string_view session_id,
                                                      const types::ReviewSessionHeartbeatParams& params) {
  auto id = TRY(path_id(session_id, "review session id"));
  return record<types::ReviewSession>(
      caller, with_body("POST", appended(fmt::format("reviews/sessions/{}/heartbeat", id)), caller,
                        support::json::write(params)));
}

Result<types::FsrsParameters> get_fsrs_parameters(const Caller& caller) {
  return record<types::FsrsParameters>(caller, without_body("GET", appended("reviews/parameters"), caller));
}

Result<types::UserSettings> get_settings(const Caller& caller) {
  return record<types::UserSettings>(caller, without_body("GET", appended("settings"), caller));
}

Result<types::UserSettings> update_settings(const Caller& caller, const types::UpdateUserSettingsParams& params) {
  return record<types::UserSettings>(caller,
                                     with_body("PUT", appended("settings"), caller, support::json::write(params)));
}

Result<void> ingest_events(const Caller& caller, const nlohmann::json& body) {
  // Built by hand because with_body has no room for the extra source header. Invalid UTF-8 inside
  // an event is replaced rather than thrown on, so one bad string does not stop the whole batch.
  auto build = [url = appended("e"), token = token_of(caller),
                text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)](const Client&) {
    Request r{"POST", url, {}, text};
    if (token) r.headers.push_back(bearer(*token));
    r.headers.push_back(json_content());
    r.headers.push_back(Header{"x-meklo-source", "desktop", false});
    return r;
  };
  auto response = TRY(send_request(caller, build));
  return status_only(std::move(response));
}

Result<types::FeedbackReport> create_feedback_report(const Caller& caller,
                                                     const types::CreateFeedbackReportParamsFeedbackReport& report) {
  return record<types::FeedbackReport>(
      caller, with_body("POST", appended("feedback"), caller, wrapped("feedback_report", report)));
}

Result<types::Install> create_or_update_install(const Caller& caller,
                                                const types::CreateInstallParams& params) {
  return record<types::Install>(caller, with_body("POST", appended("installs"), caller, support::json::write(params)));
}

Result<types::EncryptedModifiedDictionaryEntriesPage> get_entry_modifications(
    const Caller& caller, std::string_view lang, int32_t schema_version, std::optional<support::Instant> since,
    const std::optional<std::string>& since_id, const std::optional<std::string>& after,
    std::optional<int32_t> limit) {
  // The segment is appended after resolving: resolution would read an
  // escaped "/" and ".." in the name as path steps.
  auto url = TRY(resolve_on_api("dictionary/")) + fmt::format("{}/modifications", path_segment(lang));
  // The schema version is sent with every page; the other parameters appear only when set, so an
  // absent limit leaves the name out altogether.
  std::vector<std::pair<std::string, std::string>> query{{"schema_version", std::to_string(schema_version)}};
  if (since) query.emplace_back("since", date::to_iso8601(*since));
  if (since_id) query.emplace_back("since_id", *since_id);
  if (after) query.emplace_back("after", *after);
  if (limit) query.emplace_back("limit", std::to_string(*limit));
  // The caller is passed for its breaker and clock only; dictionary_request adds no token even
  // when the caller has one. The lambda owns the finished URL and copies it on each call.
  auto response = TRY(send_request(caller, [url = with_query(std::move(url), query)](const Client& c) {
    return dictionary_request(c, url);
  }));
  // The status is tested before the body is read as a page, so a refusal is reported as the
  // server's error and not as a decoding failure.
  if (!is_success(response.status())) return cendra_error(std::move(response));
  auto body = TRY(read_success_body(response));
  return decode_body<types::EncryptedModifiedDictionaryEntriesPage>(body);
}

}  // namespace zintral
