/*
 * Keeps the lease in one database row that processes share: each change is a single UPDATE whose
 * WHERE clause states its condition, and for claims and refreshes the count of changed rows is the
 * answer. A holder claims with try_claim_lease, runs keep_lease to push the expiry forward and
 * ends with release_lease. Nothing is kept in memory, so the row alone decides who holds the
 * lease.
 */
#include "kavren/sync/lease.hpp"

#include "kavren/models/columns.hpp"
#include "kavren/platform/native.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace kavren::sync {
namespace {

constexpr const char* LEASE_TARGET = "kavren::sync";

constexpr std::string_view SELECT_HOLDER = "SELECT holder FROM sync_lease LIMIT 1";
constexpr std::string_view SELECT_LEASE = "SELECT holder, expires_at FROM sync_lease LIMIT 1";
// Names the holder that was read, so a lease another process took in between is not cleared.
constexpr std::string_view EVICT = "UPDATE sync_lease SET holder = NULL, expires_at = NULL WHERE holder = ?";
// The store text of instants sorts as the instants do.
constexpr std::string_view CLAIM =
    "UPDATE sync_lease SET holder = ?, expires_at = ? WHERE expires_at IS NULL OR expires_at < ?";
constexpr std::string_view REFRESH = "UPDATE sync_lease SET expires_at = ? WHERE holder = ?";
constexpr std::string_view RELEASE = "UPDATE sync_lease SET holder = NULL, expires_at = NULL WHERE holder = ?";

}  // namespace

support::Result<bool> try_claim_lease(const KavrenPool& pool, std::string_view holder, std::chrono::nanoseconds ttl,
                                      const support::Clock& clock) {
  const auto now = clock.now();
  auto conn = TRY(pool.get());
  auto current = TRY(conn->query_one<std::optional<std::string>>(SELECT_HOLDER));
  if (current && platform::native::holder_is_dead(*current)) {
    LOG_INFO(LEASE_TARGET, "sync lease holder {} is gone; evicting", *current);
    TRY(conn->execute(EVICT, *current));
  }
  // At 12:00:00 with a ttl of 30 s, a row that expired at 11:59:50 is taken until 12:00:30; one
  // that expires at 12:00:10 matches nothing and gives false. Test and write are one statement, so
  // two claimants cannot both win.
  const auto changed = TRY(conn->execute(CLAIM, std::string(holder), models::store_text(now + ttl),
                                         models::store_text(now)));
  return changed == 1;
}

support::Result<bool> refresh_lease(const KavrenPool& pool, std::string_view holder, std::chrono::nanoseconds ttl,
                                    const support::Clock& clock) {
  auto conn = TRY(pool.get());
  const auto now = clock.now();
  // The old expiry is not tested: a lapsed lease that nobody has taken is renewed.
  const auto changed = TRY(conn->execute(REFRESH, models::store_text(now + ttl), std::string(holder)));
  return changed == 1;
}

support::Result<void> release_lease(const KavrenPool& pool, std::string_view holder) {
  auto conn = TRY(pool.get());
  TRY(conn->execute(RELEASE, std::string(holder)));
  return support::ok();
}

support::Result<bool> lease_held(const KavrenPool& pool, const support::Clock& clock) {
  const auto now = clock.now();
  auto conn = TRY(pool.get());
  auto st = TRY(conn->prepare(SELECT_LEASE));
  if (!TRY(st.step())) return support::Error::from(sqlite::native::RecordNotFound{});
  auto holder = TRY(st.column<std::optional<std::string>>(0));
  auto expires_at = TRY(models::read_optional_instant(st, 1));
  if (!expires_at || *expires_at <= now) return false;
  // An unexpired row without a holder counts as held, since CLAIM goes by the expiry alone.
  if (!holder) return true;
  return !platform::native::holder_is_dead(*holder);
}

void keep_lease(const KavrenPool& pool, std::string_view holder, std::chrono::nanoseconds ttl,
                std::chrono::nanoseconds every, std::stop_token stop, const std::function<void()>& on_lost,
                support::Sleeper& sleeper, const support::Clock& clock, std::string_view target) {
  // Sleeps before the first refresh, so the lease must be claimed beforehand; `every` has to be
  // shorter than `ttl`, or the hold lapses between refreshes.
  while (sleeper.sleep_for(every, stop)) {
    auto refreshed = refresh_lease(pool, holder, ttl, clock);
    if (!refreshed.has_value()) {
      LOG_WARN(target, "lease heartbeat: {}", refreshed.error().display());
      continue;
    }
    if (!*refreshed) {
      // The caller learns of the loss before anyone reading the log does.
      if (on_lost) on_lost();
      LOG_WARN(LEASE_TARGET, "sync lease of {} was lost to another process", holder);
      return;
    }
  }
}

}  // namespace kavren::sync
