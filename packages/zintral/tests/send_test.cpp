/*
 * Drives the request pipeline against a local fake server: a request goes out on the default or
 * the IPv4 route, may be repeated on the other one, and its answer is then decoded or turned into
 * an error. The tests fix which failures are repeated, how long a silent or slow host is waited
 * for, how large a body may grow and what the error texts say. `PREFER_IPV4` is the state that
 * outlives a call: it holds the route to try first, and several tests set or check it. Time mostly
 * runs on a sped-up clock.
 */
#include "zintral/send.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zintral/api/types.hpp"
#include "zintral/date.hpp"
#include "zintral/error.hpp"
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
using support::Result;

// The fake listens on two loopback addresses, so each request shows which
// route reached it; 127.0.0.3 refuses every connection.
constexpr const char* DEFAULT_ADDR = "127.0.0.2";
constexpr const char* IPV4_ADDR = "127.0.0.1";
constexpr const char* REFUSING = "127.0.0.3";

// The client's clock runs 100 times as fast as real time while a transfer stalls, so a 30 s window
// costs about 0.3 s. `server` must be declared before `client`, which is built from its port.
class SendPipeline : public testing::Test {
 protected:
  FakeServer server{{"127.0.0.1", "127.0.0.2"}};
  ClientFixture client{server.port(), 100.0, zintral_testing::ClockPace::WhileStalled};

  // Reads the base address at each call, so a test that changes the base first gets the new one.
  std::string url(std::string_view path) { return client.api_base() + std::string(path); }

  Result<Response> get(std::string_view path) {
    // The URL is worked out before the send and copied into the callback, which therefore does not
    // depend on the caller's `path` view.
    return send_request(client.caller(), [u = url(path)](const Client&) { return Request{"GET", u, {}, std::nullopt}; });
  }
  // The same path with a method that may change something on the host; the tests use it to show
  // what is not repeated after silence.
  Result<Response> put(std::string_view path) {
    return send_request(client.caller(), [u = url(path)](const Client&) { return Request{"PUT", u, {}, std::string("{}")}; });
  }
  // Local addresses in order of arrival. A refused connection leaves no entry, so the list shows
  // only the attempts that got through.
  std::vector<std::string> arrival_addresses() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.local_address);
    return out;
  }
};

// The request arrives and is recorded, but not even a status line comes back, which is the case
// the silence window is for.
Answer silent_before_head() {
  Answer a;
  a.silence = Silence::BeforeHead;
  return a;
}

// Two requests at once: each window runs on its own caller's clock, so a
// test's accelerated clock ends one while the other, on a clock that has not
// moved, still waits.
TEST_F(SendPipeline, EachWindowRunsOnItsCallersClock) {
  Answer silent;
  silent.silence = Silence::BeforeHead;
  server.set_default([silent](const auto&) { return silent; });
  // Moves only when `advance` is called, so the window of the request using it cannot run out by
  // itself.
  support::ManualClock still(support::Instant{});
  std::atomic<bool> still_ended = false;
  std::jthread waiting([&] {
    // A PUT, because a silent GET would be sent again on the other route and would need a second
    // window to end.
    const auto answer = send_request({.clock = &still}, [u = url("/still")](const Client&) {
      return Request{"PUT", u, {}, std::string("{}")};
    });
    EXPECT_FALSE(answer);
    still_ended = true;
  });
  // The still one waits first; the fast one's window ends after it began.
  while (server.requests().empty()) std::this_thread::yield();
  auto fast = put("/fast");
  ASSERT_FALSE(fast);
  EXPECT_TRUE(unheard(fast.error())) << fast.error().full();
  // The fast window has run out by now, so a clock shared between the two requests would already
  // have ended this one.
  EXPECT_FALSE(still_ended);
  // One full window ends the waiting request; without this step the join below would block.
  still.advance(SILENCE_WINDOW);
  waiting.join();
  EXPECT_TRUE(still_ended);
}

