// Feedback reports about dictionary entries: the page's argument, the request
// body and the server's answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"
#include "zintral/api/types/account.hpp"
#include "zintral/api/types/dictionary_entry.hpp"

namespace zintral::api::types {

enum class CreateFeedbackReportParamsFeedbackReportIssue {
  Definition,
  Pronunciation,
  Pos,
  Example,
  Spelling,
  Audio,
  Understanding,
  Other,
};
// The issue as it appears in the server's answer. It is a separate type from the request's issue,
// so comparing what was sent with what came back takes an explicit conversion.
enum class FeedbackReportIssue { Definition, Pronunciation, Pos, Example, Spelling, Audio, Understanding, Other };
// These lower-case texts are the JSON form; the capitalised ones from debug_text are a separate
// list and must not be put into a request.
constexpr auto json_enum(support::json::tag<CreateFeedbackReportParamsFeedbackReportIssue>) {
  return support::json::texts<CreateFeedbackReportParamsFeedbackReportIssue>(
      "definition", "pronunciation", "pos", "example", "spelling", "audio", "understanding", "other");
}
constexpr auto json_enum(support::json::tag<FeedbackReportIssue>) {
  return support::json::texts<FeedbackReportIssue>("definition", "pronunciation", "pos", "example", "spelling",
                                                   "audio", "understanding", "other");
}

// "Definition" ... "Other", for the command's debug log line.
std::string_view debug_text(CreateFeedbackReportParamsFeedbackReportIssue issue);

// Read from the page's argument (a JSON value, an object only) and written
// as a JSON value.
struct CreateFeedbackReportParamsFeedbackReport {
  // The request names the entry by id alone, while FeedbackReport holds the whole entry.
  support::Uuid entry_id;
  // Starts as Definition, value 0, so code that builds a report by hand has to set the issue or it
  // will report a wrong definition.
  CreateFeedbackReportParamsFeedbackReportIssue issue{};
  // A missing note and an empty note are different values and compare unequal.
  std::optional<std::string> notes;
  bool operator==(const CreateFeedbackReportParamsFeedbackReport&) const = default;
};

// The entry and the user are held by value, so the report stays usable without any further lookup
// and owns what it contains.
struct FeedbackReport {
  DictionaryEntry entry;
  std::string id;  // the server's own identifier, not read as a UUID
  FeedbackReportIssue issue{};
  std::optional<std::string> notes;
  // Empty when the report carries no such time, so it has to be checked before use.
  std::optional<support::Instant> resolved_at;
  User user;
  bool operator==(const FeedbackReport&) const = default;
};

// Lists three fields, and "entry_id" is the key for the entry here; the answer below uses "entry"
// for a nested record.
constexpr auto json_record(support::json::tag<CreateFeedbackReportParamsFeedbackReport>) {
  using support::json::field;
  using R = CreateFeedbackReportParamsFeedbackReport;
  return support::json::record<R>("CreateFeedbackReportParamsFeedbackReport", field("entry_id", &R::entry_id),
                                  field("issue", &R::issue), field("notes", &R::notes));
}
// Relies on DictionaryEntry and User having their own JSON description, which is why their headers
// are included and not just forward-declared.
constexpr auto json_record(support::json::tag<FeedbackReport>) {
  using support::json::field;
  using R = FeedbackReport;
  return support::json::record<R>("FeedbackReport", field("entry", &R::entry), field("id", &R::id),
                                  field("issue", &R::issue), field("notes", &R::notes),
                                  field("resolved_at", &R::resolved_at), field("user", &R::user));
}

}  // namespace zintral::api::types

// DictionaryEntry and User do not appear here, as they are declared outside this header.
SUPPORT_JSON_EXTERN(zintral::api::types::CreateFeedbackReportParamsFeedbackReport);
SUPPORT_JSON_EXTERN(zintral::api::types::FeedbackReport);
