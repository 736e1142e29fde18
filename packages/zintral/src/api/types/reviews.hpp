// Reviews: the upload and its answer, the review change feed, and the
// trained scheduling weights.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"
#include "zintral/api/types/conventions.hpp"

namespace zintral::api::types {

// Two separate types with the same members: ReviewMode belongs to a Review, the other to an item
// of the upload, and a value of one does not convert to the other by itself.
enum class ReviewMode { Flip, Type };
enum class ReviewParamsReviewsItemMode { Flip, Type };
// The texts are listed in the order of the enumerators, Flip with "flip" and Type with "type"; a
// new or moved enumerator needs its text at the same position.
constexpr auto json_enum(support::json::tag<ReviewMode>) { return support::json::texts<ReviewMode>("flip", "type"); }
constexpr auto json_enum(support::json::tag<ReviewParamsReviewsItemMode>) {
  return support::json::texts<ReviewParamsReviewsItemMode>("flip", "type");
}
constexpr std::string_view to_string(ReviewMode m) { return support::json::enum_text(m); }

// A review as it is read back. It carries inserted_at and updated_at, which the upload item lacks,
// and its optional fields keep an absent value apart from a zero one.
struct Review {
  support::Uuid card_id;
  std::optional<int32_t> duration_ms;
  support::Uuid id;
  support::Instant inserted_at;
  std::optional<ReviewMode> mode;
  // Signed and zero by default, unlike the NonZeroU32 of the upload, so this type can hold a 0
  // that the upload item can't.
  int32_t rating = 0;
  support::Instant reviewed_at;
  std::optional<support::Uuid> session_id;
  support::Instant updated_at;
  bool operator==(const Review&) const = default;
};

struct ReviewsPageMetadata {
  std::optional<std::string> after;
  std::optional<std::string> before;
  int32_t limit = 0;
  bool operator==(const ReviewsPageMetadata&) const = default;
};

struct ReviewsPage {
  std::vector<Review> entries;
  ReviewsPageMetadata metadata;
  bool operator==(const ReviewsPage&) const = default;
};

struct ReviewSessionRef {
  std::optional<std::string> holder;
  support::Uuid id;
  bool operator==(const ReviewSessionRef&) const = default;
};

struct ReviewBatchResult {
  std::vector<ReviewSessionRef> sessions;
  bool operator==(const ReviewBatchResult&) const = default;
};

struct FsrsParametersParameters {
  std::vector<double> params;
  int32_t review_count = 0;
  support::Instant trained_at;
  bool operator==(const FsrsParametersParameters&) const = default;
};

// The optional tells an answer without parameters from one whose params list is merely empty.
struct FsrsParameters {
  std::optional<FsrsParametersParameters> parameters;
  bool operator==(const FsrsParameters&) const = default;
};

// One review to upload. It is registered for writing only, so parsing JSON into it would first
// need both its extern and its instantiation changed to the full form.
struct ReviewParamsReviewsItem {
  support::Uuid card_id;
  std::optional<int32_t> duration_ms;
  support::Uuid id;
  std::optional<ReviewParamsReviewsItemMode> mode;
  // The type excludes zero, so the default is 1 and not the usual 0; the dereference relies on
  // create accepting that constant.
  NonZeroU32 rating = *NonZeroU32::create(1);
  support::Instant reviewed_at;
  std::optional<support::Uuid> session_id;
  bool operator==(const ReviewParamsReviewsItem&) const = default;
};

struct ReviewParams {
  std::vector<ReviewParamsReviewsItem> reviews;
  bool operator==(const ReviewParams&) const = default;
};

// Pairs each JSON name with its member pointer; the tag argument only selects the overload. A
// member added to Review but left out here would still take part in operator== yet be missing from
// the record.
constexpr auto json_record(support::json::tag<Review>) {
  using support::json::field;
  using R = Review;
  return support::json::record<R>("Review", field("card_id", &R::card_id), field("duration_ms", &R::duration_ms),
                                  field("id", &R::id), field("inserted_at", &R::inserted_at),
                                  field("mode", &R::mode), field("rating", &R::rating),
                                  field("reviewed_at", &R::reviewed_at), field("session_id", &R::session_id),
                                  field("updated_at", &R::updated_at));
}
constexpr auto json_record(support::json::tag<ReviewsPageMetadata>) {
  using support::json::field;
  using R = ReviewsPageMetadata;
  return support::json::record<R>("ReviewsPageMetadata", field("after", &R::after), field("before", &R::before),
                                  field("limit", &R::limit));
}
// entries and metadata are records themselves, so their own json_record overloads describe what is
// nested inside.
constexpr auto json_record(support::json::tag<ReviewsPage>) {
  using support::json::field;
  using R = ReviewsPage;
  return support::json::record<R>("ReviewsPage", field("entries", &R::entries), field("metadata", &R::metadata));
}
constexpr auto json_record(support::json::tag<ReviewSessionRef>) {
  using support::json::field;
  using R = ReviewSessionRef;
  return support::json::record<R>("ReviewSessionRef", field("holder", &R::holder), field("id", &R::id));
}
constexpr auto json_record(support::json::tag<ReviewBatchResult>) {
  using support::json::field;
  using R = ReviewBatchResult;
  return support::json::record<R>("ReviewBatchResult", field("sessions", &R::sessions));
}
constexpr auto json_record(support::json::tag<FsrsParametersParameters>) {
  using support::json::field;
  using R = FsrsParametersParameters;
  return support::json::record<R>("FsrsParametersParameters", field("params", &R::params),
                                  field("review_count", &R::review_count), field("trained_at", &R::trained_at));
}
constexpr auto json_record(support::json::tag<FsrsParameters>) {
  using support::json::field;
  using R = FsrsParameters;
  return support::json::record<R>("FsrsParameters", field("parameters", &R::parameters));
}
// The names are string literals independent of the members: renaming a member leaves the JSON as
// it was, while changing a literal changes what is sent.
constexpr auto json_record(support::json::tag<ReviewParamsReviewsItem>) {
  using support::json::field;
  using R = ReviewParamsReviewsItem;
  return support::json::record<R>("ReviewParamsReviewsItem", field("card_id", &R::card_id),
                                  field("duration_ms", &R::duration_ms), field("id", &R::id),
                                  field("mode", &R::mode), field("rating", &R::rating),
                                  field("reviewed_at", &R::reviewed_at), field("session_id", &R::session_id));
}
constexpr auto json_record(support::json::tag<ReviewParams>) {
  using support::json::field;
  using R = ReviewParams;
  return support::json::record<R>("ReviewParams", field("reviews", &R::reviews));
}

}  // namespace zintral::api::types

// These lines have their counterparts in the source file, and both sides must agree on the form,
// full or write-only; a type added here needs its instantiation there.
SUPPORT_JSON_EXTERN(zintral::api::types::Review);
SUPPORT_JSON_EXTERN(zintral::api::types::ReviewsPageMetadata);
SUPPORT_JSON_EXTERN(zintral::api::types::ReviewsPage);
SUPPORT_JSON_EXTERN(zintral::api::types::ReviewSessionRef);
SUPPORT_JSON_EXTERN(zintral::api::types::ReviewBatchResult);
SUPPORT_JSON_EXTERN(zintral::api::types::FsrsParametersParameters);
SUPPORT_JSON_EXTERN(zintral::api::types::FsrsParameters);
SUPPORT_JSON_EXTERN_WRITE_ONLY(zintral::api::types::ReviewParamsReviewsItem);
SUPPORT_JSON_EXTERN_WRITE_ONLY(zintral::api::types::ReviewParams);
