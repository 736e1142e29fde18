/*
 * Runs the stages of a card sync in a fixed order, each push and pull handed to its own worker,
 * and counts the rows still unsynced. Each pull starts from a cursor kept on the account, and the
 * cursor it returns is stored before the next stage starts. A later failure therefore leaves the
 * progress of earlier stages in place. The cursors and the token come from the account as passed
 * in, which is not read again between stages.
 */
#include "kavren/flash/sync_cards.hpp"

#include <fmt/format.h>

#include "kavren/account.hpp"
#include "kavren/flash/pull_worker.hpp"
#include "kavren/flash/push_worker.hpp"
#include "kavren/flash/review_pull_worker.hpp"
#include "kavren/flash/review_push_worker.hpp"
#include "kavren/flash/session_pull_worker.hpp"
#include "kavren/flash/session_push_worker.hpp"
#include "kavren/srs/parameters.hpp"
#include "kavren/sync/holds.hpp"
#include "meklo/build_settings.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"

namespace kavren::flash::replicator {
namespace {

constexpr const char* TARGET = "kavren::flash::replicator";

// Rows the server refused for good do not count: they wait for a change.
const std::string COUNT_CARDS =
    fmt::format("SELECT count(*) FROM cards WHERE user_id = ? AND synced_at IS NULL AND NOT {}", sync::holds::CARD_HELD);
const std::string COUNT_REVIEWS = fmt::format(
    "SELECT count(*) FROM reviews WHERE user_id = ? AND synced_at IS NULL AND NOT {}", sync::holds::REVIEW_HELD);
const std::string COUNT_SESSIONS =
    fmt::format("SELECT count(*) FROM review_sessions WHERE user_id = ? AND synced_at IS NULL AND NOT {}",
                sync::holds::SESSION_HELD);

}  // namespace

support::Result<void> sync_cards(const KavrenPool& pool, const sync::ProgressCallback& progress) {
  auto account = TRY(account::get_account(pool));
  if (!account) {
    LOG_DEBUG(TARGET, "no account for card sync");
    return support::ok();
  }
  return sync_cards(pool, *account, progress);
}

support::Result<void> sync_cards(const KavrenPool& pool, const Account& account,
                                 const sync::ProgressCallback& progress) {
  const std::string& token = account.token;

  // Runs before the first push, so that rows released here can go out in this same pass. A failure
  // is only logged, and the sync goes on without the release.
  if (auto released = sync::holds::release_due(pool, support::system_clock().now(), meklo::build_settings::VERSION);
      !released) {
    LOG_WARN(TARGET, "held rows not released: {}", released.error().display());
  }
  TRY(push_worker::run(pool, token));
  // Without an instant from the pull the stored cursor stays as it was, and the next pass starts
  // from the same place.
  if (auto at = TRY(pull_worker::run(pool, account, account.synced_at))) {
    TRY(account::update_account_synced_at(pool, account, *at));
  }
  LOG_DEBUG(TARGET, "cards synced");
  // The callback may be empty. It is called once the card cursor is stored, and a failure in the
  // reviews or later does not take it back.
  if (progress) progress(sync::CardsPulled{});

  TRY(review_push_worker::run(pool, token));
  if (auto at = TRY(review_pull_worker::run(pool, account, account.reviews_synced_at))) {
    TRY(account::update_account_reviews_synced_at(pool, account, *at));
  }
  LOG_DEBUG(TARGET, "reviews synced");

  TRY(session_push_worker::run(pool, token));
  if (auto at = TRY(session_pull_worker::run(pool, account, account.review_sessions_synced_at))) {
    TRY(account::update_account_review_sessions_synced_at(pool, account, *at));
  }
  LOG_DEBUG(TARGET, "review sessions synced");

  TRY(srs::parameters::pull(pool, account));
  LOG_DEBUG(TARGET, "fsrs parameters synced");
  return support::ok();
}

support::Result<bool> has_unpushed_rows(const KavrenPool& pool, std::string_view user_id) {
  auto conn = TRY(pool.get());
  const std::string id(user_id);
  int64_t total = 0;
  // The three counts are summed on one connection: 0 cards, 2 reviews and 1 session give 3, hence
  // true. A failed query returns its error rather than false.
  for (const std::string* sql : {&COUNT_CARDS, &COUNT_REVIEWS, &COUNT_SESSIONS}) {
    total += TRY(conn->query_one<int64_t>(*sql, id));
  }
  return total > 0;
}

}  // namespace kavren::flash::replicator
