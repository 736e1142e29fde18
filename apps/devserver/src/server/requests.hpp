// The request bodies as the server reads them, with the same strict reader
// as every wire record. Where the client's record is write-only (its reader
// never needed on the device) the server describes the same fields here.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json.hpp"
#include "zintral/api/types.hpp"

namespace devserver::server {

namespace types = zintral::api::types;

// The body of POST /sessions. The handler takes only the method login_code and weighs the verifier
// against the challenge kept when the code was issued.
struct LoginCodeParams {
  std::string method;
  std::string code;
  std::string verifier;
};

struct CardBody {
  types::CardParamsCard card;
};

struct FeedbackBody {
  types::CreateFeedbackReportParamsFeedbackReport feedback_report;
};

// One graded card as a device sends it. The id makes a resend harmless: a review whose id is
// already stored is skipped. The server sets inserted_at and updated_at itself, so the body
// carries neither.
struct ReviewInput {
  support::Uuid card_id;
  std::optional<int32_t> duration_ms;
  support::Uuid id;
  std::optional<types::ReviewMode> mode;
  // The type would admit 0 or 9; the handler refuses a rating outside 1 to 4 before it stores a
  // review of the batch.
  uint32_t rating = 0;
  support::Instant reviewed_at;
  std::optional<support::Uuid> session_id;
};

struct ReviewBatch {
  std::vector<ReviewInput> reviews;
};

struct IngestEvent {
  std::optional<std::string> anonymous_id;
  std::string name;
  std::optional<support::Instant> occurred_at;
  std::optional<std::map<std::string, nlohmann::json>> props;
  std::optional<std::string> session_id;
};

// Read from the decrypted text of a sealed body, not from the request body itself. The handler
// reads it only to check its form and then stores the text as it came.
struct IngestBatch {
  std::optional<std::map<std::string, nlohmann::json>> context;
  std::vector<IngestEvent> events;
};

// {"d": Base64 of the sealed batch}
struct SealedBody {
  std::string d;
};

// Lies in the namespace of its struct, so argument-dependent lookup through the tag's template
// argument can find it. The overloads below rest on the same rule.
constexpr auto json_record(support::json::tag<LoginCodeParams>) {
  using support::json::field;
  using R = LoginCodeParams;
  return support::json::record<R>("LoginCodeParams", field("method", &R::method), field("code", &R::code),
                                  field("verifier", &R::verifier));
}
constexpr auto json_record(support::json::tag<CardBody>) {
  using support::json::field;
  return support::json::record<CardBody>("CardParams", field("card", &CardBody::card));
}
constexpr auto json_record(support::json::tag<FeedbackBody>) {
  using support::json::field;
  return support::json::record<FeedbackBody>("CreateFeedbackReportParams",
                                             field("feedback_report", &FeedbackBody::feedback_report));
}
constexpr auto json_record(support::json::tag<ReviewInput>) {
  using support::json::field;
  using R = ReviewInput;
  // Each key is tied to its member by hand. The fields card_id and id share a type, so swapping
  // their pointers would still compile and would store reviews under the wrong ids.
  return support::json::record<R>("ReviewParamsReviewsItem", field("card_id", &R::card_id),
                                  field("duration_ms", &R::duration_ms), field("id", &R::id),
                                  field("mode", &R::mode), field("rating", &R::rating),
                                  field("reviewed_at", &R::reviewed_at), field("session_id", &R::session_id));
}
constexpr auto json_record(support::json::tag<ReviewBatch>) {
  using support::json::field;
  return support::json::record<ReviewBatch>("ReviewParams", field("reviews", &ReviewBatch::reviews));
}
constexpr auto json_record(support::json::tag<IngestEvent>) {
  using support::json::field;
  using R = IngestEvent;
  // As above, anonymous_id and session_id have the same type, and the compiler would not notice if
  // they were exchanged.
  return support::json::record<R>("IngestParamsEventsItem", field("anonymous_id", &R::anonymous_id),
                                  field("name", &R::name), field("occurred_at", &R::occurred_at),
                                  field("props", &R::props), field("session_id", &R::session_id));
}
constexpr auto json_record(support::json::tag<IngestBatch>) {
  using support::json::field;
  return support::json::record<IngestBatch>("IngestParams", field("context", &IngestBatch::context),
                                            field("events", &IngestBatch::events));
}
constexpr auto json_record(support::json::tag<SealedBody>) {
  using support::json::field;
  return support::json::record<SealedBody>("IngestBody", field("d", &SealedBody::d));
}

}  // namespace devserver::server
