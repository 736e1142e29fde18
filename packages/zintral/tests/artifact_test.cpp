/*
 * Runs artifact downloads against two fake HTTP servers, one acting as the API and one as the
 * storage host it redirects to, and checks the decisions behind them on plain tables. A fixture
 * test first sets up answers and, for a sync pass, a breaker; it then calls artifact_within with a
 * collecting handler and compares the bytes, byte counts, Range headers, pauses and error text.
 * The tables drive first_step, body_step, resume_route and ArtifactPace without a network. The
 * fixture's body and breaker pointer are shared state, read when a request is answered or time()
 * is called, so they must be set before the download starts.
 */
#include "zintral/artifact.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/clock.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "zintral/error.hpp"
#include "zintral/host_breaker.hpp"
#include "zintral/send.hpp"
#include "zintral_testing/artifact_sink.hpp"
#include "zintral_testing/client_fixture.hpp"
#include "zintral_testing/fake_server.hpp"
#include "support_testing/files.hpp"

namespace zintral {
namespace {

using namespace std::chrono_literals;
using zintral_testing::Answer;
using zintral_testing::ClientFixture;
using zintral_testing::FakeServer;
using zintral_testing::object_answer;
using zintral_testing::RecordedRequest;
using zintral_testing::Silence;

constexpr const char* PATH = "/dictionary/artifact";
// The quotes belong to the value: an entity tag is compared with them, and the resume table below
// counts a bare v1 as another object.
constexpr const char* ETAG = "\"v1\"";

// Makes bytes whose position can be told from their value. The i / 7 term breaks the 256-byte
// cycle that i * 131 alone would have, so the sequence repeats only every 1792 bytes. Byte 7 is
// (917 + 1) & 0xff = 150. A resume spliced at the wrong offset, such as 0 in place of 1000,
// therefore shows up as a mismatch instead of passing by luck.
std::shared_ptr<const std::string> pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return std::make_shared<const std::string>(std::move(s));
}

// The limit counts the bytes of this one answer, not the object's offset: an answer to
// "bytes=1000-" cut after 1000 stops at object byte 2000. A limit of 0 still lets the head
// through.
Answer cut(Answer a, size_t after) {
  a.cut_after = after;
  return a;
}

// What the handler saw.
struct Collected {
  std::string bytes;
  // One entry per chunk in both vectors, so front() and back() are valid only once a chunk has
  // arrived; the tests check the result first for that reason.
  std::vector<uint64_t> received;
  std::vector<std::optional<uint64_t>> lengths;
  // The returned handler holds a pointer to this object, so the Collected must stay in place and
  // outlive the download. Every chunk is accepted; tests that need a failing handler write their
  // own or wrap this one.
  ChunkHandler handler() {
    return [this](std::span<const uint8_t> chunk, uint64_t so_far, std::optional<uint64_t> length) {
      bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      received.push_back(so_far);
      lengths.push_back(length);
      return support::ok();
    };
  }
};

class ArtifactDownload : public testing::Test {
 protected:
  // Both servers are declared before the client because members are built in order of declaration
  // and the client takes the API's port.
  FakeServer api;
  FakeServer storage;
  ClientFixture client{api.port(), 100.0, zintral_testing::ClockPace::WhileStalled};
  // The odd 17 bytes keep the size (3,145,745) off any round chunk or MiB boundary. A test may
  // replace the body, but must do so before it builds an Answer from it by hand; the routes below
  // read the member when the request arrives and follow a later change.
  std::shared_ptr<const std::string> body = pattern(3 * 1024 * 1024 + 17);

  // The nth request (0-based) to the artifact path gets answers[n]; later
  // ones get the object whole or from its Range.
  void play(std::vector<std::function<Answer(const RecordedRequest&)>> answers) {
    // The count sits behind a shared pointer because std::function copies its target: all copies
    // of the route must advance the same number. Each call of play starts again at 0, whatever
    // requests came before.
    auto count = std::make_shared<std::atomic<size_t>>(0);
    // An answer list shorter than the number of requests is normal: play({object_cut_at(1000)})
    // drops the first request and serves the resume in full.
    api.route("GET", PATH, [this, count, answers = std::move(answers)](const RecordedRequest& r) {
      size_t n = (*count)++;
      if (n < answers.size()) return answers[n](r);
      return object_answer(r, body, ETAG);
    });
  }
  std::function<Answer(const RecordedRequest&)> object_cut_at(size_t after) {
    return [this, after](const RecordedRequest& r) { return cut(object_answer(r, body, ETAG), after); };
  }
  // The API redirects to the storage host's "/blob" and serves the object
  // itself when asked through the API.
  void redirect_to_storage() {
    api.route("GET", PATH, [this](const RecordedRequest& r) {
      // Two query parameters mark the fallback, which adds via=api to schema_version; the first
      // request carries schema_version alone and is redirected.
      if (r.query.size() == 2) return object_answer(r, body, ETAG);
      return Answer::redirect(302, storage.origin() + "/blob");
    });
  }
  std::vector<std::chrono::nanoseconds> pauses() { return client.sleeper().requests(); }
  // Reads pass_breaker at the moment of the call, so a test assigns the pointer first and calls
  // time() while that breaker is still alive. A new pass means a new breaker and another call.
  ArtifactTime time() {
    auto t = client.artifact_time();
    t.breaker = pass_breaker;
    return t;
  }
  // The breaker of the pass the download runs in; none outside a pass.
  HostBreaker* pass_breaker = nullptr;
  // Covers requests to the API server only; those to the storage host are counted through
  // storage.requests(). A request without a Range header shows as "none", which keeps the list
  // index equal to the request index.
  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    for (const auto& r : api.requests()) out.push_back(r.header("range").value_or("none"));
    return out;
  }
};

TEST_F(ArtifactDownload, StreamsTheBodyToTheHandlerInOrder) {
  api.serve_object(PATH, body, ETAG, "application/octet-stream");
  Collected seen;
  auto result = artifact_within(6, 30s, time(), seen.handler());
  ASSERT_TRUE(result) << result.error().full();
  EXPECT_EQ(seen.bytes, *body);
  EXPECT_EQ(seen.received.back(), body->size());
  EXPECT_TRUE(std::is_sorted(seen.received.begin(), seen.received.end()));
  EXPECT_EQ(seen.lengths.front(), body->size());
  // The whole result is compared at once: nothing was resumed, the body did not come by the
  // fallback, and the byte count equals the announced length. The host is the name in the URL,
  // api.test, not the loopback address that the fake server listens on.
  EXPECT_EQ(*result, (ArtifactResponse{body->size(), "api.test", "application/octet-stream", body->size(), 0, false,
                                       false, std::nullopt}));
  EXPECT_EQ(to_string(*result), fmt::format("{0} bytes from api.test (content-length {0}, content-type "
                                            "application/octet-stream, 0 resumes)",
                                            body->size()));
  auto requests = api.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/dictionary/artifact?schema_version=6");
  // The artifact request carries no credentials, and no Range header because there is no kept part
  // to continue.
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  EXPECT_EQ(requests[0].header("range"), std::nullopt);
}

