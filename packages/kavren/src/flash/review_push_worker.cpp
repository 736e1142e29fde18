#include "kavren/flash/review_push_worker.hpp"

#include <algorithm>
#include <bit>
#include <span>

#include <fmt/format.h>

#include "kavren/account.hpp"
#include "kavren/models/columns.hpp"
#include "kavren/srs/session/merge.hpp"
#include "kavren/sync/holds.hpp"
#include "kavren/sync/pass_bound.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"
#include "zintral/endpoints.hpp"

namespace kavren::flash::review_push_worker {
namespace {

namespace wire = zintral::api::types;

constexpr const char* TARGET = "kavren::flash::review_push_worker";

support::Uuid uuid_or_nil(const std::string& text) {
  auto parsed = support::Uuid::parse(text);
  return parsed ? *parsed : support::Uuid{};
}

}  // namespace

wire::ReviewParamsReviewsItem params_item(const Review& review) {
  wire::ReviewParamsReviewsItem item;
  item.id = uuid_or_nil(review.id);
  item.card_id = uuid_or_nil(review.card_id);
  const int64_t rating = std::clamp<int64_t>(review.rating, 1, 4);
  item.rating = *wire::NonZeroU32::create(static_cast<uint32_t>(rating));
  item.reviewed_at = review.reviewed_at;
  item.duration_ms = review.duration_ms;
  if (review.mode == "flip") item.mode = wire::ReviewParamsReviewsItemMode::Flip;
  if (review.mode == "type") item.mode = wire::ReviewParamsReviewsItemMode::Type;
  if (review.session_id) {
    if (auto session = support::Uuid::parse(*review.session_id)) item.session_id = *session;
  }
  return item;
}

support::Result<std::vector<Review>> list_reviews_to_push(const KavrenPool& pool, std::string_view token) {
  return sync::holds::reviews_to_push(pool, token);
}

support::Result<void> mark_reviews_synced(const KavrenPool& pool, const std::vector<Review>& batch,
                                          support::Instant now) {
  if (batch.empty()) return support::ok();
  auto conn = TRY(pool.get());
  std::string marks;
  for (size_t i = 0; i < batch.size(); ++i) marks += i == 0 ? "?" : ", ?";
  auto st = TRY(conn->prepare(fmt::format("UPDATE reviews SET synced_at = ? WHERE id IN ({})", marks)));
  TRY(st.bind(1, models::store_text(now)));
  for (size_t i = 0; i < batch.size(); ++i) TRY(st.bind(static_cast<int>(i + 2), batch[i].id));
  TRY(st.run());
  return support::ok();
}

namespace {

// Sends one batch. A batch the server refuses for good is halved until the
// refused reviews are found: they wait here, the others go through. `budget`
// bounds the requests of the split: a server refusing every review must not
// cost two requests per review; what the budget does not reach waits, not
// held, for the next pass. Returns true when the pass's breaker held the
// request back: `left` reviews (this batch's and the rest) wait for the next
// pass.
bool send_batch(const sync::PassContext& pass, std::span<const Review> batch, size_t left, size_t& budget) {
  const KavrenPool& pool = pass.pool;
  if (budget == 0) return false;
  --budget;
  wire::ReviewParams params;
  params.reviews.reserve(batch.size());
  for (const Review& review : batch) params.reviews.push_back(params_item(review));
  auto answer = zintral::create_reviews(pass.caller(), params);
  if (!answer) {
    if (sync::left_for_next_pass(TARGET, "push reviews", left, "review", answer.error())) return true;
    if (!sync::holds::refused_for_good(answer.error())) {
      LOG_WARN(TARGET, "push reviews: {}", answer.error().display());
      return false;
    }
    if (batch.size() > 1) {
      const size_t half = batch.size() / 2;
      if (send_batch(pass, batch.first(half), left, budget)) return true;
      return send_batch(pass, batch.subspan(half), left - half, budget);
    }
    LOG_WARN(TARGET, "push reviews: {}", answer.error().display());
    if (auto held = sync::holds::refuse(pool, sync::holds::REVIEW, batch.front().id, "", answer.error().full(),
                                          pass.clock.now());
        !held) {
      LOG_ERROR(TARGET, "hold refused review failed: {}", held.error().display());
    }
    return false;
  }
  if (auto marked = mark_reviews_synced(pool, {batch.begin(), batch.end()}, pass.clock.now()); !marked) {
    LOG_ERROR(TARGET, "mark reviews synced failed: {}", marked.error().display());
  }
  if (auto applied = srs::session::apply_holder_refs(pool, answer->sessions); !applied) {
    LOG_ERROR(TARGET, "review session holders failed: {}", applied.error().display());
  }
  return false;
}

}  // namespace

support::Result<void> run(const sync::PassContext& pass) {
  const std::vector<Review> reviews = TRY(list_reviews_to_push(pass.pool, pass.account.token));
  LOG_DEBUG(TARGET, "{} reviews to push", reviews.size());
  const std::span<const Review> all(reviews);
  for (size_t start = 0; start < reviews.size(); start += BATCH_SIZE) {
    const size_t size = std::min(BATCH_SIZE, reviews.size() - start);
    // What finding one refused review takes: the batch, then two halves a level.
    size_t budget = 2 * static_cast<size_t>(std::bit_width(size)) + 1;
    if (send_batch(pass, all.subspan(start, size), reviews.size() - start, budget)) break;
  }
  return support::ok();
}

}  // namespace kavren::flash::review_push_worker
