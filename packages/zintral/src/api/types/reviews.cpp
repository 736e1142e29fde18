/*
 * Instantiates the JSON support for the review types in this one source file, matching the extern
 * lines of the header; the two upload types get the write-only form.
 */
#include "zintral/api/types/reviews.hpp"

SUPPORT_JSON_INSTANTIATE(zintral::api::types::Review);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::ReviewsPageMetadata);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::ReviewsPage);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::ReviewSessionRef);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::ReviewBatchResult);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::FsrsParametersParameters);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::FsrsParameters);
SUPPORT_JSON_INSTANTIATE_WRITE_ONLY(zintral::api::types::ReviewParamsReviewsItem);
SUPPORT_JSON_INSTANTIATE_WRITE_ONLY(zintral::api::types::ReviewParams);