TEST_F(ArtifactDownload, WithoutContentLengthTheLengthIsAbsent) {
  // An empty RecordedRequest has no Range header, so this builds the answer for the whole object.
  // Tests use it to get an answer they can alter before scripting it.
  Answer whole = object_answer(RecordedRequest{}, body, ETAG);
  whole.content_length = false;
  api.script("GET", PATH, whole);
  Collected seen;
  auto result = artifact_within(6, 30s, time(), seen.handler());
  ASSERT_TRUE(result) << result.error().full();
  EXPECT_EQ(result->content_length, std::nullopt);
  EXPECT_EQ(seen.lengths.front(), std::nullopt);
  EXPECT_EQ(seen.bytes, *body);
  EXPECT_NE(to_string(*result).find("(content-length absent, "), std::string::npos);
}

// Outside a pass and inside one: a storage host that failed is held for the
// pass, never the API that redirected to it, so the fallback goes out.
TEST_F(ArtifactDownload, AFailingStorageHostIsAskedAgainThroughTheApi) {
  struct Case {
    const char* name;
    std::optional<Answer> storage_answer;  // none: nothing listens at the storage address
    size_t storage_requests;
    size_t api_requests;  // the fallback's included
    bool storage_held;    // in a pass
  };
  // The server takes the request and sends nothing back, not even a status line, so only the
  // client's own silence window can end the wait.
  Answer silent;
  silent.silence = Silence::BeforeHead;
  // The other address route is for the API itself: a storage host that
  // failed after the redirect costs one window (or one refusal), then the
  // API is asked.
  const Case cases[] = {
      {"403", Answer::json(403, R"({"errors":[{"code":"denied"}]})"), 1, 2, false},
      {"silent before the head", silent, 1, 2, true},
      {"unreachable", std::nullopt, 0, 2, true},
  };
  support::ManualClock pass_clock{support::Instant{}};
  for (const bool in_pass : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, in_pass ? ", in a pass" : ""));
      // Each case gets a fresh breaker, or a host held in the "silent" case would still be held in
      // the next one. The optional lives in the loop body, so the pointer is valid for this case
      // only.
      std::optional<HostBreaker> breaker;
      pass_breaker = in_pass ? &breaker.emplace(pass_clock) : nullptr;
      api.clear_requests();
      storage.clear_requests();
      // The expected count doubles as the number of answers to script. It is 0 for the unreachable
      // case, which also keeps the loop from dereferencing the empty storage_answer.
      for (size_t i = 0; i < c.storage_requests; ++i) storage.script("GET", "/blob", *c.storage_answer);
      // 127.0.0.2: nothing listens there.
      const std::string blob = (c.storage_answer ? storage.origin() : storage.origin("127.0.0.2")) + "/blob";
      api.route("GET", PATH, [this, blob](const RecordedRequest& r) {
        if (r.query.size() == 2) return object_answer(r, body, ETAG);
        return Answer::redirect(302, blob);
      });
      Collected seen;
      const auto started = client.clock().steady_now();
      auto result = artifact_within(6, 30s, time(), seen.handler());
      ASSERT_TRUE(result) << result.error().full();
      // With 30s given to artifact_within, 45s leaves room for one silent wait but not for two, so
      // trying a silent storage host again by another address route would fail here.
      EXPECT_LT(client.clock().steady_now() - started, 45s) << "one silence window at most";
      EXPECT_TRUE(result->via_api);
      EXPECT_EQ(result->host, "api.test");
      EXPECT_EQ(seen.bytes, *body);
      auto requests = api.requests();
      ASSERT_EQ(requests.size(), c.api_requests);
      EXPECT_EQ(requests.back().target, "/dictionary/artifact?schema_version=6&via=api");
      EXPECT_EQ(requests.back().query, (zintral_testing::Pairs{{"schema_version", "6"}, {"via", "api"}}));
      EXPECT_EQ(storage.requests().size(), c.storage_requests);
      if (in_pass) {
        // The streamed dereference is evaluated only when the expectation fails, that is, when
        // held() does have a value.
        EXPECT_FALSE(breaker->held("api.test")) << *breaker->held("api.test");
        // A 403 is an answer, so the host is not held for it; silence and a refused connection do
        // hold it. The two storage addresses differ, so the lookup has to follow the case.
        EXPECT_EQ(breaker->held(c.storage_answer ? "127.0.0.1" : "127.0.0.2").has_value(), c.storage_held);
      }
      // This flag outlives a case, so it is put back to false; otherwise a route preference picked
      // up in one case could change the connection attempts of the next.
      PREFER_IPV4 = false;
    }
  }
}

TEST_F(ArtifactDownload, TheStorageHostsBodyStreamsWhenItAnswers) {
  storage.serve_object("/blob", body, ETAG);
  // A 307 here where the other tests use 302: both are followed to the storage host.
  api.script("GET", PATH, Answer::redirect(307, storage.origin() + "/blob"));
  Collected seen;
  auto result = artifact_within(6, 30s, time(), seen.handler());
  ASSERT_TRUE(result) << result.error().full();
  EXPECT_FALSE(result->via_api);
  EXPECT_EQ(result->host, "127.0.0.1");
  EXPECT_EQ(seen.bytes, *body);
}

// There was no redirect, so no storage host can be at fault and there is no other place to ask:
// one request goes out and its 503 is the result, without a fallback and without retries.
TEST_F(ArtifactDownload, TheApisOwnRefusalIsFinal) {
  api.script("GET", PATH, Answer::json(503, R"({"errors":[{"code":"busy"}]})"));
  Collected seen;
  auto result = artifact_within(6, 30s, time(), seen.handler());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), R"(request failed with status 503 Service Unavailable {"errors":[{"code":"busy"}]})");
  EXPECT_EQ(api.requests().size(), 1u);
}

