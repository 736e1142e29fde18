/*
 * Checks the JSON form of feedback records in both directions: the argument a page passes in, the
 * request body written from it, and the report read from an answer. The argument tests start from
 * an already parsed value and go through from_value, then to_value or write. The answer tests
 * patch one fixture text with edit and read the result. Failures are compared by their exact text,
 * so the order in which members are checked is pinned along with the wording.
 */
#include <gtest/gtest.h>

#include "zintral_testing/wire.hpp"
#include "zintral/api/types/feedback.hpp"

namespace zintral::api::types {
namespace {

using nlohmann::json;
using support::json::from_value;
using support::json::read;
using support::json::to_value;
using testing::edit;
using testing::error_of;
using testing::fixture;
using testing::reason_of;

using Argument = CreateFeedbackReportParamsFeedbackReport;
// Already in the lower-case form that ids are written in, so the upper-case row below can expect
// the same body text.
constexpr const char* ENTRY = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// The page's argument arrives as a value the shell already parsed.
TEST(WireFeedback, ReadingThePageArgument) {
  // Shared by both rows with an unknown issue. The names follow the order of the message, which is
  // not alphabetical, so reordering the table fails those rows.
  const std::string issues =
      "expected one of `definition`, `pronunciation`, `pos`, `example`, `spelling`, `audio`, `understanding`, "
      "`other`";
  // A row that expects an error leaves the loop before `sent` is compared, so its default lets
  // such rows omit it.
  struct Case {
    std::string name;
    json argument;
    std::string error;   // empty: reads
    std::string sent{};  // the request body written from it, as text
  };
  // A null note reads like an absent one and neither is written, so both bodies hold two members.
  // Unknown members such as `user` are dropped. nlohmann::json keeps object members sorted by
  // name, so with a bad issue and a bad entry_id together, entry_id is met first and its error is
  // the one reported. An object inside a text is not parsed a second time, and an array of the
  // values is not taken by position.
  const Case cases[] = {
      {"no notes", {{"entry_id", ENTRY}, {"issue", "definition"}}, "",
       R"({"entry_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","issue":"definition"})"},
      {"notes null", {{"entry_id", ENTRY}, {"issue", "other"}, {"notes", nullptr}}, "",
       R"({"entry_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","issue":"other"})"},
      {"notes and extra members",
       {{"user", {{"id", 1}}}, {"notes", "wrong\nreading"}, {"issue", "audio"}, {"entry_id", ENTRY}}, "",
       R"({"entry_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","issue":"audio","notes":"wrong\nreading"})"},
      {"upper-case entry_id", {{"entry_id", "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"}, {"issue", "pos"}}, "",
       R"({"entry_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","issue":"pos"})"},
      {"issue as its debug text", {{"entry_id", ENTRY}, {"issue", "Definition"}},
       "unknown variant `Definition`, " + issues},
      {"issue outside the table", {{"entry_id", ENTRY}, {"issue", "typo"}}, "unknown variant `typo`, " + issues},
      {"issue not a text", {{"entry_id", ENTRY}, {"issue", 3}}, "expected value"},
      {"no entry_id", {{"issue", "definition"}}, "missing field `entry_id`"},
      {"no issue", {{"entry_id", ENTRY}}, "missing field `issue`"},
      {"neither", json::object(), "missing field `entry_id`"},
      {"entry_id not a text", {{"entry_id", 5}, {"issue", "definition"}},
       "invalid type: integer `5`, expected a formatted UUID string"},
      {"entry_id not a UUID", {{"entry_id", "entry-5"}, {"issue", "definition"}},
       "UUID parsing failed: invalid uuid: invalid length 7"},
      {"notes a number", {{"entry_id", ENTRY}, {"issue", "definition"}, {"notes", 1}},
       "invalid type: integer `1`, expected a string"},
      {"members in byte order of their names", {{"issue", "bogus"}, {"entry_id", 5}},
       "invalid type: integer `5`, expected a formatted UUID string"},
      {"null", nullptr, "invalid type: null, expected struct CreateFeedbackReportParamsFeedbackReport"},
      {"boolean", true, "invalid type: boolean `true`, expected struct CreateFeedbackReportParamsFeedbackReport"},
      {"number", 12, "invalid type: integer `12`, expected struct CreateFeedbackReportParamsFeedbackReport"},
      {"text holding an object", R"({"entry_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","issue":"pos"})",
       "invalid type: string, expected struct CreateFeedbackReportParamsFeedbackReport"},
      {"an array of the three values", json::array({ENTRY, "spelling", "n"}),
       "invalid type: sequence, expected struct CreateFeedbackReportParamsFeedbackReport"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = from_value<Argument>(c.argument);
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(r), c.error);  // no position: the value was parsed elsewhere
      continue;
    }
    ASSERT_TRUE(r) << error_of(r);
    // The two ways of writing must give the same text, or they could drift apart in member order
    // or in how they treat absent notes.
    auto body = to_value(*r);
    EXPECT_EQ(body.dump(), c.sent);
    EXPECT_EQ(support::json::write(*r), c.sent);
  }
}

// Takes the issue texts through the argument and the answer, which use two separate enums for the
// same set of words.
TEST(WireFeedback, IssueTexts) {
  struct Case {
    std::string text;
    CreateFeedbackReportParamsFeedbackReportIssue issue;
    // The capitalised name from debug_text is for display; as input it is refused, as the row with
    // `Definition` above shows.
    std::string debug;
  };
  using I = CreateFeedbackReportParamsFeedbackReportIssue;
  const Case cases[] = {
      {"definition", I::Definition, "Definition"}, {"pronunciation", I::Pronunciation, "Pronunciation"},
      {"pos", I::Pos, "Pos"},                      {"example", I::Example, "Example"},
      {"spelling", I::Spelling, "Spelling"},       {"audio", I::Audio, "Audio"},
      {"understanding", I::Understanding, "Understanding"}, {"other", I::Other, "Other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = from_value<Argument>(json{{"entry_id", ENTRY}, {"issue", c.text}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->issue, c.issue);
    EXPECT_EQ(debug_text(r->issue), c.debug);
    EXPECT_EQ(to_value(*r)["issue"], c.text);
    auto answer = read<FeedbackReport>(edit(fixture("feedback_report.json"), {{"/issue", c.text}}));
    ASSERT_TRUE(answer);
    // The enums are different types and can't be compared directly. Comparing their numbers holds
    // only while both declare their values in the same order, so a new issue has to go in the same
    // position in both.
    EXPECT_EQ(static_cast<int>(answer->issue), static_cast<int>(c.issue));
  }
}

TEST(WireFeedback, ReadingTheAnswer) {
  const std::string report = fixture("feedback_report.json");
  struct Case {
    std::string name;
    // Each edit is a JSON pointer and a value: std::nullopt removes the member, while nullptr sets
    // it to null. An empty pointer replaces the whole document.
    std::vector<testing::Edit> edits;
    std::string error;
  };
  // The report's id is free text, unlike the argument's entry_id, which must be a UUID. With all
  // four required keys gone, the error names `entry`, the first of them. Errors from nested
  // records come through with their own wording and no mention of the outer record.
  const Case cases[] = {
      {"resolved_at and notes missing", {{"/notes", std::nullopt}}, ""},
      {"resolved_at and notes null", {{"/resolved_at", nullptr}}, ""},
      {"resolved", {{"/resolved_at", "2025-03-02T00:00:00Z"}, {"/notes", "fixed"}}, ""},
      {"id any text", {{"/id", "not a uuid at all"}}, ""},
      {"no user", {{"/user", std::nullopt}}, "missing field `user`"},
      {"user without username", {{"/user/username", std::nullopt}}, "missing field `username`"},
      {"every required key missing",
       {{"/entry", std::nullopt}, {"/id", std::nullopt}, {"/issue", std::nullopt}, {"/user", std::nullopt}},
       "missing field `entry`"},
      {"issue outside the table", {{"/issue", "praise"}},
       "unknown variant `praise`, expected one of `definition`, `pronunciation`, `pos`, `example`, `spelling`, "
       "`audio`, `understanding`, `other`"},
      {"failure inside the entry", {{"/entry/lang", "fra"}}, "unknown variant `fra`, expected `eng` or `jpn`"},
      {"id not a text", {{"/id", 42}}, "invalid type: integer `42`, expected a string"},
      {"not an object", {{"", nlohmann::ordered_json::array()}}, "invalid type: sequence, expected struct FeedbackReport"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // reason_of gives `<read>` for a success, so one comparison covers both outcomes and a row
    // that wrongly reads shows up as a mismatch.
    EXPECT_EQ(reason_of(read<FeedbackReport>(edit(report, c.edits))), c.error.empty() ? "<read>" : c.error);
  }
  // The table shows only that absent members cause no error; this checks that they come out as
  // empty optionals.
  auto bare = read<FeedbackReport>(edit(report, {{"/notes", std::nullopt}}));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->notes || bare->resolved_at);
  EXPECT_EQ(reason_of(read<User>(R"(["a2345678-9abc-4def-8123-456789abcdef","aki"])")),
            "invalid type: sequence, expected struct User");
}

}  // namespace
}  // namespace zintral::api::types