// `send_request` hands back an error status as an ordinary answer; `handle_response` is what turns
// it into an error. The text holds the status and then the body, either as JSON or as a quoted
// "non-json body" with at most 200 characters of it.
TEST_F(SendPipeline, ErrorAnswersBecomeCendraErrors) {
  struct Case {
    const char* name;
    Answer answer;
    std::string full;
  };
  // The opening tags take 12 characters, so the 200 that are kept end after 188 of the 300 x's.
  const std::string html = "<html><body>" + std::string(300, 'x') + "</body></html>";
  // The head arrives with its 503 and then nothing more, so the status is still reported and the
  // silence stands in for the body.
  Answer silent_body = Answer::json(503, "{}");
  silent_body.silence = Silence::AfterHead;
  // Well-formed JSON, but nested too deep for the parser, so it is shown as text; the first 200
  // characters are just the opening brackets.
  Answer deep = Answer::json(500, std::string(200, '[') + std::string(200, ']'));
  // Valid JSON only when read whole; just over the 1 MiB the client reads.
  Answer long_text = Answer::json(500, "\"" + std::string(ERROR_BODY_MAX, 'a') + "\"");
  // The cut comes before the trim: 199 spaces and a `z` fill the 200 characters, and trimming
  // leaves `z` without the words after it. A stated charset is honoured, so the Latin-1 byte E9
  // becomes C3 A9, while a byte that is not valid UTF-8 becomes the replacement character. Only a
  // 429 with a usable `Retry-After` gets the "rate limited" prefix.
  Case cases[] = {
      {"JSON body", Answer::json(503, R"({"errors":[{"code":"down"}]})"),
       R"(request failed with status 503 Service Unavailable {"errors":[{"code":"down"}]})"},
      {"404 with code", Answer::json(404, R"({"errors":[{"code":"not_found"}]})"),
       R"(request failed with status 404 Not Found {"errors":[{"code":"not_found"}]})"},
      {"HTML", Answer::text(502, html, "text/html"),
       R"(request failed with status 502 Bad Gateway "non-json body: )" + html.substr(0, 200) + "\""},
      {"empty", Answer::text(500, "", ""), R"(request failed with status 500 Internal Server Error "non-json body: ")"},
      {"white space only", Answer::text(504, " \n\t  \r\n", ""),
       R"(request failed with status 504 Gateway Timeout "non-json body: ")"},
      {"199 spaces then a letter", Answer::text(502, std::string(199, ' ') + "z  and more", ""),
       R"(request failed with status 502 Bad Gateway "non-json body: z")"},
      {"latin-1", Answer::text(500, "caf\xe9 ferm\xe9", "text/plain; charset=ISO-8859-1"),
       "request failed with status 500 Internal Server Error \"non-json body: caf\xc3\xa9 ferm\xc3\xa9\""},
      {"invalid UTF-8", Answer::text(500, "a\xff" "b", "text/plain"),
       "request failed with status 500 Internal Server Error \"non-json body: a\xef\xbf\xbd" "b\""},
      {"a JSON text is a document", Answer::json(400, R"("plain")"),
       R"(request failed with status 400 Bad Request "plain")"},
      {"nested too deep", deep,
       R"(request failed with status 500 Internal Server Error "non-json body: )" + std::string(200, '[') + "\""},
      {"only the first MiB is read", long_text,
       R"(request failed with status 500 Internal Server Error "non-json body: \")" + std::string(199, 'a') + "\""},
      {"body never comes", silent_body,
       R"(request failed with status 503 Service Unavailable "non-json body: the host sent nothing for 30s")"},
      {"429 with Retry-After", Answer::json(429, "{}").with_header("Retry-After", "120"),
       "rate limited, retry after 120s: request failed with status 429 Too Many Requests {}"},
      {"429 without Retry-After", Answer::json(429, "{}"),
       "request failed with status 429 Too Many Requests {}"},
      {"503 ignores Retry-After", Answer::json(503, "{}").with_header("Retry-After", "30"),
       "request failed with status 503 Service Unavailable {}"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripted afresh in each round, since the cases share one path.
    server.script("GET", "/err", c.answer);
    auto answer = get("/err");
    ASSERT_TRUE(answer) << answer.error().full();
    auto decoded = handle_response<Batch>(std::move(*answer));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().full(), c.full);
  }
}

