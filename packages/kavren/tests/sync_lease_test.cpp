/*
 * Checks the lease by which one process at a time may sync: one row of sync_lease with a holder
 * and an expiry. The tests claim, query, refresh, release and keep it on a fresh store with a
 * hand-moved clock, then read the row back. A claim succeeds once the expiry has passed, or sooner
 * when the holder names a process that has exited. Refresh and release act only for the holder in
 * the row, and keep_lease repeats refreshes until it is stopped or finds the lease lost.
 */
#include "kavren/sync/lease.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kavren/models/columns.hpp"
#include "kavren/platform/native.hpp"
#include "kavren_testing/store_fixture.hpp"

namespace kavren::sync {
namespace {

using namespace std::chrono_literals;
using kavren::testing::must;

constexpr support::Instant T0 = support::Instant::from_unix(1'735'689'600);
constexpr auto TTL = 120s;
// No process can have this id, so the holder is alive only in name.
constexpr std::string_view OTHER = "host-b:agent";

class Lease : public ::testing::Test {
 protected:
  // Writes the row directly, past the rules of a claim, so either column can be NULL without the
  // other.
  void put(std::optional<std::string> holder, std::optional<support::Instant> expires_at) {
    auto conn = must(pool.get());
    must(conn->execute("UPDATE sync_lease SET holder = ?, expires_at = ?", holder, models::store_text(expires_at)));
  }
  std::pair<std::optional<std::string>, std::optional<std::string>> row() {
    auto conn = must(pool.get());
    return {must(conn->query_one<std::optional<std::string>>("SELECT holder FROM sync_lease")),
            must(conn->query_one<std::optional<std::string>>("SELECT expires_at FROM sync_lease"))};
  }
  // The identity of a process that has exited and been reaped.
  static std::string gone_holder() {
    // The child leaves by _exit, so it runs none of the exit handlers or buffer flushes copied
    // from the test. It must be waited for: an unreaped child keeps its process id and would still
    // seem to exist.
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return fmt::format("pid:{}", child);
  }

  kavren::testing::TempDir dir;
  OpenedStore pool = kavren::testing::open_store(dir);
  support::ManualClock clock{T0};
  const std::string self = platform::native::process_identity();
};

TEST_F(Lease, OneHolderAtATimeUntilTheExpiryPasses) {
  EXPECT_TRUE(must(try_claim_lease(pool, OTHER, TTL, clock)));
  EXPECT_EQ(row().first, std::string(OTHER));
  EXPECT_EQ(row().second, models::store_text(T0 + TTL));
  EXPECT_FALSE(must(try_claim_lease(pool, self, TTL, clock)));
  // Its own unexpired hold is not claimed again either.
  EXPECT_FALSE(must(try_claim_lease(pool, OTHER, TTL, clock)));
  EXPECT_TRUE(must(lease_held(pool, clock)));

  // Expiry at exactly now: not held, and not yet claimable.
  clock.advance(TTL);
  // The expiry is T0 + 120 s and so is the clock. Held needs an expiry later than now and a claim
  // one earlier than now, so at this instant both say no; one microsecond on, the claim succeeds.
  EXPECT_FALSE(must(lease_held(pool, clock)));
  EXPECT_FALSE(must(try_claim_lease(pool, self, TTL, clock)));
  clock.advance(1us);
  EXPECT_TRUE(must(try_claim_lease(pool, self, TTL, clock)));
  EXPECT_EQ(row().first, self);
}

TEST_F(Lease, ADeadHolderIsEvictedBeforeItsExpiry) {
  auto logs = kavren::testing::LogCapture::install();
  const auto dead = gone_holder();
  put(dead, T0 + 1h);
  EXPECT_FALSE(must(lease_held(pool, clock)));
  EXPECT_TRUE(must(try_claim_lease(pool, self, TTL, clock)));
  EXPECT_EQ(row().first, self);
  const auto lines = logs->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], fmt::format("INFO kavren::sync sync lease holder {} is gone; evicting", dead));
}

TEST_F(Lease, AHolderThatIsNoProcessIdentityWaitsForItsExpiry) {
  put(std::string(OTHER), T0 + 10s);
  EXPECT_FALSE(must(try_claim_lease(pool, self, TTL, clock)));
  clock.advance(11s);
  EXPECT_TRUE(must(try_claim_lease(pool, self, TTL, clock)));
}

TEST_F(Lease, HeldLooksAtTheExpiryFirst) {
  struct Case {
    const char* name;
    std::optional<std::string> holder;
    std::optional<support::Instant> expires_at;
    bool held;
  };
  const auto dead = gone_holder();
  // The expiry decides first: missing or past means not held, whoever holds. Only with a future
  // expiry does the holder matter, and then just a process known to be gone frees the lease; an
  // absent holder still counts as held.
  const Case cases[] = {
      {"free", std::nullopt, std::nullopt, false},
      {"no holder, future expiry", std::nullopt, T0 + 1s, true},
      {"live holder, no expiry", self, std::nullopt, false},
      {"live holder, past expiry", self, T0 - 1s, false},
      {"live holder, future expiry", self, T0 + 1s, true},
      {"named holder, future expiry", std::string(OTHER), T0 + 1s, true},
      {"dead holder, future expiry", dead, T0 + 1s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.holder, c.expires_at);
    EXPECT_EQ(must(lease_held(pool, clock)), c.held);
  }
}

TEST_F(Lease, RefreshAndReleaseTouchOnlyTheirHoldersLease) {
  ASSERT_TRUE(must(try_claim_lease(pool, self, TTL, clock)));
  clock.advance(30s);
  EXPECT_TRUE(must(refresh_lease(pool, self, TTL, clock)));
  // Counted from now, not from the old expiry: T0 + 150 s, where adding to the old one would give
  // T0 + 240 s.
  EXPECT_EQ(row().second, models::store_text(T0 + 30s + TTL));

  // Another process took the lease (after this one's lapsed).
  put(std::string(OTHER), T0 + 1h);
  EXPECT_FALSE(must(refresh_lease(pool, self, TTL, clock)));
  must(release_lease(pool, self));
  EXPECT_EQ(row().first, std::string(OTHER));
  EXPECT_EQ(row().second, models::store_text(T0 + 1h));

  must(release_lease(pool, OTHER));
  EXPECT_EQ(row().first, std::nullopt);
  EXPECT_EQ(row().second, std::nullopt);
  // A free lease is not taken back by a refresh, even for its last holder; that needs a claim.
  EXPECT_FALSE(must(refresh_lease(pool, OTHER, TTL, clock)));
}

TEST_F(Lease, AMissingRowFailsClaimAndHeldOnly) {
  {
    auto conn = must(pool.get());
    must(conn->execute("DELETE FROM sync_lease"));
  }
  EXPECT_EQ(try_claim_lease(pool, self, TTL, clock).error().display(), "Record not found");
  EXPECT_EQ(lease_held(pool, clock).error().display(), "Record not found");
  // Without a row no holder matches, so a refresh reports the lease lost and a release has nothing
  // to do.
  EXPECT_FALSE(must(refresh_lease(pool, self, TTL, clock)));
  must(release_lease(pool, self));
}

TEST_F(Lease, KeepingTheLeaseStopsWhenItIsLost) {
  auto logs = kavren::testing::LogCapture::install();
  ASSERT_TRUE(must(try_claim_lease(pool, self, TTL, clock)));
  support::FakeSleeper sleeper(clock);
  bool lost = false;
  // Two refreshes hold; before the third another process has the row.
  struct Taker final : support::Sleeper {
    support::FakeSleeper& inner;
    std::function<void()> take;
    int sleeps = 0;
    Taker(support::FakeSleeper& s, std::function<void()> f) : inner(s), take(std::move(f)) {}
    bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) override {
      // Taken before the third sleep, so the refresh after it is the first to find another holder.
      // The two before it succeed.
      if (++sleeps == 3) take();
      return inner.sleep_for(d, stop);
    }
    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override { return inner.steady_now(); }
  } taker(sleeper, [&] { put(std::string(OTHER), T0 + 1h); });
  keep_lease(pool, self, TTL, 30s, std::stop_token(), [&] { lost = true; }, taker, clock);
  EXPECT_TRUE(lost);
  EXPECT_EQ(sleeper.requests(), (std::vector<std::chrono::nanoseconds>{30s, 30s, 30s}));
  ASSERT_EQ(logs->lines().size(), 1u);
  EXPECT_EQ(logs->lines()[0], fmt::format("WARN kavren::sync sync lease of {} was lost to another process", self));
}

TEST_F(Lease, KeepingTheLeaseEndsQuietlyOnStop) {
  ASSERT_TRUE(must(try_claim_lease(pool, self, TTL, clock)));
  support::FakeSleeper sleeper(clock);
  sleeper.cancel_after(2);
  bool lost = false;
  keep_lease(pool, self, TTL, 30s, std::stop_token(), [&] { lost = true; }, sleeper, clock);
  EXPECT_FALSE(lost);
  // The clock saw a refresh at 30 s and at 60 s, the last giving T0 + 180 s. The row still has its
  // expiry, so stopping does not release the lease.
  EXPECT_EQ(row().second, models::store_text(T0 + 60s + TTL));
}

}  // namespace
}  // namespace kavren::sync
