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

support::Result<std::optional<support::Instant>> run(const KavrenPool& pool, std::string_view token,
                                                     std::optional<support::Instant> since) {
  const auto user_id = TRY(account::current_user_id(pool));
  std::optional<support::Instant> cursor;
  bool all_merged = true;
  TRY(feed::walk<wire::ReviewSessionsPage>(
      "reviews/sessions/modifications", token, since, [&](const wire::ReviewSessionsPage& page) -> support::Result<void> {
        LOG_DEBUG(TARGET, "{} review sessions pulled", page.entries.size());
        for (const auto& entry : page.entries) {
          feed::raise(cursor, entry.server_updated_at);
          if (auto merged = srs::session::absorb_remote(pool, entry, user_id); !merged) {
            LOG_ERROR(TARGET, "review session pull failed: {}", merged.error().display());
            all_merged = false;
          }
        }
        return support::ok();
      }));
  // A session that could not be merged here must be read again.
  if (!all_merged) return std::optional<support::Instant>();
  return cursor;
}

}  // namespace kavren::flash::session_pull_worker
