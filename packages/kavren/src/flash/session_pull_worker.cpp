/*
 * Walks the review session feed and merges each entry into the local store. An entry that fails by
 * itself is recorded and the walk goes on, while a vanished account or a passing failure ends it.
 * The cursor and the merge flag gathered on the way go to `failures.finish`, which decides the
 * result.
 */
#include "kavren/flash/session_pull_worker.hpp"

#include "kavren/account.hpp"
#include "kavren/flash/feed.hpp"
#include "kavren/srs/session/merge.hpp"
#include "support/log.hpp"
#include "zintral/api/types/review_sessions.hpp"

namespace kavren::flash::session_pull_worker {
namespace {

namespace wire = zintral::api::types;

constexpr const char* TARGET = "kavren::flash::session_pull_worker";

}  // namespace

support::Result<std::optional<support::Instant>> run(const sync::PassContext& pass,
                                                     std::optional<support::Instant> since) {
  const KavrenPool& pool = pass.pool;
  const Account& account = pass.account;
  std::optional<support::Instant> cursor;
  bool all_merged = true;
  feed::EntryFailures failures(sync::holds::SESSION_FEED, pass.clock.now());
  // The failure record picks the starting point; finish still gets the caller's own `since`.
  const auto from = TRY(failures.start(pool, since));
  auto walked = feed::walk<wire::ReviewSessionsPage>(
      "reviews/sessions/modifications", pass.caller(), from,
      [&](const wire::ReviewSessionsPage& page) -> support::Result<void> {
        LOG_DEBUG(TARGET, "{} review sessions pulled", page.entries.size());
        if (page.entries.empty()) return support::ok();
        auto conn = TRY(pool.get());
        for (const auto& entry : page.entries) {
          const std::string id = entry.id.to_string();
          auto merged = srs::session::absorb_remote(*conn, entry, account);
          if (merged.has_value()) {
            feed::raise(cursor, entry.server_updated_at);
            TRY(failures.written(*conn, id));
            continue;
          }
          // Tested first, so that a sign-out is never recorded as a failure of this entry.
          if (merged.error().find<account::AccountGone>()) return std::move(merged).error();
          LOG_ERROR(TARGET, "review session pull failed: {}", merged.error().display());
          // Returns before the cursor is raised, so the cursor does not count this entry as
          // handled.
          if (sync::holds::passing_failure(merged.error())) {
            return std::move(merged).error().context_cause(feed::StoppedAt("reviews/sessions/modifications", id));
          }
          // Raised for a failed entry too: if 10:05 fails and 10:10 merges, the cursor reads
          // 10:10, and only `all_merged` tells finish of the gap.
          feed::raise(cursor, entry.server_updated_at);
          // A session that could not be merged here must be read again
          // (until it is skipped).
          if (TRY(failures.failed(*conn, id, entry.server_updated_at, merged.error().full()))) all_merged = false;
        }
        return support::ok();
      });
  // `walked` is passed on unchecked, so finish also runs after a walk that ended in an error.
  return failures.finish(pool, std::move(walked), since, cursor, all_merged, TARGET);
}

}  // namespace kavren::flash::session_pull_worker