// Only a 429 yields a wait, and the value must be a whole number that fits 32 unsigned bits:
// 4294967295 passes and 4294967296 does not. One leading plus is accepted; spaces, fractions,
// signs such as `++` and the HTTP date form are not.
TEST_F(SendPipeline, RetryAfterValues) {
  struct Case {
    const char* value;
    uint16_t status;
    std::optional<uint32_t> seconds;
  };
  const Case cases[] = {
      {"30", 429, 30},     {"+30", 429, 30},  {"4294967295", 429, 4294967295u}, {"-1", 429, {}},
      {"1.5", 429, {}},    {" 30", 429, {}},  {"Wed, 21 Oct 2015 07:28:00 GMT", 429, {}},
      {"4294967296", 429, {}}, {"", 429, {}}, {"++30", 429, {}}, {"3\x01", 429, {}}, {"30", 503, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    HeaderMap headers;
    headers.add("retry-after", c.value);
    // A second header of the same name, differing only in case. It must never win, not even when
    // the first value is unusable: the result is then empty, not 99.
    headers.add("Retry-After", "99");
    EXPECT_EQ(retry_after(c.status, headers), c.seconds);
  }
  EXPECT_EQ(retry_after(429, HeaderMap{}), std::nullopt);
}

// Names match whatever their case. An empty value is returned as an empty string, which differs
// from a missing header, and one byte outside the permitted set makes the whole value absent
// instead of shortening it to `caf`.
TEST_F(SendPipeline, HeaderTextKeepsOnlyVisibleAsciiAndTabs) {
  HeaderMap headers;
  headers.add("ETag", "\"v1\"\tx");
  headers.add("X-Empty", "");
  headers.add("X-Bin", "caf\xc3\xa9");
  EXPECT_EQ(header_text(headers, "etag"), "\"v1\"\tx");
  EXPECT_EQ(header_text(headers, "x-empty"), "");
  EXPECT_EQ(header_text(headers, "x-bin"), std::nullopt);
  EXPECT_EQ(header_text(headers, "missing"), std::nullopt);
}

// Any wrong shape in a success body is a decoding failure. It is not transient, because the host
// did answer and the answer itself did not fit.
TEST_F(SendPipeline, SuccessBodiesDecodeOrFailAsDecoding) {
  server.script("GET", "/ok", Answer::json(200, R"({"sessions":[]})"));
  auto ok = handle_response<Batch>(*get("/ok"));
  ASSERT_TRUE(ok) << ok.error().full();
  EXPECT_TRUE(ok->sessions.empty());

  // A 201 goes down the success path as well; the key is `session` where `sessions` is required.
  server.script("GET", "/bad", Answer::json(201, R"({"session":[]})"));
  auto bad = handle_response<Batch>(*get("/bad"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(error::classify(bad.error()).kind, error::FailureKind::Decode);
  EXPECT_FALSE(error::is_transient(bad.error()));
  EXPECT_EQ(bad.error().display(), "error decoding response body");
}

// A pause longer than the window is no failure while the body keeps up the
// floor's pace: 2 KiB in the first 30 s, the rest 50 s later.
TEST_F(SendPipeline, ASuccessBodySlowerThanTheWindowIsNotCutOff) {
  // The spaces sit inside the array, where JSON permits them, so the padded body still decodes. It
  // is 4111 bytes long, which leaves 2063 for after the pause.
  Answer slow = Answer::json(200, R"({"sessions":[)" + std::string(4096, ' ') + "]}");
  slow.cut_after = 2048;
  slow.stall = 500ms;  // 50 s on the test clock
  server.script("GET", "/slow", slow);
  auto ok = handle_response<Batch>(*get("/slow"));
  EXPECT_TRUE(ok) << ok.error().full();
}

// A body that stops, or trickles below 1 KiB in 30 s, ends as a body error
// after 30 s of the test clock, whatever the 5-minute idle bound says.
TEST(SendPipelineIdle, AStalledOrTricklingSuccessBodyEndsAsABodyError) {
  struct Case {
    const char* name;
    Answer answer;
  };
  // Three bytes arrive and the connection then stays open without a word, so neither an end nor a
  // reset tells the client to stop.
  Answer stalled = Answer::json(200, R"({"sessions":[]})");
  stalled.cut_after = 3;
  stalled.silence = Silence::MidBody;
  // At one byte a second only about 30 bytes come in a window, far below the 1024 needed, although
  // the host is never quiet for long. A check for silence alone would let this run on.
  Answer trickle = Answer::json(200, R"({"sessions":[)" + std::string(2000, ' ') + "]}");
  trickle.trickle_bytes = 1;
  trickle.trickle_every = 10ms;  // a byte a second on the test clock
  // Without a length the client cannot know how much is still to come, and the floor must hold all
  // the same.
  Answer unsized_trickle = trickle;
  unsized_trickle.content_length = false;
  Case cases[] = {{"stalled after 3 bytes", stalled},
                  {"a byte a second", trickle},
                  {"a byte a second without a length", unsized_trickle}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and client for each case keep one case's unfinished transfer away from the
    // next.
    FakeServer server;
    ClientFixture client(server.port(), 100.0, zintral_testing::ClockPace::WhileStalled);
    server.script("GET", "/stall", c.answer);
    // Taken before the send and read from the client's own clock, so the 60 s limit below covers
    // both the head and the body in test time.
    const auto started = client.clock().steady_now();
    auto answer = send_request(client.caller(),
                               [&](const Client&) { return Request{"GET", client.api_base() + "/stall", {}, {}}; });
    ASSERT_TRUE(answer);
    auto decoded = handle_response<Batch>(std::move(*answer));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().full(),
              "error reading a body from connection: the host sent less than 1 KiB of the body in 30s");
    // Unlike a body that fails to decode, one that was cut off may succeed on another try.
    EXPECT_TRUE(error::is_transient(decoded.error()));
    EXPECT_LT(client.clock().steady_now() - started, 60s);
  }
}

TEST_F(SendPipeline, ASuccessBodyBeyondTheBoundFailsAsABodyError) {
  // A stated length beyond the bound fails before the body is read.
  Answer stated = Answer::json(200, "");
  // One byte over the limit of 64 MiB. The body is held through a shared pointer, so copies of the
  // answer do not copy the text.
  stated.body = std::make_shared<const std::string>(SUCCESS_BODY_MAX + 1, ' ');
  server.script("GET", "/big", stated);
  auto decoded = handle_response<Batch>(*get("/big"));
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().full(), "error reading a body from connection: the body is larger than 67108864 bytes");
  const auto* h = decoded.error().find<HttpError>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->kind(), HttpErrorKind::Body);

  // A body without a stated length is counted as it comes; one long enough
  // to pause the transfer on its way is never taken cut at the bound.
  struct Case {
    size_t size;
    size_t bound;
    bool read;
  };
  constexpr size_t MIB = 1024 * 1024;
  // The bound is inclusive: 15 bytes pass a bound of 15 and fail one of 14, and the same holds at
  // 1 MiB.
  for (const Case c : {Case{15, 15, true}, Case{15, 14, false}, Case{MIB, MIB, true}, Case{MIB + 1, MIB, false}}) {
    SCOPED_TRACE(fmt::format("{} bytes, bound {}", c.size, c.bound));
    Answer unstated = Answer::json(200, std::string(c.size, ' '));
    unstated.content_length = false;
    server.script("GET", "/unstated", unstated);
    auto answer = get("/unstated");
    ASSERT_TRUE(answer) << answer.error().full();
    // Calls `read_all` directly, because `handle_response` takes no bound and the cases need small
    // ones.
    auto body = answer->read_all(SUCCESS_BODY_IDLE_BOUND, c.bound);
    EXPECT_EQ(body.has_value(), c.read) << (body ? std::to_string(body->size()) : body.error().full());
    if (!c.read) {
      EXPECT_EQ(body.error().full(),
                fmt::format("error reading a body from connection: the body is larger than {} bytes", c.bound));
      const auto* h = body.error().find<HttpError>();
      ASSERT_NE(h, nullptr);
      // The cause is also kept as a value, so callers need not look for it in the text.
      EXPECT_EQ(h->host_fault(), HostFault::TooLarge);
    }
  }
}

