/*
 * Runs the client's endpoint functions against a fake HTTP server and checks both sides of each
 * exchange: the bytes that were sent, and the value or error that came back. A test scripts an
 * answer for a method and path, calls an endpoint through a caller made with or without a token,
 * then reads the requests the server recorded. That record grows until it is cleared, so a test
 * that counts requests after earlier traffic has to clear it first. The table test covers accepted
 * calls; the later tests cover refusals, silence, undecodable bodies and malformed ids.
 */
#include "zintral/endpoints.hpp"

#include <gtest/gtest.h>

#include "zintral/error.hpp"
#include "zintral/send.hpp"
#include "zintral_testing/client_fixture.hpp"
#include "zintral_testing/fake_server.hpp"
#include "zintral_testing/wire.hpp"
#include "support_testing/must.hpp"

namespace zintral {
namespace {

using namespace std::chrono_literals;
using support::Instant;
using support::Result;
using support::Uuid;
using zintral_testing::Answer;
using zintral_testing::ClientFixture;
using zintral_testing::FakeServer;
using zintral_testing::Pairs;

// Error texts are searched for this string, so it has to be one that no message would contain by
// chance.
constexpr const char* TOKEN = "secret-token";
// The three ids differ in their first digit, so an id put in the wrong field changes the expected
// bytes. They are written in lowercase with hyphens because expected paths and bodies are
// concatenated from them and compared exactly with what the client prints.
constexpr const char* CARD_ID = "12345678-9abc-4def-8123-456789abcdef";
constexpr const char* SESSION_ID = "72345678-9abc-4def-8123-456789abcdef";
constexpr const char* ENTRY_ID = "22345678-9abc-4def-8123-456789abcdef";

using support_testing::without_value;
using zintral::api::types::testing::fixture;

// Dereferences the parse result unchecked, so pass it only text known to be a valid UUID, such as
// the constants above.
Uuid uuid(const char* text) { return *Uuid::parse(text); }
// 2025-03-01T08:15:30Z
const Instant AT = Instant::from_unix(1740816930);

class Endpoints : public testing::Test {
 protected:
  // Has to stay declared before the client: members are initialised in declaration order, and the
  // client's initialiser asks this server for its port. Destruction runs the other way, so the
  // client goes first.
  FakeServer server;
  ClientFixture client{server.port(), 100.0, zintral_testing::ClockPace::WhileStalled};
};

TEST_F(Endpoints, EachEndpointSendsItsRequest) {
  struct Case {
    const char* name;
    std::string method;
    // Has no query string, unlike target. For the card feed this is "/cards/modifications", while
    // target goes on with "?since=...".
    std::string path;  // where the fake answers
    Answer answer;
    std::function<Result<void>()> call;
    // The request target as sent, still percent-encoded, so the encoding itself is under test.
    std::string target;
    // The same query after decoding: "after=p%2F2" in the target is the pair {"after", "p/2"}
    // here.
    Pairs query;
    // An empty optional is a demand, not a gap: the request must then carry no authorization
    // header.
    std::optional<std::string> auth;
    std::optional<std::string> body;  // exact bytes; none: no body and no Content-Type
    bool source = false;              // x-meklo-source: desktop
  };
  // The account endpoints answer with a bare user object. Cutting it out of the session fixture
  // keeps one sample user for both response shapes.
  const std::string profile = nlohmann::json::parse(fixture("create_session_response.json"))["user"].dump();
  const std::string bearer = std::string("Bearer ") + TOKEN;

  types::CardParamsCard card;
  card.id = uuid(CARD_ID);
  card.entry_id = uuid(ENTRY_ID);
  card.target_lang = types::CardParamsCardTargetLang::Jpn;
  card.notes = "n";
  card.accepted_answers = {"yes"};
  // Compared byte for byte, so key order matters: the client writes keys alphabetically, with
  // accepted_answers before entry_id and id before notes.
  const std::string card_body =
      std::string(R"({"card":{"accepted_answers":["yes"],"entry_id":")") + ENTRY_ID + R"(","id":")" + CARD_ID +
      R"(","notes":"n","target_lang":"jpn"}})";

  types::ReviewParams reviews;
  types::ReviewParamsReviewsItem item;
  item.card_id = uuid(CARD_ID);
  item.id = uuid(SESSION_ID);
  // The rating type cannot hold zero, so creation can fail and the result is dereferenced; 3 is a
  // valid value.
  item.rating = *types::NonZeroU32::create(3);
  item.reviewed_at = AT;
  reviews.reviews.push_back(item);

  types::ReviewSessionUpdateParams update;
  // A whole second prints without a fraction, as "2025-03-01T08:15:30Z" in the expected body; the
  // feed cursor below covers the fractional form.
  update.updated_at = AT;
  update.holder = "desktop:1";
  update.queue_ids = {uuid(CARD_ID)};
  types::ReviewSessionHeartbeatParams heartbeat{5, "desktop:1"};
  types::UpdateUserSettingsParams settings;
  settings.settings.push_back(types::UserSetting{types::UserSettingKind::AnswerMode, AT, "flip"});
  types::UpdateUserParams account;
  account.username = "neo";
  // The last member is left empty, and the expected body holds only entry_id and issue: an absent
  // optional is omitted, not sent as null.
  types::CreateFeedbackReportParamsFeedbackReport report{uuid(ENTRY_ID),
                                                         types::CreateFeedbackReportParamsFeedbackReportIssue::Audio,
                                                         std::nullopt};
  types::CreateInstallParams install{{uuid(CARD_ID), types::CreateInstallParamsInstallOs::Linux,
                                      types::CreateInstallParamsInstallPlatform::Desktop, "1.2.3"}};
  // The extra 500ms shows that the cursor keeps its milliseconds ("30.500Z"), and the slash in
  // "p/2" shows that the page value is escaped. The card feed call takes this finished URL instead
  // of separate parameters.
  const std::string feed = *feed_url("cards/modifications", AT + 500ms, "p/2");
  const std::string session_path = std::string("/reviews/sessions/") + SESSION_ID;

  // The lambdas capture by reference and run only in the loop below, so the parameter objects
  // above must stay alive and unchanged until then. Rows that differ only in the token check that
  // the authorization header follows the caller, while path and body stay the same.
  Case cases[] = {
      {"get_account", "GET", "/account", Answer::json(200, profile), [&] { return without_value(get_account(client.caller(TOKEN))); },
       "/account", {}, bearer, std::nullopt},
      {"update_account", "PUT", "/account", Answer::json(200, profile),
       [&] { return without_value(update_account(client.caller(TOKEN), account)); }, "/account", {}, bearer, R"({"username":"neo"})"},
      {"exchange_login_code", "POST", "/sessions", Answer::json(200, fixture("create_session_response.json")),
       [&] { return without_value(exchange_login_code(client.caller(), "c0de", "v3rifier")); }, "/sessions", {}, std::nullopt,
       R"({"code":"c0de","method":"login_code","verifier":"v3rifier"})"},
      {"logout", "DELETE", "/sessions", Answer::json(204, ""), [&] { return logout(client.caller(TOKEN)); }, "/sessions", {}, bearer,
       std::nullopt},
      {"create_card", "POST", "/cards", Answer::json(201, fixture("card.json")),
       [&] { return without_value(create_card(client.caller(TOKEN), card)); }, "/cards", {}, bearer, card_body},
      {"update_card", "PUT", std::string("/cards/") + CARD_ID, Answer::json(200, fixture("card.json")),
       [&] { return without_value(update_card(client.caller(TOKEN), card)); }, std::string("/cards/") + CARD_ID, {}, bearer, card_body},
      {"delete_card", "DELETE", std::string("/cards/") + CARD_ID, Answer::json(204, ""),
       [&] { return delete_card(client.caller(TOKEN), CARD_ID); }, std::string("/cards/") + CARD_ID, {}, bearer, std::nullopt},
      {"get_card_modifications", "GET", "/cards/modifications", Answer::json(200, fixture("cards_page.json")),
       [&]() -> Result<void> {
         // This endpoint hands back the response undecoded, so the row decodes the page itself.
         // TRY returns early from the lambda on failure, which is why the lambda spells out its
         // return type.
         auto page = handle_response<types::CardsPage>(TRY(get_card_modifications(client.caller(TOKEN), feed)));
         return without_value(std::move(page));
       },
       "/cards/modifications?since=2025-03-01T08%3A15%3A30.500Z&after=p%2F2",
       {{"since", "2025-03-01T08:15:30.500Z"}, {"after", "p/2"}}, bearer, std::nullopt},
      {"create_reviews", "POST", "/reviews", Answer::json(200, fixture("review_batch_result.json")),
       [&] { return without_value(create_reviews(client.caller(TOKEN), reviews)); }, "/reviews", {}, bearer,
       std::string(R"({"reviews":[{"card_id":")") + CARD_ID + R"(","id":")" + SESSION_ID +
           R"(","rating":3,"reviewed_at":"2025-03-01T08:15:30Z"}]})"},
      {"get_review_session", "GET", "/reviews/session", Answer::json(200, fixture("open_review_session.json")),
       [&] { return without_value(get_review_session(client.caller(TOKEN))); }, "/reviews/session", {}, bearer, std::nullopt},
      {"update_review_session", "PUT", session_path, Answer::json(200, fixture("review_session.json")),
       [&] { return without_value(update_review_session(client.caller(TOKEN), SESSION_ID, update)); }, session_path, {}, bearer,
       std::string(R"({"holder":"desktop:1","queue_ids":[")") + CARD_ID + R"("],"updated_at":"2025-03-01T08:15:30Z"})"},
      {"heartbeat_review_session", "POST", session_path + "/heartbeat", Answer::json(200, fixture("review_session.json")),
       [&] { return without_value(heartbeat_review_session(client.caller(TOKEN), SESSION_ID, heartbeat)); }, session_path + "/heartbeat", {},
       bearer, R"({"active_ms":5,"holder":"desktop:1"})"},
      {"get_fsrs_parameters", "GET", "/reviews/parameters", Answer::json(200, fixture("fsrs_parameters.json")),
       [&] { return without_value(get_fsrs_parameters(client.caller(TOKEN))); }, "/reviews/parameters", {}, bearer, std::nullopt},
      {"get_settings", "GET", "/settings", Answer::json(200, fixture("user_settings.json")),
       [&] { return without_value(get_settings(client.caller(TOKEN))); }, "/settings", {}, bearer, std::nullopt},
      {"update_settings", "PUT", "/settings", Answer::json(200, fixture("user_settings.json")),
       [&] { return without_value(update_settings(client.caller(TOKEN), settings)); }, "/settings", {}, bearer,
       R"({"settings":[{"kind":"answer_mode","updated_at":"2025-03-01T08:15:30Z","value":"flip"}]})"},
      {"ingest_events with a token", "POST", "/e", Answer::json(202, ""),
       [&] { return ingest_events(client.caller(TOKEN), nlohmann::json{{"d", "QUJD"}}); }, "/e", {}, bearer, R"({"d":"QUJD"})",
       true},
      {"ingest_events without a token", "POST", "/e", Answer::json(200, ""),
       [&] { return ingest_events(client.caller(), nlohmann::json{{"d", "QUJD"}}); }, "/e", {}, std::nullopt,
       R"({"d":"QUJD"})", true},
      {"create_feedback_report", "POST", "/feedback", Answer::json(201, fixture("feedback_report.json")),
       [&] { return without_value(create_feedback_report(client.caller(TOKEN), report)); }, "/feedback", {}, bearer,
       std::string(R"({"feedback_report":{"entry_id":")") + ENTRY_ID + R"(","issue":"audio"}})"},
      {"create_or_update_install without a token", "POST", "/installs", Answer::json(200, fixture("install.json")),
       [&] { return without_value(create_or_update_install(client.caller(), install)); }, "/installs", {}, std::nullopt,
       std::string(R"({"install":{"id":")") + CARD_ID + R"(","os":"linux","platform":"desktop","version":"1.2.3"}})"},
      {"create_or_update_install with a token", "POST", "/installs", Answer::json(200, fixture("install.json")),
       [&] { return without_value(create_or_update_install(client.caller(TOKEN), install)); }, "/installs", {}, bearer,
       std::string(R"({"install":{"id":")") + CARD_ID + R"(","os":"linux","platform":"desktop","version":"1.2.3"}})"},
      {"get_entry_modifications with every parameter", "GET", "/dictionary/eng/modifications",
       Answer::json(200, fixture("dictionary_feed_page.json")),
       [&] { return without_value(get_entry_modifications(client.caller(), "eng", 6, AT, "e 1", "a&b", 50)); },
       "/dictionary/eng/modifications?schema_version=6&since=2025-03-01T08%3A15%3A30Z&since_id=e+1&after=a%26b&"
       "limit=50",
       {{"schema_version", "6"}, {"since", "2025-03-01T08:15:30Z"}, {"since_id", "e 1"}, {"after", "a&b"},
        {"limit", "50"}},
       std::nullopt, std::nullopt},
      {"get_entry_modifications with the schema version only", "GET", "/dictionary/jpn/modifications",
       Answer::json(200, fixture("dictionary_feed_page.json")),
       [&] { return without_value(get_entry_modifications(client.caller(), "jpn", 6, {}, {}, {}, {})); },
       "/dictionary/jpn/modifications?schema_version=6", {{"schema_version", "6"}}, std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the count below would include the requests of earlier rows.
    server.clear_requests();
    server.script(c.method, c.path, c.answer);
    auto result = c.call();
    // A failed assertion here ends the whole test, not just the row, so later rows go unchecked
    // until this one passes.
    ASSERT_TRUE(result) << result.error().full();
    auto requests = server.requests();
    // Exactly one request shows that the call was neither repeated nor split, and makes the index
    // below valid.
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, c.method);
    // Catches encoding changes that decoding would hide: the dictionary row expects "e 1" as "e+1"
    // and "a&b" as "a%26b".
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(r.header("authorization"), c.auth);
    // Only the two ingest_events rows set source; on the other rows the header has to be absent.
    EXPECT_EQ(r.header("x-meklo-source"), c.source ? std::optional<std::string>("desktop") : std::nullopt);
    // A row without a body expects empty bytes here. The Content-Type check that follows is what
    // separates no body from an empty one.
    EXPECT_EQ(r.body, c.body.value_or(""));
    EXPECT_EQ(r.header("content-type"),
              c.body ? std::optional<std::string>("application/json") : std::nullopt);
    EXPECT_EQ(r.header("user-agent"), std::nullopt);
  }
}

TEST_F(Endpoints, AFeedRequestWithoutCursorOrPageCarriesNoQuery) {
  // With neither cursor nor page the URL ends at the path, without a trailing question mark.
  auto url = feed_url("reviews/sessions/modifications", std::nullopt, std::nullopt);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, client.api_base() + "/reviews/sessions/modifications");
}

TEST_F(Endpoints, DeleteCardTreats404AsDoneAndOtherRefusalsAsCendraErrors) {
  struct Case {
    Answer answer;
    // Empty means the call has to succeed; otherwise this is the full error text.
    std::optional<std::string> error;
  };
  // A 404 counts as success because the card is already gone, which makes deleting twice harmless.
  // A 410 gets no such treatment and stays an error. The 200 row shows that success is not tied to
  // 204, and the 429 text starts with the status although a Retry-After header was sent.
  Case cases[] = {
      {Answer::json(404, R"({"errors":[{"code":"not_found"}]})"), std::nullopt},
      {Answer::json(200, "{}"), std::nullopt},
      {Answer::json(410, "{}"), "request failed with status 410 Gone {}"},
      {Answer::json(429, "{}").with_header("Retry-After", "120"), "request failed with status 429 Too Many Requests {}"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.answer.status);
    server.script("DELETE", std::string("/cards/") + CARD_ID, c.answer);
    auto result = delete_card(client.caller(TOKEN), CARD_ID);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().full(), *c.error);
    } else {
      EXPECT_TRUE(result) << result.error().full();
    }
  }
}

