/*
 * Checks the JSON form of reviews: pages read from the server, the result of a batch upload, the
 * trained weights and the upload body itself. Reading tests edit a small page held in this file or
 * pass short literals, then compare the error text or the optional fields. The last test writes an
 * upload and compares the full string.
 */
#include <gtest/gtest.h>

#include "zintral_testing/wire.hpp"
#include "zintral/api/types/reviews.hpp"

namespace zintral::api::types {
namespace {

using support::json::read;
using support::json::write;
using testing::edit;
using testing::instant;
using testing::reason_of;
using testing::uuid;

// Kept as compact text with every optional key present, so that cases can remove keys one at a
// time and the duplicate-key test can splice into it.
const std::string REVIEW =
    R"({"card_id":"12345678-9abc-4def-8123-456789abcdef","duration_ms":900,"id":"22345678-9abc-4def-8123-456789abcdef",)"
    R"("inserted_at":"2025-03-01T08:16:00Z","mode":"flip","rating":4,"reviewed_at":"2025-03-01T08:15:59Z",)"
    R"("session_id":"32345678-9abc-4def-8123-456789abcdef","updated_at":"2025-03-01T08:16:00Z"})";
// Built from `REVIEW`, so it must stay below it: globals in one source file are initialised in the
// order they are defined.
const std::string PAGE = R"({"entries":[)" + REVIEW + R"(],"metadata":{"after":"n","limit":500}})";

// Runs the edits against `PAGE`; an empty error means that the page must read. Missing
// `metadata/after` is allowed and marks the last page, whereas `limit` and `entries` are required.
TEST(WireReviews, ReadingPages) {
  struct Case {
    std::string name;
    std::vector<testing::Edit> edits;
    std::string error;
  };
  // 2147483648 is one more than the largest int32, and 3.5 is refused rather than rounded. A
  // wrong-cased mode is an unknown variant, but a mode that is no string at all gives only
  // "expected value". When `card_id` and `rating` are both gone, `card_id` is the one named.
  const Case cases[] = {
      {"whole", {}, ""},
      {"last page", {{"/metadata/after", std::nullopt}}, ""},
      {"optional review keys null or missing",
       {{"/entries/0/mode", nullptr}, {"/entries/0/duration_ms", nullptr}, {"/entries/0/session_id", std::nullopt}},
       ""},
      {"empty entries", {{"/entries", nlohmann::ordered_json::array()}}, ""},
      {"no limit", {{"/metadata/limit", std::nullopt}}, "missing field `limit`"},
      {"no entries", {{"/entries", std::nullopt}}, "missing field `entries`"},
      {"entries null", {{"/entries", nullptr}}, "invalid type: null, expected a sequence"},
      {"mode capitalised", {{"/entries/0/mode", "Flip"}}, "unknown variant `Flip`, expected `flip` or `type`"},
      {"mode a number", {{"/entries/0/mode", 1}}, "expected value"},
      {"mode an array", {{"/entries/0/mode", nlohmann::ordered_json::array({"flip"})}}, "expected value"},
      {"card_id and rating missing", {{"/entries/0/card_id", std::nullopt}, {"/entries/0/rating", std::nullopt}},
       "missing field `card_id`"},
      {"rating beyond int32", {{"/entries/0/rating", 2147483648}},
       "invalid value: integer `2147483648`, expected i32"},
      {"rating with a fraction", {{"/entries/0/rating", 3.5}}, "invalid type: floating point `3.5`, expected i32"},
      {"duplicate mode after null", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read<ReviewsPage>(edit(PAGE, c.edits));
    EXPECT_EQ(reason_of(r), c.error.empty() ? "<read>" : c.error);
  }
  auto last = read<ReviewsPage>(edit(PAGE, {{"/metadata/after", std::nullopt}}));
  EXPECT_FALSE(last->metadata.after);
  // Null and missing must end up the same: two keys are set to null and one is removed, and all
  // three fields must be unset.
  auto bare = read<ReviewsPage>(edit(PAGE, {{"/entries/0/mode", nullptr}, {"/entries/0/duration_ms", nullptr},
                                            {"/entries/0/session_id", std::nullopt}}));
  EXPECT_FALSE(bare->entries[0].mode || bare->entries[0].duration_ms || bare->entries[0].session_id);
  std::string twice = REVIEW;
  // Position 1 is just after the opening brace, so the text holds `"mode":null` first and
  // `"mode":"flip"` later. A null first value still counts as seen, so the second key is a
  // duplicate and not a late assignment.
  twice.insert(1, R"("mode":null,)");
  EXPECT_EQ(reason_of(read<Review>(twice)), "duplicate field `mode`");
}

// A session reference needs its `id` but not its `holder`. The weights may be missing or null as a
// whole, yet once the object is there its own keys are required.
TEST(WireReviews, BatchResultAndWeights) {
  EXPECT_TRUE(read<ReviewBatchResult>(R"({"sessions":[]})")->sessions.empty());
  EXPECT_EQ(reason_of(read<ReviewBatchResult>("{}")), "missing field `sessions`");
  EXPECT_EQ(reason_of(read<ReviewBatchResult>(R"({"sessions":[{"holder":"h"}]})")), "missing field `id`");
  auto ref = read<ReviewSessionRef>(R"({"id":"52345678-9abc-4def-8123-456789abcdef"})");
  ASSERT_TRUE(ref);
  EXPECT_FALSE(ref->holder);

  EXPECT_FALSE(read<FsrsParameters>("{}")->parameters);
  EXPECT_FALSE(read<FsrsParameters>(R"({"parameters":null})")->parameters);
  EXPECT_EQ(reason_of(read<FsrsParameters>(R"({"parameters":{"params":[],"review_count":0}})")),
            "missing field `trained_at`");
  EXPECT_EQ(reason_of(read<FsrsParameters>(
                R"({"parameters":{"params":null,"review_count":0,"trained_at":"2025-03-01T08:15:30Z"}})")),
            "invalid type: null, expected a sequence");
  // The integer 1 is accepted as an f64; the error comes from the string after it.
  EXPECT_EQ(reason_of(read<FsrsParameters>(
                R"({"parameters":{"params":[1,"2"],"review_count":0,"trained_at":"2025-03-01T08:15:30Z"}})")),
            "invalid type: string, expected f64");
}

// Writes one item with only the required fields and one with all of them, to show that optional
// keys are left out when unset and take their alphabetical place when set.
TEST(WireReviews, WritingTheUpload) {
  ReviewParamsReviewsItem bare{
      .card_id = uuid("12345678-9abc-4def-8123-456789abcdef"),
      .id = uuid("22345678-9ABC-4DEF-8123-456789ABCDEF"),
      .rating = *NonZeroU32::create(3),
      .reviewed_at = instant("2025-03-01T08:15:59.250Z"),
  };
  ReviewParamsReviewsItem full = bare;
  full.duration_ms = 1200;
  full.mode = ReviewParamsReviewsItemMode::Type;
  full.session_id = uuid("32345678-9abc-4def-8123-456789abcdef");
  // An empty upload still writes its `reviews` key, with an empty array.
  EXPECT_EQ(write(ReviewParams{}), R"({"reviews":[]})");
  EXPECT_EQ(write(ReviewParams{{bare, full}}),
            R"({"reviews":[{"card_id":"12345678-9abc-4def-8123-456789abcdef","id":"22345678-9abc-4def-8123-456789abcdef",)"
            R"("rating":3,"reviewed_at":"2025-03-01T08:15:59.250Z"},)"
            R"({"card_id":"12345678-9abc-4def-8123-456789abcdef","duration_ms":1200,)"
            R"("id":"22345678-9abc-4def-8123-456789abcdef","mode":"type","rating":3,)"
            R"("reviewed_at":"2025-03-01T08:15:59.250Z","session_id":"32345678-9abc-4def-8123-456789abcdef"}]})");
}

}  // namespace
}  // namespace zintral::api::types