TEST_F(ArtifactDownload, WhenTheApiFallbackFailsTooTheStorageFailureIsItsContext) {
  storage.script("GET", "/blob", Answer::json(403, "{}"));
  // Scripted answers are used up in order: the first request gets the redirect, the fallback gets
  // the 503.
  api.script("GET", PATH, Answer::redirect(302, storage.origin() + "/blob"));
  api.script("GET", PATH, Answer::json(503, "{}"));
  Collected seen;
  auto result = artifact_within(6, 30s, time(), seen.handler());
  ASSERT_FALSE(result);
  // The text runs from the outermost layer to the root. The storage host's 403 is folded into the
  // context, and the API's 503 stays the root cause.
  EXPECT_EQ(result.error().full(),
            "the storage host did not answer the artifact; asked through the API: request failed with status 403 "
            "Forbidden {}: request failed with status 503 Service Unavailable {}");
  // Transient although the storage host's own status was 403: the chain ends in the API's 503.
  EXPECT_TRUE(error::is_transient(result.error()));
}

// Here no request ever gets out, so no redirect is seen. An unsent first request still leads to
// the one fallback through the API, which is why the error speaks of the storage host. Layer 0
// holds the first attempt folded into its context; the layers under it belong to the fallback.
TEST_F(ArtifactDownload, BothRoutesRefusedCountsAsAStorageFailure) {
  client.route_default_to("127.0.0.3");
  client.route_ipv4_to("127.0.0.3");
  Collected seen;
  auto result = artifact_within(6, 30s, time(), seen.handler());
  ASSERT_FALSE(result);
  const auto& layers = result.error().layers();
  EXPECT_TRUE(layers[0].message.starts_with(
      "the storage host did not answer the artifact; asked through the API: ipv4 fallback also failed after: "
      "error sending request for url (http://api.test:"))
      << layers[0].message;
  EXPECT_TRUE(layers[1].message.starts_with("ipv4 fallback also failed after: "));
  // The fallback's URL is named without its query.
  EXPECT_EQ(layers[2].message.find("via=api"), std::string::npos) << layers[2].message;
  EXPECT_EQ(layers[2].message.find('?'), std::string::npos) << layers[2].message;
}

TEST_F(ArtifactDownload, AStallAfterFiveMebibytesResumesWhereItStopped) {
  body = pattern(10'000'000);
  Answer stalled = object_answer(RecordedRequest{}, body, ETAG);
  // 5 MiB is 5,242,880 bytes. The connection then stays open without data, so the client has to
  // notice the silence itself; a plain cut would be seen at once.
  stalled.cut_after = 5 * 1024 * 1024;
  stalled.silence = Silence::MidBody;
  api.script("GET", PATH, stalled);
  // The script is used for the first request only, and this route answers the resume.
  api.serve_object(PATH, body, ETAG);
  Collected seen;
  auto result = artifact_within(6, 30s, time(), seen.handler());
  ASSERT_TRUE(result) << result.error().full();
  EXPECT_EQ(result->resumes, 1u);
  EXPECT_EQ(result->bytes, 10'000'000u);
  // The length reported is that of the object, not of the last answer: the ranged answer brings
  // only 4,757,120 of the 10,000,000 bytes.
  EXPECT_EQ(result->content_length, 10'000'000u);
  EXPECT_EQ(seen.bytes, *body);
  EXPECT_EQ(pauses(), (std::vector<std::chrono::nanoseconds>{1s}));
  EXPECT_EQ(ranges(), (std::vector<std::string>{"none", "bytes=5242880-"}));
  // The count goes on from 5,242,880 in the handler.
  auto after = std::find_if(seen.received.begin(), seen.received.end(), [](uint64_t n) { return n > 5242880; });
  // Makes std::prev valid below: at least one chunk must end at or before the stall. The last such
  // chunk must end exactly on it, so no byte is lost or counted twice.
  ASSERT_NE(after, seen.received.begin());
  EXPECT_EQ(*std::prev(after), 5242880u);
}

// Within a sync pass a stalled body holds its host: the download ends at the
// stall instead of resuming it, and says so; a dropped connection is still
// resumed.
TEST_F(ArtifactDownload, InAPassAStallEndsTheDownloadAndADropResumes) {
  support::ManualClock pass_clock{support::Instant{}};
  {
    // The inner block ends this pass. The second half needs its own breaker because this one now
    // holds api.test, and pass_clock is never advanced, so time alone cannot release the hold.
    HostBreaker breaker(pass_clock);
    pass_breaker = &breaker;
    body = pattern(1'000'000);
    Answer stalled = object_answer(RecordedRequest{}, body, ETAG);
    stalled.cut_after = 100'000;
    stalled.silence = Silence::MidBody;
    api.script("GET", PATH, stalled);
    api.serve_object(PATH, body, ETAG);
    Collected seen;
    auto result = artifact_within(6, 30s, time(), seen.handler());
    ASSERT_FALSE(result);
    // held_back separates "this host is held for the pass" from an ordinary failure. The single
    // "none" in the ranges shows that the resume was never sent, although the server would have
    // served it.
    EXPECT_TRUE(held_back(result.error()));
    EXPECT_NE(result.error().full().find("not resumed in this pass"), std::string::npos) << result.error().full();
    EXPECT_EQ(ranges(), (std::vector<std::string>{"none"}));
  }
  api.clear_requests();
  HostBreaker breaker(pass_clock);
  pass_breaker = &breaker;
  // The same API host drops the connection where it stalled before. A drop blames no host, so the
  // resume goes out from byte 1000 within the pass.
  play({object_cut_at(1000)});
  Collected seen;
  auto result = artifact_within(6, 30s, time(), seen.handler());
  ASSERT_TRUE(result) << result.error().full();
  EXPECT_EQ(ranges(), (std::vector<std::string>{"none", "bytes=1000-"}));
}

// The storage host stalls in the body: it is held for the pass, and the rest
// comes through the API, ranged, within the same pass.
TEST_F(ArtifactDownload, InAPassAStorageStallIsContinuedThroughTheApi) {
  support::ManualClock pass_clock{support::Instant{}};
  HostBreaker breaker(pass_clock);
  pass_breaker = &breaker;
  body = pattern(10'000'000);
  Answer stalled = object_answer(RecordedRequest{}, body, ETAG);
  stalled.cut_after = 5 * 1024 * 1024;
  stalled.silence = Silence::MidBody;
  storage.script("GET", "/blob", stalled);
  // The storage host would serve the rest if asked again. The count of one storage request below
  // thus proves that the download chose the API, not that it had no other way.
  storage.serve_object("/blob", body, ETAG);
  redirect_to_storage();
  Collected seen;
  auto result = artifact_within(6, 30s, time(), seen.handler());
  ASSERT_TRUE(result) << result.error().full();
  EXPECT_EQ(seen.bytes, *body);
  EXPECT_EQ(result->bytes, 10'000'000u);
  EXPECT_EQ(result->resumes, 1u);
  EXPECT_TRUE(result->via_api);
  EXPECT_EQ(storage.requests().size(), 1u);
  ASSERT_EQ(api.requests().size(), 2u);
  EXPECT_EQ(api.requests()[1].target, "/dictionary/artifact?schema_version=6&via=api");
  EXPECT_EQ(ranges(), (std::vector<std::string>{"none", "bytes=5242880-"}));

}

