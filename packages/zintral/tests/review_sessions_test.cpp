/*
 * Checks how review sessions, pages of them, the open-session answer and the update and heartbeat
 * bodies map to and from JSON. The reading tests start from a fixture document, change it with
 * edits and compare the outcome, either a clean read or the exact error text. The writing test
 * goes the other way and compares the whole output string, so key order and number format count
 * too. Nothing here touches the network.
 */
#include <gtest/gtest.h>

#include "zintral_testing/wire.hpp"
#include "zintral/api/types/review_sessions.hpp"

namespace zintral::api::types {
namespace {

using support::json::read;
using support::json::write;
using testing::edit;
using testing::fixture;
using testing::instant;
using testing::reason_of;
using testing::uuid;

// Each case changes one good session and names the error it should give, with an empty string for
// a read that succeeds. In an edit, `nullptr` puts a JSON null at the path, while `std::nullopt`
// takes the key away, which is why the two give different errors for `queue_ids`.
TEST(WireReviewSessions, ReadingSessions) {
  const std::string session = fixture("review_session.json");
  struct Case {
    std::string name;
    std::vector<testing::Edit> edits;
    std::string error;
  };
  // Some rows sit on an edge. 2025 is no leap year, so February 29 is out of range.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, and 4294967296 is 2^32, which would
  // wrap to 0 in 32 bits. With both `expired` and `id` gone, only `expired` is reported. The empty
  // path in the last row replaces the whole document.
  const Case cases[] = {
      {"six optional keys null or missing",
       {{"/holder", nullptr}, {"/ended_at", std::nullopt}, {"/ended_by", std::nullopt},
        {"/budget_minutes", std::nullopt}, {"/accuracy", std::nullopt}, {"/holder_seen_at", nullptr}},
       ""},
      {"empty queue", {{"/queue_ids", nlohmann::ordered_json::array()}}, ""},
      {"no queue_ids", {{"/queue_ids", std::nullopt}}, "missing field `queue_ids`"},
      {"no graded_card_ids", {{"/graded_card_ids", std::nullopt}}, "missing field `graded_card_ids`"},
      {"queue_ids null", {{"/queue_ids", nullptr}}, "invalid type: null, expected a sequence"},
      {"queue element not a UUID", {{"/queue_ids/0", 5}}, "invalid type: integer `5`, expected a formatted UUID string"},
      {"expired and id missing", {{"/expired", std::nullopt}, {"/id", std::nullopt}}, "missing field `expired`"},
      {"ended_by unknown", {{"/ended_by", "crashed"}},
       "unknown variant `crashed`, expected one of `timer`, `drained`, `user`, `expired`, `superseded`"},
      {"surface unknown", {{"/surface", "mobile"}},
       "unknown variant `mobile`, expected one of `www`, `desktop`, `extension`"},
      {"local date not a date", {{"/started_local_date", "2025-02-29"}}, "invalid date: input is out of range"},
      {"active_ms beyond int32 reads", {{"/active_ms", 9007199254740993}}, ""},
      {"answered beyond int32", {{"/answered", 4294967296}}, "invalid value: integer `4294967296`, expected i32"},
      {"not an object", {{"", "text"}}, "invalid type: string, expected struct ReviewSession"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read<ReviewSession>(edit(session, c.edits));
    // `reason_of` gives "<read>" for a success, so a case that should read but fails shows its
    // error text here.
    EXPECT_EQ(reason_of(r), c.error.empty() ? "<read>" : c.error);
  }
  // The table only proves that these six keys may be absent; this second read proves that they
  // then come out unset rather than as zeros or empty strings.
  auto open = read<ReviewSession>(edit(session, {{"/holder", nullptr}, {"/ended_at", std::nullopt},
                                                 {"/ended_by", std::nullopt}, {"/budget_minutes", std::nullopt},
                                                 {"/accuracy", std::nullopt}, {"/holder_seen_at", nullptr}}));
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->holder || open->ended_at || open->ended_by || open->budget_minutes || open->accuracy ||
               open->holder_seen_at);
}

// Errors inside an entry or the metadata must come through the page unchanged, without a path or
// other prefix.
TEST(WireReviewSessions, PagesAndOpenSession) {
  const std::string session = fixture("review_session.json");
  // The fixture is pasted in as text, so its own keys are reached under `/entries/0`.
  const std::string page = R"({"entries":[)" + session + R"(],"metadata":{"after":"x","limit":10}})";
  EXPECT_EQ(reason_of(read<ReviewSessionsPage>(edit(page, {{"/metadata", std::nullopt}}))),
            "missing field `metadata`");
  EXPECT_FALSE(read<ReviewSessionsPage>(edit(page, {{"/metadata/after", std::nullopt}}))->metadata.after);
  EXPECT_EQ(reason_of(read<ReviewSessionsPage>(edit(page, {{"/entries/0/ended_by", "Timer"}}))),
            "unknown variant `Timer`, expected one of `timer`, `drained`, `user`, `expired`, `superseded`");
  EXPECT_EQ(reason_of(read<ReviewSessionsPage>(edit(page, {{"/metadata", nullptr}}))),
            "invalid type: null, expected struct ReviewSessionsPageMetadata");

  const std::string open = fixture("open_review_session.json");
  EXPECT_FALSE(read<OpenReviewSession>(edit(open, {{"/session", nullptr}}))->session);
  EXPECT_FALSE(read<OpenReviewSession>(edit(open, {{"/session", std::nullopt}}))->session);
  EXPECT_EQ(reason_of(read<OpenReviewSession>(edit(open, {{"/feeds", std::nullopt}}))), "missing field `feeds`");
  EXPECT_EQ(reason_of(read<OpenReviewSession>(edit(open, {{"/feeds", nullptr}}))),
            "invalid type: null, expected struct FeedHeads");
  // `feeds` itself must be an object, but each head in it may be missing: `{}` reads and equals a
  // default `FeedHeads`.
  auto empty_heads = read<OpenReviewSession>(edit(open, {{"/feeds", nlohmann::ordered_json::object()}}));
  ASSERT_TRUE(empty_heads);
  EXPECT_EQ(empty_heads->feeds, FeedHeads{});
}

// Keys come out in alphabetical order whatever the order of assignment, and unset fields are left
// out instead of being written as null.
TEST(WireReviewSessions, WritingUpdatesAndHeartbeats) {
  ReviewSessionUpdateParams u;
  u.updated_at = instant("2025-03-01T09:00:00Z");
  EXPECT_EQ(write(u), R"({"updated_at":"2025-03-01T09:00:00Z"})");
  // Too large for 32 bits, so a narrower field would show up as a changed number in the output.
  u.active_ms = 5400000000;
  u.budget_minutes = 15;
  u.ended_at = instant("2025-03-01T09:00:00.000250Z");
  u.ended_by = ReviewSessionUpdateParamsEndedBy::Superseded;
  // A zero that was set is still written; only an unset field is dropped.
  u.extended_minutes = 0;
  u.holder = "desktop:abc";
  u.planned_cards = 20;
  u.queue_ids = {uuid("12345678-9abc-4def-8123-456789abcdef")};
  u.started_at = instant("2025-03-01T08:40:00Z");
  u.started_local_date = support::Date{2025, 3, 1};
  u.surface = ReviewSessionUpdateParamsSurface::Desktop;
  u.utc_offset_minutes = -90;
  EXPECT_EQ(write(u),
            R"({"active_ms":5400000000,"budget_minutes":15,"ended_at":"2025-03-01T09:00:00.000250Z",)"
            R"("ended_by":"superseded","extended_minutes":0,"holder":"desktop:abc","planned_cards":20,)"
            R"("queue_ids":["12345678-9abc-4def-8123-456789abcdef"],"started_at":"2025-03-01T08:40:00Z",)"
            R"("started_local_date":"2025-03-01","surface":"desktop","updated_at":"2025-03-01T09:00:00Z",)"
            R"("utc_offset_minutes":-90})");
  EXPECT_EQ(write(ReviewSessionHeartbeatParams{0, "desktop:abc"}), R"({"active_ms":0,"holder":"desktop:abc"})");
}

}  // namespace
}  // namespace zintral::api::types
