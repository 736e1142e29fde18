// Sends the signed-in user's unsent reviews in batches of 500, marks each
// accepted batch synced and applies the session holders of its answer.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "kavren/pool.hpp"
#include "kavren/models/review.hpp"
#include "kavren/sync/context.hpp"
#include "support/error.hpp"
#include "zintral/api/types/reviews.hpp"

namespace kavren::flash::review_push_worker {

using models::review::Review;

inline constexpr std::size_t BATCH_SIZE = 500;

// Fails only when the dirty reviews cannot be listed.
support::Result<void> run(const sync::PassContext& pass);
// The unsent reviews of the account whose token this is; none once it is gone.
support::Result<std::vector<Review>> list_reviews_to_push(const KavrenPool& pool, std::string_view token);
// The wire item of one row: ratings clamped to 1..4, unknown modes and
// session ids left out, unreadable ids sent as the nil UUID.
zintral::api::types::ReviewParamsReviewsItem params_item(const Review& review);
// Marks them synced at `now`.
support::Result<void> mark_reviews_synced(const KavrenPool& pool, const std::vector<Review>& batch,
                                          support::Instant now);

}  // namespace kavren::flash::review_push_worker