// The first answer's choice over every answer the storage host or the API
// may give, with or without a kept part.
TEST(ArtifactFirstStep, EachAnswerGivesWhereTheDownloadGoes) {
  using enum FirstOutcome;
  // The state's flags are: the API has already been asked, and a kept part exists. What was seen
  // is an outcome, a status, and whether a range continues the kept part. StorageRefused leads to
  // AskApi only while the API has not been asked; after that the status decides, so
  // {StorageRefused, 200} gives Start. In the same way a 416 for a kept part asks the API first
  // and asks for the whole object only when the API has said it too.
  struct Case {
    const char* name;
    FirstState state;
    FirstSeen seen;
    FirstNext next;
  };
  const Case cases[] = {
      {"storage silent or unsent", {false, false}, {Unsent}, FirstNext::AskApi},
      {"storage refused", {false, false}, {StorageRefused, 403}, FirstNext::AskApi},
      {"storage refused a kept part's range", {false, true}, {StorageRefused, 416}, FirstNext::AskApi},
      {"another failure, before any answer", {false, false}, {Failed}, FirstNext::Fail},
      {"the API silent too", {true, false}, {Unsent}, FirstNext::Fail},
      {"the API refused too", {true, false}, {StorageRefused, 502}, FirstNext::Refuse},
      {"the artifact URL's own refusal", {false, false}, {Answered, 503}, FirstNext::Refuse},
      {"a whole body", {false, false}, {Answered, 200}, FirstNext::Start},
      {"a whole body through the API", {true, false}, {StorageRefused, 200}, FirstNext::Start},
      {"the kept part's rest", {false, true}, {Answered, 206, true}, FirstNext::ContinuePart},
      {"the kept part's rest through the API", {true, true}, {StorageRefused, 206, true}, FirstNext::ContinuePart},
      {"a whole body in place of a changed part", {false, true}, {Answered, 200}, FirstNext::Start},
      {"a range of another object", {false, true}, {Answered, 206}, FirstNext::AskWhole},
      {"a range past the object's end", {true, true}, {StorageRefused, 416}, FirstNext::AskWhole},
      {"a kept part, the API's refusal", {false, true}, {Answered, 503}, FirstNext::Refuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_step(c.state, c.seen), c.next);
  }
}

// Every turn the body can take, without HTTP: who is blamed and where the
// rest is asked for.
TEST(ArtifactBodyStep, EachEventGivesItsNextAction) {
  // The state's fields are, in order: the body comes through the API by fallback, a storage host
  // is involved, an ETag is there to resume against, and the ranged requests already made. The
  // action pairs whether the host is blamed with what comes next. Blame and route are separate: a
  // silence without an ETag still blames the host although the body cannot go on.
  struct Case {
    const char* name;
    BodyState state;
    BodyEvent event;
    BodyAction action;
  };
  const BodyState storage{false, true, true, 0};
  const BodyState api_body{true, false, true, 0};
  const BodyState no_etag{false, true, false, 0};
  const Case cases[] = {
      {"a cut resumes from the same host, blaming none", storage, BodyEvent::Cut, {false, BodyNext::Resume}},
      {"a silence resumes, blaming the host", storage, BodyEvent::Silence, {true, BodyNext::Resume}},
      {"a slow storage host hands the rest to the API", storage, BodyEvent::BelowFloor,
       {true, BodyNext::ResumeThroughApi}},
      {"a slow body through the API ends", api_body, BodyEvent::BelowFloor, {true, BodyNext::Stop}},
      {"a slow storage body without a validator ends", no_etag, BodyEvent::BelowFloor, {true, BodyNext::Stop}},
      {"a slow body from the API's own host ends", {false, false, true, 0}, BodyEvent::BelowFloor,
       {true, BodyNext::Stop}},
      {"past its allowance the body ends, blaming none", storage, BodyEvent::PastAllowance, {false, BodyNext::Stop}},
      {"a cut without a validator ends", no_etag, BodyEvent::Cut, {false, BodyNext::Stop}},
      {"a silence without a validator ends", no_etag, BodyEvent::Silence, {true, BodyNext::Stop}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body_step(c.state, c.event), c.action);
  }
}

// The second argument says the current host may not be asked again in this pass. It moves a
// storage body to the API, while a body already coming through the API has no further route and
// keeps Resume. The limit is exclusive: with one ranged request left the download resumes, with
// all of them used it stops, whatever the host.
TEST(ArtifactBodyStep, ResumesGoWhereTheHostAllowsUntilTheyAreSpent) {
  EXPECT_EQ(resume_route({false, true, true, 0}, false), BodyNext::Resume);
  EXPECT_EQ(resume_route({false, true, true, 3}, true), BodyNext::ResumeThroughApi);
  EXPECT_EQ(resume_route({true, true, true, 3}, true), BodyNext::Resume);
  EXPECT_EQ(resume_route({false, true, true, ARTIFACT_MAX_RANGED_REQUESTS - 1}, false), BodyNext::Resume);
  EXPECT_EQ(resume_route({true, true, true, ARTIFACT_MAX_RANGED_REQUESTS}, false), BodyNext::Stop);
}

