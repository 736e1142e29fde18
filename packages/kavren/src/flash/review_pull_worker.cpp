#include "kavren/flash/review_pull_worker.hpp"

#include "kavren/account.hpp"
#include "kavren/flash/feed.hpp"
#include "kavren/models/review.hpp"
#include "support/log.hpp"
#include "zintral/api/types/reviews.hpp"

namespace kavren::flash::review_pull_worker {
namespace {

namespace wire = zintral::api::types;

constexpr const char* TARGET = "kavren::flash::review_pull_worker";

models::review::Review local_row(const wire::Review& entry, const std::optional<std::string>& user_id) {
  models::review::Review row;
  row.id = entry.id.to_string();
  row.card_id = entry.card_id.to_string();
  row.rating = entry.rating;
  row.reviewed_at = entry.reviewed_at;
  // Stored as already sent: it came from the server.
  row.synced_at = entry.updated_at;
  row.duration_ms = entry.duration_ms;
  if (entry.mode) row.mode = std::string(wire::to_string(*entry.mode));
  row.user_id = user_id;
  if (entry.session_id) row.session_id = entry.session_id->to_string();
  return row;
}

}  // namespace

support::Result<std::optional<support::Instant>> run(const KavrenPool& pool, std::string_view token,
                                                     std::optional<support::Instant> since) {
  const auto user_id = TRY(account::current_user_id(pool));
  std::optional<support::Instant> cursor;
  TRY(feed::walk<wire::ReviewsPage>("reviews/modifications", token, since,
                                    [&](const wire::ReviewsPage& page) -> support::Result<void> {
                                      LOG_DEBUG(TARGET, "{} reviews pulled", page.entries.size());
                                      auto conn = TRY(pool.get());
                                      for (const auto& entry : page.entries) {
                                        feed::raise(cursor, entry.updated_at);
                                        TRY(models::review::insert_review_or_ignore(*conn, local_row(entry, user_id)));
                                      }
                                      return support::ok();
                                    }));
  return cursor;
}

}  // namespace kavren::flash::review_pull_worker
