#include "kavren/flash/review_pull_worker.hpp"

#include <fmt/format.h>

#include "kavren/account.hpp"
#include "kavren/flash/feed.hpp"
#include "kavren/models/columns.hpp"
#include "kavren/models/review.hpp"
#include "support/log.hpp"
#include "zintral/api/types/reviews.hpp"

namespace kavren::flash::review_pull_worker {
namespace {

namespace wire = zintral::api::types;

constexpr const char* TARGET = "kavren::flash::review_pull_worker";

// The review, unless one with its id is stored, while the pass's account is
// still the stored one: a page that arrives after a sign-out writes nothing.
constexpr std::string_view INSERT_FOR_ACCOUNT =
    "INSERT INTO reviews (id, card_id, rating, reviewed_at, synced_at, duration_ms, mode, user_id, session_id) "
    "SELECT ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM accounts WHERE user_id = ? AND token = ?) "
    "ON CONFLICT (id) DO NOTHING";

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

support::Result<std::optional<support::Instant>> run(const sync::PassContext& pass,
                                                     std::optional<support::Instant> since) {
  const KavrenPool& pool = pass.pool;
  const Account& account = pass.account;
  std::optional<support::Instant> cursor;
  TRY(feed::walk<wire::ReviewsPage>(
      "reviews/modifications", pass.caller(), since, [&](const wire::ReviewsPage& page) -> support::Result<void> {
        LOG_DEBUG(TARGET, "{} reviews pulled", page.entries.size());
        auto conn = TRY(pool.get());
        TRY(account::require_stored(*conn, account));
        // One statement for the page; each row is still its own commit.
        auto insert = TRY(conn->prepare(INSERT_FOR_ACCOUNT));
        for (const auto& entry : page.entries) {
          feed::raise(cursor, entry.updated_at);
          const auto r = local_row(entry, account.user_id);
          TRY(insert.bind_all(r.id, r.card_id, r.rating, models::store_text(r.reviewed_at),
                              models::store_text(r.synced_at), r.duration_ms, r.mode, r.user_id, r.session_id,
                              account.user_id, account.token));
          TRY(insert.run());
          TRY(insert.reset());
        }
        return support::ok();
      }));
  return cursor;
}

}  // namespace kavren::flash::review_pull_worker
