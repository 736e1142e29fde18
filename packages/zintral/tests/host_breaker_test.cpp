// One pass's bound per host: what holds a host back, for how long, and what
// a held-back request looks like to its caller.
#include "zintral/host_breaker.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "zintral/api/types.hpp"
#include "zintral/error.hpp"
#include "zintral/send.hpp"
#include "zintral_testing/client_fixture.hpp"
#include "zintral_testing/fake_server.hpp"

namespace zintral {
namespace {

using namespace std::chrono_literals;
using zintral_testing::Answer;
using zintral_testing::ClientFixture;
using zintral_testing::FakeServer;
using zintral_testing::Silence;
using Batch = api::types::ReviewBatchResult;

// Members are built in the order they are declared: the client takes the server's port and the
// breaker takes pass_clock, so each must come after what it uses. The breaker's time is moved by
// hand through pass_clock.
class HostBreakerPass : public testing::Test {
 protected:
  FakeServer server;
  ClientFixture client{server.port(), 100.0, zintral_testing::ClockPace::WhileStalled};
  support::ManualClock pass_clock{support::Instant{}};
  HostBreaker breaker{pass_clock};

  // A PUT through `through`, read as a record when answered.
  support::Result<Batch> put(HostBreaker& through, const std::string& base, std::string_view path) {
    auto answer = send_request(client.caller({}, &through), [u = base + std::string(path)](const Client&) {
      return Request{"PUT", u, {}, std::string("{}")};
    });
    if (!answer) return std::move(answer.error());
    // A failure in sending was passed on above, and one in reading the body comes out of
    // handle_response, so the caller sees both as the error of one Result.
    return handle_response<Batch>(std::move(*answer));
  }
  // Counts what reached the server, which tells a request that was held back from one that was
  // sent and failed.
  size_t arrived(std::string_view path) {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }
};

// Each row sends `/first` to get the row's answer, then `/next`, which would succeed if sent.
// Whether `/next` arrives shows whether the first answer made the breaker hold the host.
TEST_F(HostBreakerPass, ATransportFailureHoldsItsHostForTheRestOfThePass) {
  struct Case {
    const char* name;
    Answer answer;
    bool holds;
  };
  Answer silent;
  silent.silence = Silence::BeforeHead;
  Answer silent_body = Answer::json(200, R"({"sessions":[]})");
  silent_body.cut_after = 2;
  silent_body.silence = Silence::MidBody;
  // The body is valid JSON, as spaces are allowed inside an array, so only its pace can fail it:
  // 2015 bytes at one per 10 ms take about 20 seconds.
  Answer trickle = Answer::json(200, R"({"sessions":[)" + std::string(2000, ' ') + "]}");
  trickle.trickle_bytes = 1;
  trickle.trickle_every = 10ms;
  Answer cut = Answer::json(200, R"({"sessions":[]})");
  cut.cut_after = 4;  // then the connection closes
  // The status arrives but the body doesn't. The row with a 503 answered in full holds nothing, so
  // it is the missing body that counts, not the status.
  Answer silent_error_body = Answer::json(503, "{}");
  silent_error_body.silence = Silence::AfterHead;
  Answer too_large = Answer::json(200, "");
  // One byte over the limit is the smallest body that is too large.
  too_large.body = std::make_shared<const std::string>(SUCCESS_BODY_MAX + 1, ' ');
  Case cases[] = {
      {"silence before the head", silent, true},
      {"a success body that stops", silent_body, true},
      {"a success body that trickles", trickle, true},
      {"a connection broken in the body", cut, true},
      {"an error body that never comes", silent_error_body, true},
      {"a success body beyond the bound", too_large, true},
      {"a 503 answered in full", Answer::json(503, "{}"), false},
      {"a 429 without Retry-After", Answer::json(429, "{}"), false},
      {"a success", Answer::json(200, R"({"sessions":[]})"), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a shared breaker, the first row that holds the host would hold back every row after it.
    HostBreaker fresh(pass_clock);
    server.clear_requests();
    server.script("PUT", "/first", c.answer);
    server.route("PUT", "/next", [](const auto&) { return Answer::json(200, R"({"sessions":[]})"); });
    (void)put(fresh, client.api_base(), "/first");
    auto next = put(fresh, client.api_base(), "/next");
    EXPECT_EQ(arrived("/next"), c.holds ? 0u : 1u);
    // held_back needs an error, so a success is replaced with a stand-alone one that doesn't count
    // as held back. One comparison then serves both kinds of row.
    EXPECT_EQ(held_back(next ? support::Error("answered") : next.error()), c.holds);
    if (c.holds) {
      EXPECT_TRUE(next.error().full().starts_with("not sent: api.test ")) << next.error().full();
      // A held-back request is classed like the transport failure that caused it, so callers that
      // sort errors by kind need no extra case.
      EXPECT_TRUE(error::is_transient(next.error()));
      EXPECT_EQ(error::classify(next.error()).kind, error::FailureKind::Transport);
      // Another host is asked as before.
      auto other = put(fresh, server.origin(), "/next");
      // The same fake server answers under both names, so a hold goes by the host in the URL and
      // not by the machine behind it.
      EXPECT_TRUE(other) << other.error().full();
    }
  }
}

// Both routes lead to an address that can't be reached. The first request really tries and fails
// by itself; the second is refused with a message that points back to that failure.
TEST_F(HostBreakerPass, UnreachableHostsAreHeldWithoutTryingBothRoutesAgain) {
  client.route_default_to("127.0.0.3");
  client.route_ipv4_to("127.0.0.3");
  auto first = put(breaker, client.api_base(), "/a");
  ASSERT_FALSE(first);
  EXPECT_FALSE(held_back(first.error()));
  auto second = put(breaker, client.api_base(), "/a");
  ASSERT_FALSE(second);
  EXPECT_TRUE(held_back(second.error()));
  EXPECT_NE(second.error().full().find("could not be reached earlier in this pass"), std::string::npos)
      << second.error().full();
}

TEST_F(HostBreakerPass, RetryAfterHoldsTheHostUntilThen) {
  // The scripted answer serves the first request only; later ones to the same path fall through to
  // the route below.
  server.script("PUT", "/a", Answer::json(429, "{}").with_header("Retry-After", "120"));
  server.route("PUT", "/a", [](const auto&) { return Answer::json(200, R"({"sessions":[]})"); });
  auto limited = put(breaker, client.api_base(), "/a");
  ASSERT_FALSE(limited);
  EXPECT_FALSE(held_back(limited.error()));

  // At 119 of 120 seconds the host is still held with 1 second left, and the server count stays at
  // 1. One more second ends the hold: at exactly 120 the request goes out.
  pass_clock.advance(119s);
  auto held = put(breaker, client.api_base(), "/a");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().display(), "not sent: api.test asked for no requests for 120s; 1s are left");
  EXPECT_EQ(arrived("/a"), 1u);

  pass_clock.advance(1s);
  auto sent = put(breaker, client.api_base(), "/a");
  EXPECT_TRUE(sent) << sent.error().full();
  EXPECT_EQ(arrived("/a"), 2u);
}

// Two passes at once on two threads (the agent's and a push after a change)
// each answer to their own breaker only.
TEST_F(HostBreakerPass, ARequestAnswersToTheBreakerItIsGivenOnly) {
  Answer silent;
  silent.silence = Silence::BeforeHead;
  server.script("PUT", "/a", silent);
  server.route("PUT", "/a", [](const auto&) { return Answer::json(200, R"({"sessions":[]})"); });
  // Joined at once, so nothing runs in parallel. The point is that a hold set on another thread is
  // seen here through the breaker object.
  std::thread([&] { (void)put(breaker, client.api_base(), "/a"); }).join();
  ASSERT_TRUE(breaker.held("api.test").has_value());
  HostBreaker other(pass_clock);
  auto sent = put(other, client.api_base(), "/a");
  EXPECT_TRUE(sent) << sent.error().full();
  EXPECT_TRUE(held_back(put(breaker, client.api_base(), "/a").error()));
  // The two arrivals are the silent request and the one through `other`; the last one through
  // `breaker` was never sent.
  EXPECT_EQ(arrived("/a"), 2u);
}

// The caller is made without a breaker, so the silent first request leaves no trace and the second
// is sent and answered.
TEST(HostBreakerOutsideAPass, NothingIsHeld) {
  FakeServer server;
  ClientFixture client(server.port(), 100.0, zintral_testing::ClockPace::WhileStalled);
  Answer silent;
  silent.silence = Silence::BeforeHead;
  server.script("PUT", "/a", silent);
  auto put = [&] {
    return send_request(client.caller(), [&](const Client&) { return Request{"PUT", client.api_base() + "/a", {}, std::string("{}")}; });
  };
  EXPECT_FALSE(put());
  server.script("PUT", "/a", Answer::json(200, "{}"));
  EXPECT_TRUE(put());
}

}  // namespace
}  // namespace zintral