// The pace bound on a clock of the test's own, one check per second of body:
// the floor judges each stream's own pace after its grace, the waits
// between streams count for nothing, and the allowance bounds the whole.
TEST(ArtifactPaceBound, JudgesTheBodysOwnPace) {
  using Clock = std::chrono::steady_clock;
  // One connection's worth of body. The gap before it moves the clock but is not body time, and
  // the gap of the first stream is ignored because the constructor has already started that
  // stream.
  struct Stream {
    double kib_per_second;
    std::chrono::seconds length;
    std::chrono::seconds gap_before{0};  // silence verdict, pause, request: none is body time
  };
  struct Case {
    const char* name;
    std::optional<uint64_t> total;
    std::vector<Stream> streams;
    std::optional<std::chrono::seconds> ends_at;  // body time of the error; none: no error
    const char* reason = "";
  };
  // The figures follow from a floor of 4 KiB/s, a grace of 60s and a window of 180s. At 1 KiB/s
  // the verdict falls at 60 + 180 = 240s. The allowance of a sized body is its time at the floor
  // plus one window: 102400 / 4096 + 180 = 205s, first exceeded at the check at 206s, six seconds
  // into the fifth 50s stream. In the 47s stall case, a window that took in the gap would hold
  // 133s of data, 665 KiB or 3.7 KiB/s, and would wrongly fail.
  const Case cases[] = {
      {"16 KiB/s runs on past every window", 16 * 1024 * 3600, {{16, 3600s}}, std::nullopt},
      {"just above the floor runs on", 5 * 1024 * 3600, {{5, 3600s}}, std::nullopt},
      {"1 KiB/s ends after the grace and one window", 150'000'000, {{1, 3600s}}, 240s, " below 4 KiB/s, after "},
      {"a stall after the first minute is no slowness: the next stream starts a window with its grace",
       5 * 1024 * 600,
       {{5, 100s}, {5, 500s, 47s}},
       std::nullopt},
      {"an unsized body that keeps the floor runs on for hours", std::nullopt, {{5, 7200s}}, std::nullopt},
      {"an unsized body that keeps the floor ends at the fixed allowance",
       std::nullopt,
       {{5, 6h}, {5, 7h, 30s}},
       43201s,
       " of body time, past the 43200s that a body of unannounced length is given, after "},
      // Streams that each end in their grace are never judged by the floor.
      {"the allowance ends streams that each stop in their grace",
       100 * 1024,
       {{0.2, 50s}, {0.2, 50s, 20s}, {0.2, 50s, 20s}, {0.2, 50s, 20s}, {0.2, 50s, 20s}},
       206s,
       " of body time, past the 205s that 102400 bytes take at 4 KiB/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::time_point now{};
    ArtifactPace pace(0, c.total, now);
    // Kept as a fraction because 0.2 KiB/s is 204.8 bytes a second; rounding at each step would
    // drift over a long stream.
    double bytes = 0;
    std::chrono::seconds body{0};
    std::optional<support::Error> error;
    std::chrono::seconds ended{0};
    bool first = true;
    for (const auto& stream : c.streams) {
      if (!first) {
        now += stream.gap_before;
        // Must run after the clock has moved over the gap: the new stream's grace starts at this
        // moment, and the time before it is charged to nobody. The byte count carries on and does
        // not return to zero.
        pace.restart(static_cast<uint64_t>(bytes), now);
      }
      first = false;
      // The first error ends this loop through its condition and the outer loop through the break
      // below, so the recorded body time is that of the first verdict.
      for (std::chrono::seconds t{0}; t < stream.length && !error; ++t) {
        now += 1s;
        ++body;
        bytes += stream.kib_per_second * 1024;
        if (auto checked = pace.check(static_cast<uint64_t>(bytes), now); !checked) {
          error = checked.error();
          ended = body;
        }
      }
      if (error) break;
    }
    if (!c.ends_at) {
      EXPECT_FALSE(error) << error->full();
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(ended, *c.ends_at);
    EXPECT_NE(error->full().find(c.reason), std::string::npos) << error->full();
    // Tells the two endings apart: past_allowance is true only when the total time ran out, not
    // when the floor ended the body. body_step depends on the difference, since only the floor's
    // verdict blames the host.
    EXPECT_EQ(pace.past_allowance(), std::string_view(c.reason).starts_with(" of body time"));
    EXPECT_TRUE(error::is_transient(*error));
  }
}

// Bodies on the network clock within one pass: slow ones that keep the
// floor are installed in that pass, whatever its length; a hopeless one ends
// with its bytes handed over, and the next pass continues there.
TEST_F(ArtifactDownload, ASlowBodyThatKeepsTheFloorEndsInItsPass) {
  // Both bodies last 300s on the client's clock, past the 240s at which the floor first judges, so
  // a body that keeps the floor has really been judged and let through. At 16 KiB/s the allowance
  // is 4,915,200 / 4096 + 180 = 1380s, far from reached.
  struct Case {
    const char* name;
    size_t kib_per_second;  // a piece each 10 ms, a second of the client's clock
    size_t size;
  };
  const Case cases[] = {
      {"16 KiB/s for five minutes", 16, 16 * 1024 * 300},
      {"100 KiB/s for five minutes", 100, 100 * 1024 * 300},
  };
  support::ManualClock pass_clock{support::Instant{}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.clear_requests();
    body = pattern(c.size);
    Answer slow = object_answer(RecordedRequest{}, body, ETAG);
    slow.trickle_bytes = c.kib_per_second * 1024;
    slow.trickle_every = 10ms;
    api.script("GET", PATH, slow);
    HostBreaker breaker(pass_clock);
    pass_breaker = &breaker;
    Collected seen;
    const auto started = client.clock().steady_now();
    auto result = artifact_within(6, 30s, time(), seen.handler());
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(seen.bytes, *body);
    EXPECT_GT(client.clock().steady_now() - started, 4min) << "past the floor's grace and its first window";
    // A single unranged request: the slow body came in one stream and was not dropped and resumed
    // on the way.
    EXPECT_EQ(ranges(), std::vector<std::string>{"none"});
  }
}

TEST_F(ArtifactDownload, ABodyBelowTheFloorEndsAndTheNextPassContinuesIt) {
  struct Lines final : support::log::Sink {
    void write(const support::log::Record& r) override {
      // The lock lets log lines be written from another thread while the test reads them; the test
      // takes it too before it looks at the vector.
      std::lock_guard lock(mutex);
      if (r.target == "zintral::artifact") lines.emplace_back(r.message);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  auto lines = std::make_shared<Lines>();
  support::log::replace_for_tests(lines, support::log::Filter::at(support::log::Level::Info));
  support::ManualClock pass_clock{support::Instant{}};
  body = pattern(600 * 1024);
  // 1 KiB every 10 ms, each wait 1 s on the client's clock (it runs 100
  // times faster while a fake server holds a body back).
  Answer slow = object_answer(RecordedRequest{}, body, ETAG);
  slow.trickle_bytes = 1024;
  slow.trickle_every = 10ms;
  api.script("GET", PATH, slow);
  Collected seen;
  const auto started = client.clock().steady_now();
  // The lambda bounds the pass: its breaker is gone when the result comes back. pass_breaker is
  // pointed at the next pass's breaker before time() is called again.
  auto result = [&] {
    HostBreaker breaker(pass_clock);
    pass_breaker = &breaker;
    return artifact_within(6, 30s, time(), seen.handler());
  }();
  ASSERT_FALSE(result);
  // Within the allowance that 600 KiB have at the floor (150 s and a window).
  EXPECT_LT(client.clock().steady_now() - started, 330s);
  const auto text = result.error().full();
  EXPECT_TRUE(text.starts_with("error reading a body from connection: the artifact came at ")) << text;
  EXPECT_NE(text.find(" KiB/s over the last "), std::string::npos) << text;
  // The count in the message must equal what the handler received, because a later pass relies on
  // the handed-over bytes as its kept part.
  EXPECT_NE(text.find(fmt::format(", below 4 KiB/s, after {} of {} bytes", seen.bytes.size(), body->size())),
            std::string::npos)
      << text;
  EXPECT_TRUE(error::is_transient(result.error()));
  // The grace and one window: about 240 KiB came.
  EXPECT_GT(seen.bytes.size(), 200u * 1024);
  EXPECT_LT(seen.bytes.size(), 300u * 1024);
  EXPECT_EQ(seen.bytes, body->substr(0, seen.bytes.size()));
  {
    std::lock_guard lock(lines->mutex);
    // Progress every 30 s: about eight lines in four minutes.
    EXPECT_GE(lines->lines.size(), 6u);
    EXPECT_LE(lines->lines.size(), 9u);
    for (const auto& l : lines->lines) {
      EXPECT_TRUE(l.starts_with("dictionary artifact: ")) << l;
      EXPECT_NE(l.find(fmt::format(" bytes received, ")), std::string::npos) << l;
    }
  }
  // The sink is process-wide, so it is taken out again before the second download and the tests
  // that follow.
  support::log::replace_for_tests(nullptr, support::log::Filter::at(support::log::Level::Info));

  // The next pass continues from the kept bytes.
  api.clear_requests();
  HostBreaker next_pass(pass_clock);
  pass_breaker = &next_pass;
  api.serve_object(PATH, body, ETAG);
  // The tag, total and byte count of the earlier pass are all the next one needs: it sends a Range
  // at once, and its handler receives only the bytes after the kept ones.
  const ArtifactPart kept{ETAG, body->size(), seen.bytes.size()};
  Collected rest;
  auto continued = artifact_within(6, 30s, time(), rest.handler(), kept);
  ASSERT_TRUE(continued) << continued.error().full();
  EXPECT_EQ(seen.bytes + rest.bytes, *body);
  EXPECT_EQ(ranges(), (std::vector<std::string>{fmt::format("bytes={}-", seen.bytes.size())}));
}

// A part kept from a body that came without a length: its rest continues
// it and announces the total.
TEST_F(ArtifactDownload, APartKeptWithoutATotalIsContinuedByItsRest) {
  api.serve_object(PATH, body, ETAG);
  const uint64_t kept_bytes = 1024 * 1024;
  Collected rest;
  std::optional<ArtifactStart> start;
  // The last argument is called when the body's start is known, with the offset at which the
  // handler's bytes begin and the total. The kept part had no total, so the 3,145,745 can only
  // come from the ranged answer.
  auto continued = artifact_within(6, 30s, time(), rest.handler(), ArtifactPart{ETAG, std::nullopt, kept_bytes},
                                   [&](const ArtifactStart& at) {
                                     start = at;
                                     return support::ok();
                                   });
  ASSERT_TRUE(continued) << continued.error().full();
  EXPECT_EQ(start, (ArtifactStart{kept_bytes, ETAG, body->size()}));
  EXPECT_EQ(rest.bytes, body->substr(kept_bytes));
  EXPECT_EQ(continued->content_length, body->size());
  // The result counts the kept part as well: 3,145,745 bytes in all, of which this handler
  // received 2,097,169.
  EXPECT_EQ(continued->bytes, body->size());
  EXPECT_EQ(ranges(), (std::vector<std::string>{fmt::format("bytes={}-", kept_bytes)}));
}

// A storage host that is slow but not silent: once its body falls below the
// floor, the rest comes through the API, ranged, in the same pass.
TEST_F(ArtifactDownload, InAPassASlowStorageHostIsContinuedThroughTheApi) {
  support::ManualClock pass_clock{support::Instant{}};
  HostBreaker breaker(pass_clock);
  pass_breaker = &breaker;
  body = pattern(600 * 1024);
  Answer slow = object_answer(RecordedRequest{}, body, ETAG);
  slow.trickle_bytes = 1024;
  slow.trickle_every = 10ms;
  storage.script("GET", "/blob", slow);
  // The storage host has one scripted answer only; the rest has to come through the API, which
  // serves the object itself for via=api.
  redirect_to_storage();
  Collected seen;
  auto result = artifact_within(6, 30s, time(), seen.handler());
  ASSERT_TRUE(result) << result.error().full();
  EXPECT_EQ(seen.bytes, *body);
  EXPECT_TRUE(result->via_api);
  EXPECT_EQ(result->resumes, 1u);
  EXPECT_EQ(storage.requests().size(), 1u);
  ASSERT_EQ(api.requests().size(), 2u);
  EXPECT_EQ(api.requests()[1].target, "/dictionary/artifact?schema_version=6&via=api");
  const auto range = api.requests()[1].header("range");
  ASSERT_TRUE(range);
  // The exact offset depends on when the verdict falls, so only its form is checked. Starting from
  // 0 would mean that the bytes already received were thrown away.
  EXPECT_TRUE(range->starts_with("bytes=") && *range != "bytes=0-") << *range;
  EXPECT_TRUE(breaker.held("127.0.0.1"));
  EXPECT_FALSE(breaker.held("api.test"));
}

// A storage body that keeps arriving, each stream cut inside its grace, until
// its allowance runs out: the API could not bring the rest within the time
// already spent, so the pass ends there with what came handed over, and no
// host is held for it.
TEST_F(ArtifactDownload, AStorageBodyPastItsAllowanceEndsThePassWithoutTheApi) {
  support::ManualClock pass_clock{support::Instant{}};
  HostBreaker breaker(pass_clock);
  pass_breaker = &breaker;
  body = pattern(300 * 1024);
  // 1 KiB a second of the client's clock, the connection cut after 40 s.
  storage.route("GET", "/blob", [this](const RecordedRequest& r) {
    // Each storage answer brings 40 KiB in 40s and is cut inside the 60s grace, so the floor never
    // judges it and every resume makes progress. The allowance is 307200 / 4096 + 180 = 255s: six
    // full streams take 240s, and the seventh is stopped before the 300 KiB are complete.
    Answer a = cut(object_answer(r, body, ETAG), 40 * 1024);
    a.trickle_bytes = 1024;
    a.trickle_every = 10ms;
    return a;
  });
  redirect_to_storage();
  Collected seen;
  auto result = artifact_within(6, 30s, time(), seen.handler());
  ASSERT_FALSE(result);
  const auto text = result.error().full();
  EXPECT_NE(text.find(" of body time, past the 255s that 307200 bytes take at 4 KiB/s"), std::string::npos) << text;
  EXPECT_TRUE(error::is_transient(result.error()));
  EXPECT_GT(seen.bytes.size(), 240u * 1024);
  EXPECT_EQ(seen.bytes, body->substr(0, seen.bytes.size()));
  // This one request is the redirect. The resumes went straight to the storage host's URL and did
  // not pass through the API again.
  EXPECT_EQ(api.requests().size(), 1u) << "no request through the API";
  EXPECT_GT(storage.requests().size(), 6u);
  EXPECT_FALSE(breaker.held("api.test"));
  EXPECT_FALSE(breaker.held("127.0.0.1"));
}

TEST_F(ArtifactDownload, ADropBeforeTheFirstChunkResumesFromZero) {
  // The head arrived before the drop, so the ETag is known. The second request is therefore a
  // resume with "bytes=0-" and is checked against that ETag, not a fresh download.
  play({object_cut_at(0)});
  Collected seen;
  auto result = artifact_within(6, 30s, time(), seen.handler());
  ASSERT_TRUE(result) << result.error().full();
  EXPECT_EQ(ranges(), (std::vector<std::string>{"none", "bytes=0-"}));
  EXPECT_EQ(seen.bytes, *body);
}

TEST_F(ArtifactDownload, PausesDoubleUpToSixteenSecondsAndAChunkResetsThem) {
  // 1000 bytes, five empty pieces, 1000 more, then the rest.
  play({object_cut_at(1000), object_cut_at(0), object_cut_at(0), object_cut_at(0), object_cut_at(0),
        object_cut_at(0), object_cut_at(1000)});
  Collected seen;
  auto result = artifact_within(6, 30s, time(), seen.handler());
  ASSERT_TRUE(result) << result.error().full();
  EXPECT_EQ(seen.bytes, *body);
  EXPECT_EQ(result->resumes, 7u);
  EXPECT_EQ(pauses(), (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 16s, 1s}));
  auto r = ranges();
  EXPECT_EQ(r[1], "bytes=1000-");
  EXPECT_EQ(r[6], "bytes=1000-");
  EXPECT_EQ(r[7], "bytes=2000-");
}

TEST_F(ArtifactDownload, ItsPaceAndPausesAreOnTheClockAndSleeperItIsGiven) {
  play({object_cut_at(1000)});
  support::FakeSleeper own_sleeper;
  Collected first;
  // The clock and sleeper are passed directly, not through time(), so the 1s pause must show up on
  // own_sleeper while the client's sleeper stays unused.
  auto resumed = artifact_within(6, 30s, {client.clock(), own_sleeper}, first.handler());
  ASSERT_TRUE(resumed) << resumed.error().full();
  EXPECT_EQ(own_sleeper.requests(), std::vector<std::chrono::nanoseconds>{1s});
  EXPECT_TRUE(pauses().empty()) << "no pause on a sleeper of the process";

  // Two hours of the given clock at the first chunk are past any allowance.
  support::ManualClock own_clock(support::Instant{});
  Collected second;
  auto inner = second.handler();
  auto late = artifact_within(6, 30s, {own_clock, client.sleeper()},
                              [&](std::span<const uint8_t> c, uint64_t n, std::optional<uint64_t> len) {
                                // The clock jumps while the chunk is being handled, so the next
                                // pace check sees 7200s of body time. This body's allowance is
                                // about 3,145,745 / 4096 + 180 = 948s.
                                own_clock.advance(2h);
                                return inner(c, n, len);
                              });
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().full().find("of body time, past the"), std::string::npos) << late.error().full();
}

TEST_F(ArtifactDownload, TheTwentyFirstDropEndsTheDownloadThoughEveryResumeMadeProgress) {
  // One first answer and 20 resumes, each dropped after 100 bytes, end at byte 2100. Progress sets
  // the pause back to 1s each time but does not give back any of the 20 resumes, so a host that
  // always drops cannot keep the download alive for ever.
  std::vector<std::function<Answer(const RecordedRequest&)>> answers(21, object_cut_at(100));
  play(answers);
  Collected seen;
  auto result = artifact_within(6, 30s, time(), seen.handler());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "the artifact stream dropped at byte 2100 after 20 resumes");
  EXPECT_EQ(result.error().layers()[1].message, "error reading a body from connection");
  EXPECT_EQ(api.requests().size(), 21u);
  EXPECT_EQ(pauses(), std::vector<std::chrono::nanoseconds>(20, 1s));
  EXPECT_EQ(seen.bytes, body->substr(0, 2100));
}

TEST_F(ArtifactDownload, RangedRequestsThatCannotConnectStillCount) {
  play({object_cut_at(1000)});
  Collected seen;
  auto inner = seen.handler();
  auto result = artifact_within(6, 30s, time(), [&](std::span<const uint8_t> c, uint64_t n, std::optional<uint64_t> len) {
    // The network goes away after the first piece.
    client.route_default_to("127.0.0.3");
    client.route_ipv4_to("127.0.0.3");
    return inner(c, n, len);
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "the artifact stream dropped at byte 1000 after 20 resumes");
  EXPECT_TRUE(result.error().layers()[1].message.starts_with("ipv4 fallback also failed after: "));
  std::vector<std::chrono::nanoseconds> expected{1s, 2s, 4s, 8s};
  // Four doubling pauses are followed by sixteen of 16s, 20 in all: a ranged request that never
  // reached a server uses up a resume just as an answered one does, and brings no data to reset
  // the pause.
  expected.resize(20, 16s);
  EXPECT_EQ(pauses(), expected);
}

TEST_F(ArtifactDownload, AFirstAnswerWithoutETagCannotResume) {
  Answer plain = cut(object_answer(RecordedRequest{}, body, ETAG), 1000);
  // Without a validator there is no way to tell whether a later range belongs to the same object,
  // so the drop ends the download after one request, even though the server would have served the
  // range.
  std::erase_if(plain.headers, [](const auto& h) { return h.first == "ETag"; });
  api.script("GET", PATH, plain);
  Collected seen;
  auto result = artifact_within(6, 30s, time(), seen.handler());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "the artifact carries no ETag to resume against");
  EXPECT_EQ(api.requests().size(), 1u);
}

TEST_F(ArtifactDownload, AResumeMustContinueTheSameObjectAtTheSameOffset) {
  // The replaced flag separates "the object changed or is gone" (another tag, 404, 410) from an
  // answer that merely cannot be used (a 200, a 416, a wrong or absent Content-Range, no tag). An
  // empty message leaves the text unchecked, and "accepted" marks the one row that must succeed.
  struct Case {
    const char* name;
    std::function<Answer(const RecordedRequest&)> ranged;
    bool replaced;
    std::string message;
  };
  // Builds a ranged answer with its headers replaced. An empty etag removes the header altogether,
  // and nullopt leaves out Content-Range. The values are captured by copy because the returned
  // function outlives this call.
  auto ranged_with = [this](std::string etag, std::optional<std::string> content_range) {
    return [this, etag, content_range](const RecordedRequest& r) {
      Answer a = object_answer(r, body, etag);
      std::erase_if(a.headers, [](const auto& h) { return h.first == "Content-Range"; });
      if (content_range) a.headers.emplace_back("Content-Range", *content_range);
      if (etag.empty()) std::erase_if(a.headers, [](const auto& h) { return h.first == "ETag"; });
      return a;
    };
  };
  const std::string size = std::to_string(body->size());
  Case cases[] = {
      {"Range ignored: 200 with the whole body",
       [this](const RecordedRequest&) { return object_answer(RecordedRequest{}, body, ETAG); }, false,
       R"(the artifact's resume at byte 1000 answered 200 OK with content-range absent and etag "v1" where it asked for "v1"; not splicing another body onto it)"},
      {"another ETag", ranged_with("\"v2\"", "bytes 1000-1/" + size), true,
       R"(the artifact's resume at byte 1000 answered 206 Partial Content with content-range bytes 1000-1/)" + size +
           R"( and etag "v2" where it asked for "v1"; not splicing another body onto it)"},
      {"weak ETag", ranged_with("W/\"v1\"", "bytes 1000-1/" + size), true, ""},
      {"unquoted ETag", ranged_with("v1", "bytes 1000-1/" + size), true, ""},
      {"404", [](const RecordedRequest&) { return Answer::json(404, "{}"); }, true,
       "the artifact's resume at byte 1000 answered 404 Not Found with content-range absent and etag absent where "
       "it asked for \"v1\"; not splicing another body onto it"},
      {"410", [](const RecordedRequest&) { return Answer::json(410, "{}"); }, true, ""},
      {"416", [](const RecordedRequest&) { return Answer::json(416, "{}"); }, false, ""},
      {"another offset", ranged_with(ETAG, "bytes 0-1/" + size), false, ""},
      {"unsatisfied range", ranged_with(ETAG, "bytes */" + size), false, ""},
      {"no Content-Range", ranged_with(ETAG, std::nullopt), false, ""},
      {"no ETag", ranged_with("", "bytes 1000-1/" + size), false, ""},
      {"offset with a plus sign is accepted", ranged_with(ETAG, "bytes +1000-x"), false, "accepted"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.clear_requests();
    play({object_cut_at(1000), c.ranged});
    Collected seen;
    auto result = artifact_within(6, 30s, time(), seen.handler());
    if (c.message == "accepted") {
      ASSERT_TRUE(result) << result.error().full();
      EXPECT_EQ(seen.bytes, *body);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(error::artifact_replaced(result.error()), c.replaced);
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().root().message, c.message);
    }
    // The first request and one resume: an answer that cannot be continued is final and uses no
    // further resumes.
    EXPECT_EQ(api.requests().size(), 2u);
  }
}

TEST_F(ArtifactDownload, AHandlerErrorEndsTheDownloadAtOnce) {
  api.serve_object(PATH, body, ETAG);
  int calls = 0;
  auto result = artifact_within(6, 30s, time(), [&](std::span<const uint8_t>, uint64_t, std::optional<uint64_t>) {
    // Both arms of the conditional must have one type, hence the explicit Result<void>. The error
    // comes back as it is, without context about the stream, and a handler's failure is never
    // taken for a drop to resume from.
    return ++calls == 3 ? support::Result<void>(support::Error("disk full")) : support::ok();
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), "disk full");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(api.requests().size(), 1u);
}

TEST_F(ArtifactDownload, TheDecryptingSinkRebuildsTheArtifactAcrossAResume) {
  std::string plain;
  for (int i = 0; i < 200'000; ++i) plain += fmt::format("entry {} reading {}\n", i, i * 7 % 1000);
  auto sealed = zintral_testing::seal_artifact(std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
  body = std::make_shared<const std::string>(sealed.begin(), sealed.end());
  // The cut falls in the middle of the sealed data. The sink carries its decryption state from
  // chunk to chunk, so one repeated or missing byte at the seam would spoil the output.
  play({object_cut_at(body->size() / 2)});
  // The process id keeps test processes that run side by side from writing to the same file.
  const auto path = std::filesystem::temp_directory_path() / fmt::format("artifact-{}.db", ::getpid());
  zintral_testing::ArtifactSink sink(path);
  auto result = artifact_within(6, 30s, time(), [&](auto c, auto n, auto len) { return sink.on_chunk(c, n, len); });
  ASSERT_TRUE(result) << result.error().full();
  ASSERT_TRUE(sink.finish());
  std::string written = support_testing::read_file(path);
  std::filesystem::remove(path);
  EXPECT_EQ(written, plain);
  EXPECT_EQ(sink.reported_mib().front(), 0u);
}

TEST_F(ArtifactDownload, ABodyThatEndsShortFailsTheSinksTagCheck) {
  auto sealed = zintral_testing::seal_artifact(std::span(reinterpret_cast<const uint8_t*>(body->data()), 100000));
  auto whole = std::make_shared<const std::string>(sealed.begin(), sealed.end());
  // Without a Content-Length a cut connection looks like the body's end.
  Answer a = object_answer(RecordedRequest{}, whole, ETAG);
  a.content_length = false;
  // Leaves out the last 40 bytes of the sealed artifact. With no announced length the download
  // cannot know that, so it reports success with 0 resumes; the missing end is found only by the
  // sink's finish(), which callers must check before they use the file.
  a.cut_after = whole->size() - 40;
  api.script("GET", PATH, a);
  const auto path = std::filesystem::temp_directory_path() / fmt::format("artifact-short-{}.db", ::getpid());
  zintral_testing::ArtifactSink sink(path);
  auto result = artifact_within(6, 30s, time(), [&](auto c, auto n, auto len) { return sink.on_chunk(c, n, len); });
  ASSERT_TRUE(result) << result.error().full();
  EXPECT_EQ(result->bytes, whole->size() - 40);
  EXPECT_EQ(result->resumes, 0u);
  EXPECT_FALSE(sink.finish());
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace zintral
