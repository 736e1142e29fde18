/*
 * Turns a feedback issue into its name for logging by a table lookup, and holds the instantiation
 * of the JSON code for the report request and answer.
 */
#include "zintral/api/types/feedback.hpp"

#include <array>

namespace zintral::api::types {

// The enum value is the index: Definition is 0 and gives the first text, Other is 7 and gives the
// last. The value has to be one of the declared enumerators, since the index is not checked. The
// table is static, so the returned view stays valid after the call.
std::string_view debug_text(CreateFeedbackReportParamsFeedbackReportIssue issue) {
  static constexpr std::array<std::string_view, 8> TEXTS = {
      "Definition", "Pronunciation", "Pos", "Example", "Spelling", "Audio", "Understanding", "Other"};
  return TEXTS[static_cast<std::size_t>(issue)];
}

}  // namespace zintral::api::types

SUPPORT_JSON_INSTANTIATE(zintral::api::types::CreateFeedbackReportParamsFeedbackReport);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::FeedbackReport);