// A body without a stated length that passes the bound and then stalls: the
// bytes are counted as they come, so the read fails as too large at the
// bound, not when the body ends or the floor's window runs out.
TEST_F(SendPipeline, AnUnstatedBodyStopsAtTheBoundAsItComes) {
  constexpr size_t BOUND = 16 * 1024;
  Answer endless = Answer::json(200, std::string(1024 * 1024, ' '));
  endless.content_length = false;
  // 64 KiB of the 1 MiB are sent before the silence, four times the bound, so the limit is passed
  // while bytes are still flowing.
  endless.cut_after = 4 * BOUND;
  endless.silence = Silence::MidBody;
  server.script("GET", "/endless", endless);
  auto answer = get("/endless");
  ASSERT_TRUE(answer) << answer.error().full();
  // Started once the head is in, so only the reading of the body is measured.
  const auto started = client.clock().steady_now();
  auto body = answer->read_all(SUCCESS_BODY_IDLE_BOUND, BOUND);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().full(), fmt::format("error reading a body from connection: the body is larger than {} bytes", BOUND));
  EXPECT_LT(client.clock().steady_now() - started, BODY_FLOOR_WINDOW);
}

// A storage redirect's URL carries its signature in the query.
TEST_F(SendPipeline, ErrorTextsNameUrlsWithoutTheirQuery) {
  // With both routes refused the call is sure to fail with an error that names its URL.
  client.route_default_to(REFUSING);
  client.route_ipv4_to(REFUSING);
  auto refused = get("/a?X-Signature=s3cr3t&token=t0k#frag");
  ASSERT_FALSE(refused);
  // Layer 0 tells which fallback failed and layer 1 is the send error. Its URL must equal the
  // plain `/a`, so the fragment has to go as well as the query.
  EXPECT_EQ(refused.error().layers().at(1).message, fmt::format("error sending request for url ({})", url("/a")));
  EXPECT_EQ(refused.error().full().find("s3cr3t"), std::string::npos) << refused.error().full();
  EXPECT_EQ(refused.error().full().find("t0k"), std::string::npos) << refused.error().full();
}