TEST_F(Endpoints, RetryAfterIsReadOnlyWhereTheAnswerIsARecord) {
  for (int i = 0; i < 2; ++i) {
    server.script("GET", "/settings", Answer::json(429, "{}").with_header("Retry-After", "120"));
    server.script("POST", "/e", Answer::json(429, "{}").with_header("Retry-After", "120"));
  }
  // This answer would be decoded into a record, so the 429 gains an outer layer built from the
  // header: "120" becomes "retry after 120s". The layer can be found by type, and the error still
  // counts as transient.
  auto settings = get_settings(client.caller(TOKEN));
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().display(), "rate limited, retry after 120s");
  EXPECT_TRUE(settings.error().find<error::RetryAfter>());
  EXPECT_TRUE(error::is_transient(settings.error()));
  // This call returns no value, and its 429 keeps the plain status text. Since full() prints the
  // outermost layer first, a RetryAfter layer would have shown up at the front.
  auto events = ingest_events(client.caller(), nlohmann::json::object());
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().full(), "request failed with status 429 Too Many Requests {}");
}

TEST_F(Endpoints, LogoutSucceedsWhateverTheAnswerButNotWhenSilent) {
  // Any answer at all ends the logout, even a 401 for the token or a server error; the status is
  // not passed on to the caller.
  for (uint16_t status : {401, 500}) {
    server.script("DELETE", "/sessions", Answer::json(status, "{}"));
    EXPECT_TRUE(logout(client.caller(TOKEN))) << status;
  }
  // Drops the two requests from the loop, so that the count at the end covers the silent call
  // alone.
  server.clear_requests();
  Answer silent;
  // The server takes the request but sends not even a status line, so there is no answer to accept
  // and the call has to fail.
  silent.silence = zintral_testing::Silence::BeforeHead;
  server.script("DELETE", "/sessions", silent);
  auto result = logout(client.caller(TOKEN));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), "the host sent nothing for 30s");
  // The request did arrive, and it was not sent a second time after the silence.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Endpoints, ASuccessWhoseBodyIsNotTheRecordIsADecodingError) {
  // The body is valid JSON and the status is 200, but it does not have the shape of a review batch
  // result. The failure therefore comes from decoding and is not transient.
  server.script("POST", "/reviews", Answer::json(200, R"({"sessions":{}})"));
  auto result = create_reviews(client.caller(TOKEN), types::ReviewParams{});
  ASSERT_FALSE(result);
  EXPECT_EQ(error::classify(result.error()).kind, error::FailureKind::Decode);
  EXPECT_FALSE(error::is_transient(result.error()));
}

