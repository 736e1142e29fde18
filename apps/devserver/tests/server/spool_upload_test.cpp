// The usage-event spool going to the development server, which decrypts and
// keeps every batch it accepts.
#include <gtest/gtest.h>

#include "devserver_process.hpp"
#include "kavren/account.hpp"
#include "kavren/sync/spool.hpp"
#include "kavren_testing/store_fixture.hpp"
#include "support/clock.hpp"
#include "zintral/host_breaker.hpp"
#include "support/time.hpp"
#include "zintral/endpoints.hpp"
#include "zintral_testing/client_fixture.hpp"

namespace {

using devserver_testing::DevserverProcess;
using kavren::testing::must;

// Runs the spool flush against a live development server process and a real store, then checks
// both ends: the rows left in event_spool and the batches the server reports back. Each test fills
// the spool, sets up log capture before flushing, and flushes once with a fresh breaker. The
// members build on one another in declaration order: the server needs the data directory, the
// client needs the server's port, and the pool needs its own directory.
struct SpoolUpload : ::testing::Test {
  void fill(int rows) {
    auto conn = must(pool.get());
    must(conn->transaction([&](sqlite::native::Connection& c) -> support::Result<void> {
      // Every row gets the same timestamp, so occurred_at cannot reveal insertion order; only the
      // id and the number in the name can.
      const auto at = support::to_store_text(support::Instant::from_unix(1'735'689'600));
      for (int i = 0; i < rows; ++i) {
        TRY(c.execute("INSERT INTO event_spool (name, occurred_at, props) VALUES (?, ?, ?)", fmt::format("e.{}", i),
                      at, std::string(R"({"n":1})")));
      }
      return support::ok();
    }));
  }
  int64_t rows() {
    auto conn = must(pool.get());
    return must(conn->query_one<int64_t>("SELECT count(*) FROM event_spool"));
  }
  nlohmann::json batches() {
    auto res = server.raw().Get("/_dev/events");
    return nlohmann::json::parse(res->body).at("batches");
  }

  support_testing::TempDir data{"devserver"};
  DevserverProcess server{data.path()};
  zintral_testing::ClientFixture client{server.port()};
  kavren::testing::TempDir dir;
  kavren::OpenedStore pool = kavren::testing::open_store(dir);
};

TEST_F(SpoolUpload, ThreeBatchesInIdOrder) {
  auto pair = devserver_testing::make_verifier();
  auto session = must(zintral::exchange_login_code({}, devserver_testing::authorize(server, "ev@meklo.test", pair),
                                                   pair.verifier));
  // flush_spool is passed no session, so the token has to be in the store before the flush.
  must(kavren::account::create_account(pool, {session.user.id.to_string(), "ev@meklo.test", "ev", session.token}));
  fill(1234);
  auto logs = kavren::testing::LogCapture::install(support::log::Level::Debug);

  zintral::HostBreaker breaker(support::system_clock());
  kavren::sync::flush_spool(pool, pool.health(), breaker, support::system_clock());

  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(logs->wait_for("DEBUG kavren::sync flushed 1234 events"));
  const auto got = batches();
  ASSERT_EQ(got.size(), 3u);
  // Runs on across batches: 1234 rows split into 500, 500 and 234, so the second batch must start
  // at e.500 and the last event must be e.1233. A gap, repeat or swap fails the name check.
  int next = 0;
  for (size_t b = 0; b < 3; ++b) {
    const auto& events = got[b].at("events");
    EXPECT_EQ(events.size(), b < 2 ? 500u : 234u);
    for (const auto& e : events) EXPECT_EQ(e.at("name"), fmt::format("e.{}", next++));
    EXPECT_EQ(got[b].at("context").at("os"), "linux");
  }
}

TEST_F(SpoolUpload, WithoutAServerTheNewestFiveThousandStay) {
  fill(7000);
  // The fixture's server is still running, so both routes are pointed away from it.
  client.route_default_to("127.0.0.2");
  client.route_ipv4_to("127.0.0.2");
  auto logs = kavren::testing::LogCapture::install();

  zintral::HostBreaker breaker(support::system_clock());
  kavren::sync::flush_spool(pool, pool.health(), breaker, support::system_clock());

  EXPECT_EQ(rows(), 5000);
  auto conn = must(pool.get());
  // Of e.0 to e.6999, dropping the oldest 2000 leaves e.2000 with the lowest id.
  EXPECT_EQ(must(conn->query_one<std::string>("SELECT name FROM event_spool ORDER BY id LIMIT 1")), "e.2000");
  ASSERT_EQ(logs->lines().size(), 1u);
  EXPECT_TRUE(logs->lines()[0].starts_with("WARN kavren::sync events flush: ")) << logs->lines()[0];
}

}  // namespace