// The refused attempt never reaches the server, so two calls leave two arrivals, both on the IPv4
// address.
TEST_F(SendPipeline, DefaultRouteRefusedFallsBackToIpv4AndRemembersIt) {
  client.route_default_to(REFUSING);
  client.route_ipv4_to(IPV4_ADDR);
  server.script("GET", "/a", Answer::json(200, "{}"));
  auto first = get("/a");
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_TRUE(first->ipv4_route());
  EXPECT_TRUE(PREFER_IPV4);

  // Both routes work now; the next call still goes to IPv4 first.
  client.route_default_to(DEFAULT_ADDR);
  auto second = get("/a");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->ipv4_route());
  EXPECT_EQ(arrival_addresses(), (std::vector<std::string>{IPV4_ADDR, IPV4_ADDR}));
}

TEST_F(SendPipeline, Ipv4RefusedFallsBackToTheDefaultRoute) {
  // Starts as if an earlier call had settled on IPv4, so the refused route is tried first and the
  // default one is the fallback.
  PREFER_IPV4 = true;
  client.route_default_to(DEFAULT_ADDR);
  client.route_ipv4_to(REFUSING);
  auto answer = put("/p");  // a connect failure is retried whatever the method
  ASSERT_TRUE(answer) << answer.error().full();
  EXPECT_FALSE(answer->ipv4_route());
  // The preference follows the route that worked, in this direction too.
  EXPECT_FALSE(PREFER_IPV4);
  EXPECT_EQ(arrival_addresses(), (std::vector<std::string>{DEFAULT_ADDR}));
}