TEST_F(Endpoints, IdsInPathsAreParsedUuidsInTheirCanonicalForm) {
  server.script("DELETE", std::string("/cards/") + CARD_ID, Answer::json(204, ""));
  // Braces and capitals are accepted on input, but the path is built from the parsed value, so it
  // comes out in lowercase with hyphens and no braces.
  EXPECT_TRUE(delete_card(client.caller(TOKEN), "{12345678-9ABC-4DEF-8123-456789ABCDEF}"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, std::string("/cards/") + CARD_ID);

  // The successful delete above left one request, which would spoil the check for none at the end.
  server.clear_requests();
  // Put into a path as they stand, the first would lead to another endpoint, the second would add
  // a segment, and the empty one would leave the path without an id.
  for (const char* id : {"../settings", "12345678-9abc-4def-8123-456789abcdef/x", ""}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(delete_card(client.caller(TOKEN), id));
    EXPECT_FALSE(update_review_session(client.caller(TOKEN), id, types::ReviewSessionUpdateParams{}));
    EXPECT_FALSE(heartbeat_review_session(client.caller(TOKEN), id, types::ReviewSessionHeartbeatParams{}));
  }
  // The calls above would also fail if the server had refused them. An empty record shows that the
  // ids were rejected before anything was sent.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Endpoints, TheTokenNeverReachesAnErrorText) {
  // This failure comes from an HTTP answer and the next from a connection that cannot be made, so
  // both ways of building an error text are covered. The order matters, because rerouting cuts the
  // client off from the server.
  server.script("GET", "/settings", Answer::json(500, "{}"));
  auto refused = get_settings(client.caller(TOKEN));
  ASSERT_FALSE(refused);
  client.route_default_to("127.0.0.3");
  client.route_ipv4_to("127.0.0.3");
  auto unreachable = get_settings(client.caller(TOKEN));
  ASSERT_FALSE(unreachable);
  for (const auto* e : {&refused.error(), &unreachable.error()}) {
    // The printed chain and the debug form are produced separately, so each has to be searched.
    EXPECT_EQ(e->full().find(TOKEN), std::string::npos) << e->full();
    EXPECT_EQ(e->debug().find(TOKEN), std::string::npos);
  }
}

TEST_F(Endpoints, ARefusedTokenIsUnauthorized) {
  server.script("GET", "/account", Answer::json(401, R"({"errors":[{"code":"invalid_token"}]})"));
  server.script("GET", "/settings", Answer::json(403, "{}"));
  auto account = get_account(client.caller(TOKEN));
  ASSERT_FALSE(account);
  EXPECT_TRUE(error::is_unauthorized(account.error()));
  // The code is taken from the first element of the body's errors list.
  EXPECT_EQ(error::classify(account.error()), (error::ErrorClass{error::FailureKind::Http, 401, "invalid_token"}));
  auto settings = get_settings(client.caller(TOKEN));
  ASSERT_FALSE(settings);
  // A 403 is a refusal too, but it does not count as an unauthorized token; only the 401 above
  // does.
  EXPECT_FALSE(error::is_unauthorized(settings.error()));
  // A 401 to a request that carried no token refuses no token.
  server.script("POST", "/sessions", Answer::json(401, R"({"errors":[{"code":"invalid_code"}]})"));
  auto exchange = exchange_login_code(client.caller(), "code", "verifier");
  ASSERT_FALSE(exchange);
  EXPECT_FALSE(error::is_unauthorized(exchange.error()));
  // Same kind and status as the refused token above, so the class alone cannot tell the two apart.
  // Ask is_unauthorized, which also considers whether a token was sent.
  EXPECT_EQ(error::classify(exchange.error()), (error::ErrorClass{error::FailureKind::Http, 401, "invalid_code"}));
}

TEST_F(Endpoints, EntryModificationsRefusalsCarryNoRetryAfter) {
  server.script("GET", "/dictionary/eng/modifications", Answer::json(429, "{}").with_header("Retry-After", "5"));
  auto result = get_entry_modifications(client.caller(), "eng", 6, {}, {}, {}, {});
  ASSERT_FALSE(result);
  // The header said 5 seconds, yet the text begins with the status: unlike get_settings, this
  // endpoint adds no RetryAfter layer, so the wait is not available from the error.
  EXPECT_EQ(result.error().full(), "request failed with status 429 Too Many Requests {}");
}

}  // namespace
}  // namespace zintral