// The outer text names the route tried second: the IPv4 fallback when the default goes first, the
// default route when IPv4 does. As neither worked, the preference stays as it was.
TEST_F(SendPipeline, BothRoutesRefusedNameTheFallbackThatFailed) {
  client.route_default_to(REFUSING);
  client.route_ipv4_to(REFUSING);
  const std::string prefix = fmt::format("error sending request for url ({})", url("/a"));
  for (bool prefer : {false, true}) {
    SCOPED_TRACE(prefer);
    PREFER_IPV4 = prefer;
    auto answer = get("/a");
    ASSERT_FALSE(answer);
    const auto& e = answer.error();
    EXPECT_EQ(e.display(), fmt::format("{} also failed after: {}", prefer ? "default route" : "ipv4 fallback", prefix));
    EXPECT_EQ(e.layers().at(1).message, prefix);
    EXPECT_EQ(error::classify(e).kind, error::FailureKind::Transport);
    EXPECT_TRUE(error::is_transient(e));
    EXPECT_EQ(PREFER_IPV4, prefer);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SendPipeline, ASilentGetIsSentOnceMoreOnTheOtherRoute) {
  client.route_default_to(DEFAULT_ADDR);
  client.route_ipv4_to(IPV4_ADDR);
  // Answers scripted for one path are used in order: the first attempt meets silence and the
  // second gets the 200.
  server.script("GET", "/g", silent_before_head());
  server.script("GET", "/g", Answer::json(200, "{}"));
  auto answer = get("/g");
  ASSERT_TRUE(answer) << answer.error().full();
  EXPECT_EQ(answer->status(), 200);
  EXPECT_EQ(arrival_addresses(), (std::vector<std::string>{DEFAULT_ADDR, IPV4_ADDR}));
  EXPECT_TRUE(PREFER_IPV4);
}

// The text holds both silences, the first after "also failed after" and the second as the cause
// below it. Two requests arrive and no third, and the preference does not change.
TEST_F(SendPipeline, ASilentGetOnBothRoutesFailsWithTheSecondSilence) {
  server.script("GET", "/g", silent_before_head());
  server.script("GET", "/g", silent_before_head());
  auto answer = get("/g");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().full(), "ipv4 fallback also failed after: the host sent nothing for 30s: "
                                   "the host sent nothing for 30s");
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_FALSE(PREFER_IPV4);
}

// The host has received the request and may have acted on it, so a repeat could apply the change
// twice. A refused connection is different, since nothing was delivered.
TEST_F(SendPipeline, ASilentPutIsNotSentAgain) {
  server.script("PUT", "/p", silent_before_head());
  auto answer = put("/p");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().full(), "the host sent nothing for 30s");
  EXPECT_TRUE(unheard(answer.error()));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(PREFER_IPV4);
}

// This is the test for whether a silent request may be repeated: the method must be GET and the
// URL must parse.
TEST_F(SendPipeline, OnlyAGetOnAValidUrlOnlyReads) {
  EXPECT_TRUE(only_reads(Request{"GET", "https://api.example/x", {}, {}}));
  EXPECT_FALSE(only_reads(Request{"PUT", "https://api.example/x", {}, {}}));
  EXPECT_FALSE(only_reads(Request{"DELETE", "https://api.example/x", {}, {}}));
  EXPECT_FALSE(only_reads(Request{"GET", "not a url", {}, {}}));
}

// The unsupported scheme fails while the request is being built. `never_reached` must be false, so
// that this is not taken for a connection failure, which would call for the other route.
TEST_F(SendPipeline, AnInvalidBaseFailsAsABuilderErrorWithoutRetry) {
  client.set_api_base("ftp://api.test");
  auto answer = get("/x");
  ASSERT_FALSE(answer);
  const auto* h = answer.error().find<HttpError>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->kind(), HttpErrorKind::Builder);
  EXPECT_FALSE(never_reached(answer.error()));
}

TEST_F(SendPipeline, RedirectsAreFollowedButNeverDownToPlainHttp) {
  // A second server with its own origin, so that the final URL shows whether the redirect was
  // really followed.
  FakeServer elsewhere;
  elsewhere.script("GET", "/there", Answer::json(200, "{}"));
  server.route("GET", "/here", [&](const auto&) { return Answer::redirect(302, elsewhere.origin() + "/there"); });

  // A plain-http request (the development server's) follows a plain-http link.
  auto followed = get("/here");
  ASSERT_TRUE(followed) << followed.error().full();
  EXPECT_EQ(followed->status(), 200);
  EXPECT_EQ(followed->final_url(), elsewhere.origin() + "/there");

  struct Case {
    const char* url;
    std::string_view protocols;
  };
  // Only a URL whose scheme is exactly `http`, in any case, may be redirected to either protocol.
  // Everything else, including `httpx` and an empty string, is held to https.
  for (const Case& c : {Case{"https://api.example/dictionary/artifact", "https"}, Case{"HTTPS://api.example/", "https"},
                        Case{"http://127.0.0.1:4000/dictionary/artifact", "http,https"},
                        Case{"HTTP://127.0.0.1/", "http,https"}, Case{"httpx://x/", "https"}, Case{"", "https"}}) {
    EXPECT_EQ(zintral::redirect_protocols(c.url), c.protocols) << c.url;
  }

  // A redirect that cannot be followed names the URL without its query.
  server.route("GET", "/loop", [&](const auto&) { return Answer::redirect(302, url("/loop?signature=s3cr3t")); });
  auto refused = get("/loop?signature=s3cr3t");
  ASSERT_FALSE(refused);
  const auto* h = refused.error().find<HttpError>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->kind(), HttpErrorKind::Redirect);
  EXPECT_EQ(refused.error().display(), fmt::format("error following redirect for url ({})", url("/loop")));
  EXPECT_EQ(refused.error().full().find("s3cr3t"), std::string::npos) << refused.error().full();
}

// Eight threads make 20 calls each through the same client, and all 160 must be answered and
// decoded.
TEST_F(SendPipeline, ConcurrentCallsShareTheRoutes) {
  server.route("GET", "/c", [](const auto&) { return Answer::json(200, R"({"sessions":[]})"); });
  // Atomic because all the threads add to it; it is read only after they have been joined.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto answer = get("/c");
        if (answer && handle_response<Batch>(std::move(*answer))) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 160);
}

// Fraction digits come in groups of three: none, 3, 6 or 9, whichever is the shortest that loses
// nothing. So 120 ms is written `.120` and not `.12`, and a single nanosecond needs all nine.
TEST(Iso8601, WritesTheFewestFractionDigits) {
  const auto base = support::Instant::from_unix(1789632930);  // 2026-09-17T08:15:30Z
  EXPECT_EQ(date::to_iso8601(base), "2026-09-17T08:15:30Z");
  EXPECT_EQ(date::to_iso8601(base + 500ms), "2026-09-17T08:15:30.500Z");
  EXPECT_EQ(date::to_iso8601(base + 120ms), "2026-09-17T08:15:30.120Z");
  EXPECT_EQ(date::to_iso8601(base + 1us), "2026-09-17T08:15:30.000001Z");
  EXPECT_EQ(date::to_iso8601(base + 123456us), "2026-09-17T08:15:30.123456Z");
  EXPECT_EQ(date::to_iso8601(base + 1ns), "2026-09-17T08:15:30.000000001Z");
}

}  // namespace
}  // namespace zintral
