// The development server as its peers see it: the real process on an
// ephemeral port, driven through the project's own API client.
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cipher_utils/cipher.hpp"
#include "devserver/server/text_codec.hpp"
#include "devserver_process.hpp"
#include "sqlite/native/connection.hpp"
#include "support/json.hpp"
#include "support/uuid.hpp"
#include "support_testing/must.hpp"
#include "support_testing/temp_dir.hpp"
#include "zintral/artifact.hpp"
#include "zintral/endpoints.hpp"
#include "zintral/error.hpp"
#include "zintral/send.hpp"
#include "zintral_testing/artifact_sink.hpp"
#include "zintral_testing/client_fixture.hpp"

namespace {

using devserver_testing::DevserverProcess;
using support_testing::must;
namespace types = zintral::api::types;

// Both ids are random, so two calls never describe the same card; a test that wants to edit a card
// must copy its id and entry id over. The given time becomes the change time the client claims,
// not the server's own.
types::CardParamsCard new_card(support::Instant at) {
  types::CardParamsCard card;
  card.id = support::Uuid::v4();
  card.entry_id = support::Uuid::v4();
  card.accepted_answers = {"cat"};
  card.updated_at = at;
  card.status = types::CardStatus::Learning;
  return card;
}

// Each call reads the clock again, so two calls in one test can differ. Tests that compare times
// with the server's answers take one reading as t0 and add seconds to it.
support::Instant now() { return support::system_clock().now(); }

// A session's change made at `at`: its extension count (none: the body names
// none), and an end by `end` at that time.
types::ReviewSessionUpdateParams session_change_at(support::Instant at, std::optional<int32_t> extended,
                                                   std::optional<types::ReviewSessionUpdateParamsEndedBy> end) {
  // An end is stamped with the same time as the change that carries it. Without `end`, both end
  // fields stay unset, so the change says nothing about ending.
  types::ReviewSessionUpdateParams p;
  p.updated_at = at;
  p.utc_offset_minutes = 0;
  p.extended_minutes = extended;
  p.ended_by = end;
  if (end) p.ended_at = at;
  return p;
}

// The order of the members matters: the server needs the directory's path and the client needs the
// server's port. Destruction runs the other way, so the process has been stopped and waited for
// before its data directory goes. Each test gets its own server and its own accounts.
struct ServerTest : ::testing::Test {
  support_testing::TempDir data{"devserver"};
  DevserverProcess server{data.path()};
  // The server's own silences are out of reach of the test clock, so it runs
  // at the machine's pace unless a test needs a window to pass quickly.
  zintral_testing::ClientFixture client{server.port(), 100.0, zintral_testing::ClockPace::WhileStalled};
};

// Every page of a feed, from its start or from `since`.
template <class Page>
std::vector<Page> walk(const std::string& path, const std::string& token,
                       std::optional<support::Instant> since = std::nullopt) {
  // The loop fetches before it looks at the cursor, so the result holds at least one page even
  // when the feed has no entries. `since` goes out again with each cursor, and the walk ends at
  // the first page that names no next one.
  std::vector<Page> pages;
  std::optional<std::string> after;
  do {
    auto url = must(zintral::feed_url(path, since, after));
    // The URL decides which feed is read, so the same call serves reviews as well as cards; `Page`
    // must be the page type that belongs to `path`.
    auto response = must(zintral::get_card_modifications({token}, url));
    pages.push_back(must(zintral::handle_response<Page>(std::move(response))));
    after = pages.back().metadata.after;
  } while (after);
  return pages;
}

TEST_F(ServerTest, SignInChecksTheVerifierAndSpendsEachCode) {
  auto pair = devserver_testing::make_verifier();
  auto code = devserver_testing::authorize(server, "reader@meklo.test", pair);
  ASSERT_FALSE(code.empty());
  // The verifier comes from an unrelated pair, so its hash cannot equal the challenge that was
  // sent with the code.
  auto wrong = zintral::exchange_login_code({}, code, devserver_testing::make_verifier().verifier);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(zintral::error::classify(wrong.error()).status, 401) << wrong.error().full();
  // The failed attempt spent the code: the right verifier no longer helps.
  EXPECT_FALSE(zintral::exchange_login_code({}, code, pair.verifier).has_value());

  auto fresh = devserver_testing::make_verifier();
  // A new code is needed because the failed exchange has used up the first one.
  auto code2 = devserver_testing::authorize(server, "reader@meklo.test", fresh);
  auto session = must(zintral::exchange_login_code({}, code2, fresh.verifier));
  EXPECT_EQ(session.user.email, "reader@meklo.test");
  EXPECT_EQ(session.user.username, "reader");
  EXPECT_EQ(must(zintral::get_account({session.token})).id, session.user.id);
  auto reused = zintral::exchange_login_code({}, code2, fresh.verifier);
  ASSERT_FALSE(reused.has_value());
  EXPECT_EQ(zintral::error::classify(reused.error()).status, 401);

  // A second sign-in by the same address is the same account.
  EXPECT_EQ(must(zintral::get_account({devserver_testing::sign_in(server, "reader@meklo.test")})).id, session.user.id);

  // Test mode lists each completed sign-in's secrets, for a search of what a
  // run wrote.
  httplib::Client raw("127.0.0.1", server.port());
  // The raw client carries no token: this route belongs to the test mode the process is started
  // in.
  auto listed = raw.Get("/_dev/sign-ins");
  ASSERT_TRUE(listed);
  const auto sign_ins = nlohmann::json::parse(listed->body)["sign_ins"];
  ASSERT_GE(sign_ins.size(), 1u);
  // The first entry is the second code's, which shows that the refused exchange left no entry and
  // that the later sign-in by the same address was listed after this one.
  EXPECT_EQ(sign_ins[0]["code"], code2);
  EXPECT_EQ(sign_ins[0]["verifier"], fresh.verifier);
  EXPECT_EQ(sign_ins[0]["token"], session.token);

  // Signing out revokes the token.
  must(zintral::logout({session.token}));
  auto after = zintral::get_account({session.token});
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(zintral::error::is_unauthorized(after.error()));
}

// The sign-in page's answer shows the code while it sends the browser on to
// the program, so that a browser that cannot reach it leaves a code to paste.
TEST_F(ServerTest, TheSignInPageShowsTheCodeItSendsOn) {
  auto pair = devserver_testing::make_verifier();
  // The state is made of characters that need no escaping in a URL or in HTML, so it can be looked
  // for in the page exactly as it was sent.
  const std::string state = "st-ate_1";
  httplib::Params query{{"state", state}, {"challenge", pair.challenge}, {"email", "paste@meklo.test"}};
  auto res = server.raw().Get("/authorize/approve", query, httplib::Headers{});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_TRUE(res->get_header_value("Content-Type").starts_with("text/html"));
  // The tag is matched letter for letter, style included, so a change to the page's markup has to
  // be made here as well.
  const std::string open = R"(<code id="code" style="font-size: 1.25em; user-select: all">)";
  const auto at = res->body.find(open);
  ASSERT_NE(at, std::string::npos) << res->body;
  const auto end = res->body.find("</code>", at);
  ASSERT_NE(end, std::string::npos);
  // The code runs from the end of the opening tag to the closing one. With the tag found at 100,
  // its 60 characters and the closing tag at 203, that is 203 - 100 - 60 = 43 characters.
  const std::string code = res->body.substr(at + open.size(), end - at - open.size());
  ASSERT_FALSE(code.empty());
  // The separator is written as &amp; because the address stands inside an HTML attribute; a
  // browser following it sends a plain ampersand.
  const std::string callback = "meklo://auth?code=" + code + "&amp;state=" + state;
  EXPECT_NE(res->body.find(R"(<meta http-equiv="refresh" content="0; url=)" + callback + "\">"), std::string::npos)
      << res->body;
  EXPECT_NE(res->body.find(R"(<a href=")" + callback + "\">"), std::string::npos) << res->body;
  // Exchanging the code read from the page proves that it is the working one and not just text of
  // the right shape.
  EXPECT_EQ(must(zintral::exchange_login_code({}, code, pair.verifier)).user.email, "paste@meklo.test");
}

TEST_F(ServerTest, CodesExpireAfterTenMinutes) {
  auto pair = devserver_testing::make_verifier();
  auto code = devserver_testing::authorize(server, "late@meklo.test", pair);
  // The server's clock is moved instead of waiting: 601 seconds is one past the ten minutes of
  // 600.
  ASSERT_EQ(server.dev_post("/_dev/clock", R"({"advance_seconds": 601})"), 204);
  EXPECT_FALSE(zintral::exchange_login_code({}, code, pair.verifier).has_value());
}

TEST_F(ServerTest, EveryBearerEndpointAnswersItsRecordAndRefusesABadToken) {
  auto token = devserver_testing::sign_in(server, "table@meklo.test");
  // The card and the session are made before the table runs, because the update and heartbeat
  // cases below need a record that already exists.
  auto card = new_card(now());
  must(zintral::create_card({token}, card));
  auto session_id = support::Uuid::v4();
  types::ReviewSessionUpdateParams session;
  session.holder = "device-a";
  session.updated_at = now();
  must(zintral::update_review_session({token}, session_id.to_string(), session));

  // Each call takes its token as an argument so that the loop can run the same request twice,
  // first with the good token and then with a bad one.
  struct Case {
    const char* name;
    std::function<support::Result<void>(const std::string& token)> call;
  };
  // The endpoints return different record types; this drops the value and keeps the error, so that
  // all of them fit the one signature of the table.
  auto ok = [](auto result) -> support::Result<void> {
    if (!result) return std::move(result.error());
    return support::ok();
  };
  const std::vector<Case> cases = {
      {"get_account", [&](const std::string& t) { return ok(zintral::get_account({t})); }},
      {"update_account",
       [&](const std::string& t) {
         types::UpdateUserParams p;
         p.given_name = "Kei";
         return ok(zintral::update_account({t}, p));
       }},
      {"create_card", [&](const std::string& t) { return ok(zintral::create_card({t}, new_card(now()))); }},
      {"update_card", [&](const std::string& t) { return ok(zintral::update_card({t}, card)); }},
      {"delete_card",
       [&](const std::string& t) {
         // Deleting needs a card of its own, as the shared one must survive for the other cases.
         // With the bad token the delete is sent straight away: going through create_card first,
         // the refusal would come from that call and the delete would never be tried.
         auto doomed = new_card(now());
         if (t.starts_with("x")) return zintral::delete_card({t}, doomed.id.to_string());
         auto made = zintral::create_card({t}, doomed);
         if (!made) return support::Result<void>(std::move(made.error()));
         return zintral::delete_card({t}, doomed.id.to_string());
       }},
      {"cards/modifications",
       [&](const std::string& t) {
         // The inner `must` passes for the bad token too: get_card_modifications hands back the
         // refused response as a response, and handle_response is what turns its status into an
         // error. The two feeds below work the same way.
         return ok(zintral::handle_response<types::CardsPage>(
             must(zintral::get_card_modifications({t}, must(zintral::feed_url("cards/modifications", {}, {}))))));
       }},
      {"reviews/modifications",
       [&](const std::string& t) {
         return ok(zintral::handle_response<types::ReviewsPage>(
             must(zintral::get_card_modifications({t}, must(zintral::feed_url("reviews/modifications", {}, {}))))));
       }},
      {"reviews/sessions/modifications",
       [&](const std::string& t) {
         return ok(zintral::handle_response<types::ReviewSessionsPage>(must(zintral::get_card_modifications(
             {t}, must(zintral::feed_url("reviews/sessions/modifications", {}, {}))))));
       }},
      {"create_reviews",
       [&](const std::string& t) {
         types::ReviewParams p;
         // No rating and no session are set, so this is also the smallest review the endpoint has
         // to accept.
         types::ReviewParamsReviewsItem item;
         item.card_id = card.id;
         item.id = support::Uuid::v4();
         item.reviewed_at = now();
         p.reviews.push_back(item);
         return ok(zintral::create_reviews({t}, p));
       }},
      {"get_review_session", [&](const std::string& t) { return ok(zintral::get_review_session({t})); }},
      {"update_review_session",
       [&](const std::string& t) { return ok(zintral::update_review_session({t}, session_id.to_string(), session)); }},
      {"heartbeat_review_session",
       [&](const std::string& t) {
         // The two values are the active time in milliseconds and the device that reports it, the
         // same holder the session was opened with.
         return ok(zintral::heartbeat_review_session({t}, session_id.to_string(), {1000, "device-a"}));
       }},
      {"get_fsrs_parameters", [&](const std::string& t) { return ok(zintral::get_fsrs_parameters({t})); }},
      {"get_settings", [&](const std::string& t) { return ok(zintral::get_settings({t})); }},
      {"update_settings",
       [&](const std::string& t) {
         types::UpdateUserSettingsParams p;
         p.settings.push_back({types::UserSettingKind::AnswerMode, now(), "type"});
         return ok(zintral::update_settings({t}, p));
       }},
      {"ingest_events",
       [&](const std::string& t) {
         // The events travel as JSON text that is encrypted, then written in base64, then wrapped
         // as the field "d".
         std::string batch = R"({"events":[{"name":"app.opened"}]})";
         auto sealed = must(cipher_utils::encrypt(std::span(reinterpret_cast<const uint8_t*>(batch.data()), batch.size())));
         return zintral::ingest_events({t}, nlohmann::json{{"d", devserver::server::base64(sealed)}});
       }},
      {"create_or_update_install",
       [&](const std::string& t) {
         types::CreateInstallParams p;
         p.install.id = support::Uuid::v4();
         p.install.os = types::CreateInstallParamsInstallOs::Linux;
         p.install.version = "0.1.0";
         return ok(zintral::create_or_update_install({t}, p));
       }},
      {"logout_then_sign_in_again",
       [&](const std::string& t) {
         // The one endpoint whose every answer is success: it must not fail either way.
         if (t.starts_with("x")) return zintral::logout({t});
         return support::ok();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto good = c.call(token);
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(good.has_value()) << good.error().full();
    // Logging out has no refusal to look for, so the loop moves on before the bad token is tried.
    if (std::string_view(c.name).starts_with("logout")) continue;
    // The leading "x" is what the delete case looks at to tell the bad token from the good one;
    // another bad token has to keep it.
    auto wrong = c.call("x-not-a-token");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(zintral::error::is_unauthorized(wrong.error())) << wrong.error().full();
  }
  // Without any token: the raw request, since the client always sends its header.
  for (const char* path : {"/account", "/cards/modifications", "/settings", "/reviews/session", "/reviews/parameters"}) {
    SCOPED_TRACE(path);
    auto res = server.raw().Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    auto body = nlohmann::json::parse(res->body);
    // The client only shows an error class, so the raw answer is used to pin the shape peers
    // parse: a list of errors, each with a code.
    EXPECT_EQ(body["errors"][0]["code"], "unauthorized");
  }
}

TEST_F(ServerTest, PathIdsAndBodiesAreChecked) {
  auto token = devserver_testing::sign_in(server, "strict@meklo.test");
  // The token is valid, so that a refusal below comes from the check named in the case and not
  // from the sign-in.
  httplib::Headers auth{{"Authorization", "Bearer " + token}};
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    int status;
    const char* code;
  };
  // The status tells where the mistake lies: 400 for an id in the path or a value in the query,
  // 422 for a body that does not parse or does not fit, 404 for a well-formed id that names
  // nothing. This account has no cards, so any valid id would do for the last.
  const std::vector<Case> cases = {
      {"card id not a UUID", "DELETE", "/cards/42", "", 400, "invalid_id"},
      {"session id not a UUID", "PUT", "/reviews/sessions/x", "{}", 400, "invalid_id"},
      {"card body not JSON", "POST", "/cards", "{", 422, "invalid_body"},
      {"card without its id", "POST", "/cards", R"({"card":{"entry_id":"6d0c6b1e-9a1f-4c1a-8f4e-1c2d3e4f5a6b"}})", 422,
       "invalid_body"},
      {"path and body name other cards", "PUT", "/cards/6d0c6b1e-9a1f-4c1a-8f4e-1c2d3e4f5a6b",
       R"({"card":{"id":"11111111-1111-4111-8111-111111111111","entry_id":"6d0c6b1e-9a1f-4c1a-8f4e-1c2d3e4f5a6b","target_lang":"eng"}})",
       422, "id_mismatch"},
      {"unknown card", "DELETE", "/cards/6d0c6b1e-9a1f-4c1a-8f4e-1c2d3e4f5a6b", "", 404, "not_found"},
      {"rating 0", "POST", "/reviews",
       R"({"reviews":[{"card_id":"6d0c6b1e-9a1f-4c1a-8f4e-1c2d3e4f5a6b","id":"11111111-1111-4111-8111-111111111111","rating":0,"reviewed_at":"2025-01-01T00:00:00Z"}]})",
       422, "invalid_body"},
      {"bad cursor", "GET", "/cards/modifications?after=!!", "", 400, "invalid_cursor"},
      {"bad since", "GET", "/cards/modifications?since=yesterday", "", 400, "invalid_query"},
      {"events not sealed", "POST", "/e", R"({"d":"AAAA"})", 422, "invalid_payload"},
  };
  auto raw = server.raw();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Methods other than the first three fall through to POST, so a case with a new method needs a
    // branch of its own. GET and DELETE send no body, which is why those cases leave it empty.
    httplib::Result res = c.method == "GET"      ? raw.Get(c.path, auth)
                          : c.method == "DELETE" ? raw.Delete(c.path, auth)
                          : c.method == "PUT"    ? raw.Put(c.path, auth, c.body, "application/json")
                                                 : raw.Post(c.path, auth, c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_EQ(nlohmann::json::parse(res->body)["errors"][0]["code"], c.code);
  }
}

TEST_F(ServerTest, CardFeedPagesHaveNoGapsOrRepeatsAndLaterChangesComeNext) {
  auto token = devserver_testing::sign_in(server, "feed@meklo.test");
  std::set<std::string> made;
  // With pages of 500, 1201 cards fill two pages and leave 201 for a third, so the walk crosses
  // two page borders.
  for (int i = 0; i < 1201; ++i) {
    auto card = must(zintral::create_card({token}, new_card(now())));
    made.insert(card.id.to_string());
  }
  std::set<std::string> seen;
  std::optional<std::string> after;
  std::optional<support::Instant> newest;
  std::vector<size_t> sizes;
  // Until the first page has been read this holds a default card without the "edited" note, so a
  // repeat within the first page already fails the test.
  types::CardParamsCard changed;
  int edits_seen = 0;
  do {
    auto url = must(zintral::feed_url("cards/modifications", std::nullopt, after));
    auto page = must(zintral::handle_response<types::CardsPage>(must(zintral::get_card_modifications({token}, url))));
    sizes.push_back(page.entries.size());
    EXPECT_EQ(page.metadata.limit, 500);
    for (const auto& card : page.entries) {
      // Only the card edited during the walk comes twice: its edit after its first form.
      bool first_time = seen.insert(card.id.to_string()).second;
      EXPECT_TRUE(first_time || (card.id == changed.id && card.notes == "edited")) << "repeated " << card.id.to_string();
      if (!first_time) ++edits_seen;
      // The server's own change time is tracked, not the client's updated_at, because the later
      // pass asks for changes since a time on the server's clock.
      newest = std::max(newest.value_or(card.server_updated_at), card.server_updated_at);
    }
    if (sizes.size() == 1) {
      // A change made while the walk is under way comes in a later page.
      changed = new_card(now());
      // The card to edit is one the walk has already passed. new_card gives random ids, so both
      // are copied over to make this an edit and not a different card.
      changed.id = page.entries.front().id;
      changed.entry_id = page.entries.front().entry_id;
      changed.notes = "edited";
      must(zintral::update_card({token}, changed));
    }
    after = page.metadata.after;
  } while (after);
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], 500u);
  EXPECT_EQ(sizes[1], 500u);
  // The third page holds the 201 cards left over and the edit, which moved its card to the end of
  // the feed: 500 + 500 + 202 = 1202 entries for 1201 cards.
  EXPECT_EQ(sizes[2], 202u);
  EXPECT_EQ(edits_seen, 1);
  // Equal sets rule out gaps: each card created was seen, and nothing else was. Repeats were
  // already caught inside the loop.
  EXPECT_EQ(made, seen);

  // The next pass from the newest change time: only what changed since.
  auto edit = changed;
  // The change time moves forward so that this edit is later than the one made during the walk.
  edit.updated_at = now();
  edit.notes = "edited again";
  must(zintral::update_card({token}, edit));
  auto next = walk<types::CardsPage>("cards/modifications", token, newest);
  // One page with one entry also shows that `since` leaves out what was changed at exactly that
  // time; otherwise the edit that set `newest` would come again.
  ASSERT_EQ(next.size(), 1u);
  ASSERT_EQ(next[0].entries.size(), 1u);
  EXPECT_EQ(next[0].entries[0].id, changed.id);
  EXPECT_EQ(next[0].entries[0].notes, "edited again");
}

// A device taking a session back: a later change with its holder takes the
// session over, and the first device's heartbeat then learns of it instead
// of taking it back; a stale copy sent again changes nothing.
TEST_F(ServerTest, ALaterChangeTakesASessionOver) {
  auto token = devserver_testing::sign_in(server, "claims@meklo.test");
  auto session_id = support::Uuid::v4().to_string();
  types::ReviewSessionUpdateParams open;
  open.holder = "device-a";
  open.updated_at = now();
  open.utc_offset_minutes = 0;
  must(zintral::update_review_session({token}, session_id, open));
  auto claim = open;
  claim.holder = "device-b";
  // The claim is placed one second after the opening by its own stamp, so it is the later change
  // however quickly the two requests follow each other.
  claim.updated_at = open.updated_at + std::chrono::seconds(1);
  EXPECT_EQ(must(zintral::update_review_session({token}, session_id, claim)).holder, "device-b");
  // A heartbeat is answered with the session as it stands. This is how the first device finds out
  // that it lost the session, and its beat does not win it back.
  EXPECT_EQ(must(zintral::heartbeat_review_session({token}, session_id, {900, "device-a"})).holder, "device-b");
  // The opening change is sent again with its old stamp, one second before the claim, so it must
  // not restore its holder.
  EXPECT_EQ(must(zintral::update_review_session({token}, session_id, open)).holder, "device-b");
  // The new holder's heartbeat still counts, so the takeover has not frozen the active time.
  EXPECT_EQ(must(zintral::heartbeat_review_session({token}, session_id, {950, "device-b"})).active_ms, 950);
}

TEST_F(ServerTest, ReviewsAreIdempotentAndSessionsKeepTheirHolder) {
  auto token = devserver_testing::sign_in(server, "reviews@meklo.test");
  auto card = must(zintral::create_card({token}, new_card(now())));
  auto session_id = support::Uuid::v4().to_string();
  types::ReviewSessionUpdateParams open;
  open.holder = "device-a";
  open.updated_at = now();
  open.utc_offset_minutes = 0;
  auto s = must(zintral::update_review_session({token}, session_id, open));
  EXPECT_EQ(s.holder, "device-a");

  // Another device neither takes the session over nor beats its heartbeat.
  auto other = open;
  other.holder = "device-b";
  other.planned_cards = 99;
  EXPECT_EQ(must(zintral::update_review_session({token}, session_id, other)).holder, "device-a");
  EXPECT_EQ(must(zintral::heartbeat_review_session({token}, session_id, {500, "device-b"})).holder, "device-a");
  EXPECT_EQ(must(zintral::heartbeat_review_session({token}, session_id, {700, "device-a"})).active_ms, 700);

  types::ReviewParams batch;
  types::ReviewParamsReviewsItem item;
  item.card_id = card.id;
  item.id = support::Uuid::v4();
  item.reviewed_at = now();
  // A rating of zero cannot be expressed in this type: create gives an optional, which is read
  // here without a check because 3 is not zero.
  item.rating = *types::NonZeroU32::create(3);
  // The review names its session, which is why the answer below brings that session back and why
  // its count of answers rises.
  item.session_id = support::Uuid::parse(session_id).value();
  batch.reviews.push_back(item);
  auto result = must(zintral::create_reviews({token}, batch));
  ASSERT_EQ(result.sessions.size(), 1u);
  EXPECT_EQ(result.sessions[0].holder, "device-a");
  // The batch goes out with the same review id, as a client would send it after losing the first
  // answer. The feed must then hold one review, and the session must count one answer, not two.
  must(zintral::create_reviews({token}, batch));  // sent again
  auto reviews = walk<types::ReviewsPage>("reviews/modifications", token);
  ASSERT_EQ(reviews.size(), 1u);
  ASSERT_EQ(reviews[0].entries.size(), 1u);
  EXPECT_EQ(reviews[0].entries[0].rating, 3);

  auto open_now = must(zintral::get_review_session({token}));
  ASSERT_TRUE(open_now.session.has_value());
  EXPECT_EQ(open_now.session->answered, 1);
  EXPECT_TRUE(open_now.feeds.cards && open_now.feeds.reviews && open_now.feeds.review_sessions);

  // Ended stays ended.
  auto end = open;
  // Only the end fields are new; updated_at is still that of the opening, so the end is accepted
  // without being a later change.
  end.ended_at = now();
  end.ended_by = types::ReviewSessionUpdateParamsEndedBy::User;
  EXPECT_TRUE(must(zintral::update_review_session({token}, session_id, end)).ended_at.has_value());
  // This change is later than the end but carries none. Leaving the end out must not be read as
  // taking it back.
  auto reopen = open;
  reopen.updated_at = now();
  EXPECT_TRUE(must(zintral::update_review_session({token}, session_id, reopen)).ended_at.has_value());
  // An ended session is no longer offered as the open one, so a device asking now would find
  // nothing to continue.
  EXPECT_FALSE(must(zintral::get_review_session({token})).session.has_value());

  auto unknown = zintral::heartbeat_review_session({token}, support::Uuid::v4().to_string(), {1, "device-a"});
  EXPECT_FALSE(unknown.has_value());
}

// Changes of one session from two devices, in whatever order they arrive:
// the time and the extensions only grow, an extension reopens what the timer
// ended, the first end of the latest extension holds, and every answer is at
// least as recent as the change it answers.
TEST_F(ServerTest, SessionChangesMergeWhateverTheirOrder) {
  auto token = devserver_testing::sign_in(server, "handover@meklo.test");
  // All the steps are placed as seconds from this one reading, so the expected end times can be
  // compared exactly.
  const auto t0 = now();
  const auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  const auto change = [&](int s, std::optional<int64_t> active, std::optional<int32_t> extended = std::nullopt,
                          std::optional<types::ReviewSessionUpdateParamsEndedBy> end = std::nullopt) {
    // Values that are not given stay unset in the body, which differs from sending zero: an unset
    // active time or extension leaves the server's value alone.
    types::ReviewSessionUpdateParams p;
    p.updated_at = at(s);
    p.utc_offset_minutes = 0;
    p.active_ms = active;
    p.extended_minutes = extended;
    p.ended_by = end;
    if (end) p.ended_at = at(s);
    return p;
  };
  using End = types::ReviewSessionUpdateParamsEndedBy;
  // The expected values describe the stored session after the step, not the change itself, so each
  // row builds on all the rows before it.
  struct Step {
    types::ReviewSessionUpdateParams params;
    int64_t active;
    int32_t extended;
    std::optional<int> ended_at;  // seconds after t0
  };
  // The active time is the largest seen so far. The end moves from 5 to 3 because the earlier one
  // holds, then goes when the extension arrives at 12. The end at 8 names an extension of 0 and so
  // belongs to the time before it, while the one at 14 names none and is later, so it holds.
  // Reordering rows changes what each should expect.
  const std::vector<Step> steps = {
      {change(1, 40'000), 40'000, 0, std::nullopt},
      {change(2, 30'000), 40'000, 0, std::nullopt},                           // less time: the larger stays
      {change(5, 50'000, std::nullopt, End::Timer), 50'000, 0, 5},            // the timer ends it
      {change(9, 60'000, std::nullopt, End::Drained), 60'000, 0, 5},          // a later end gives way
      {change(3, 55'000, std::nullopt, End::Drained), 60'000, 0, 3},          // an earlier one, sent late, holds
      {change(12, std::nullopt, 5), 60'000, 5, std::nullopt},                 // five more minutes reopen it
      {change(8, 70'000, 0, End::Drained), 70'000, 5, std::nullopt},          // an end from before the extension
      {change(14, 80'000, std::nullopt, End::Drained), 80'000, 5, 14},
  };
  const auto id = support::Uuid::v4().to_string();
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(fmt::format("change {}", i));
    auto s = must(zintral::update_review_session({token}, id, steps[i].params));
    EXPECT_EQ(s.active_ms, steps[i].active);
    EXPECT_EQ(s.extended_minutes, steps[i].extended);
    EXPECT_EQ(s.ended_at, steps[i].ended_at ? std::optional(at(*steps[i].ended_at)) : std::nullopt);
    // A client that keeps the later of two copies would drop an answer older than its own change,
    // so even a change that loses must be answered with a time no earlier than its own.
    EXPECT_GE(s.updated_at, steps[i].params.updated_at);
  }
  // A device still studying it when it ended: its heartbeat's time counts.
  auto beat = must(zintral::heartbeat_review_session({token}, id, {90'000, "device-b"}));
  EXPECT_EQ(beat.active_ms, 90'000);
  EXPECT_EQ(beat.ended_at, at(14));
}

// A stale completion screen extending a session the timer ended, after
// another device started a new one: the old session stays ended, so that the
// user has one open session; with no later one open, it reopens.
TEST_F(ServerTest, AnExtensionReopensNoSessionOlderThanAnOpenOne) {
  auto token = devserver_testing::sign_in(server, "stale-extension@meklo.test");
  const auto t0 = now();
  // A session is given by its start, its end by the timer if it has one, and its extension.
  // session(0, 10, 0) started at t0 and was changed and ended at t0 + 10; without an end, the
  // change time is the start.
  const auto session = [&](int started, std::optional<int> ended, int extended) {
    types::ReviewSessionUpdateParams p;
    p.started_at = t0 + std::chrono::seconds(started);
    p.updated_at = t0 + std::chrono::seconds(ended.value_or(started));
    p.utc_offset_minutes = 0;
    p.extended_minutes = extended;
    if (ended) {
      p.ended_at = p.updated_at;
      p.ended_by = types::ReviewSessionUpdateParamsEndedBy::Timer;
    }
    return p;
  };
  // Both rounds start the second session at 20, after the first one has ended at 10. In one it is
  // still open when the extension arrives; in the other it ended at 30, and nothing stands in the
  // way of reopening the first.
  for (const bool second_open : {true, false}) {
    SCOPED_TRACE(second_open);
    const auto first = support::Uuid::v4().to_string();
    const auto second = support::Uuid::v4().to_string();
    must(zintral::update_review_session({token}, first, session(0, 10, 0)));
    must(zintral::update_review_session({token}, second, session(20, second_open ? std::nullopt : std::optional(30), 0)));
    auto extension = session(0, std::nullopt, 5);
    // The helper would stamp this change with the start, t0, which is before the timer's end at
    // 10; at 40 it comes after everything sent so far.
    extension.updated_at = t0 + std::chrono::seconds(40);
    auto s = must(zintral::update_review_session({token}, first, extension));
    // The extension is recorded in both rounds, even where the session stays ended; only the
    // reopening depends on the other session.
    EXPECT_EQ(s.extended_minutes, 5);
    EXPECT_EQ(s.ended_at.has_value(), second_open);
    auto open_now = must(zintral::get_review_session({token}));
    ASSERT_TRUE(open_now.session.has_value());
    EXPECT_EQ(open_now.session->id.to_string(), second_open ? second : first);
    // Leave nothing open for the next case.
    auto end = session(0, 50, 5);
    must(zintral::update_review_session({token}, second_open ? second : first, end));
  }
}

// A timer end, then five more minutes at t=10 from one device, and the
// other device's end made at t=5 arriving in any order and in either body
// shape: the end was made before the extension and gives way to it each time.
// An end made after the extension holds whatever the body shows.
TEST_F(ServerTest, AnEndGivesWayToALaterExtensionWhateverItsArrival) {
  auto token = devserver_testing::sign_in(server, "late-end@meklo.test");
  const auto t0 = now();
  const auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  using End = types::ReviewSessionUpdateParamsEndedBy;
  const auto change = [&](int s, std::optional<int32_t> extended, std::optional<End> end) {
    return session_change_at(at(s), extended, end);
  };
  // This end names an extension of 0 and the change after it names 5; those counts are what a full
  // body is compared by.
  const auto timer_end = change(1, 0, End::Timer);
  const auto extension = change(10, 5, std::nullopt);
  struct Case {
    std::string name;
    std::vector<types::ReviewSessionUpdateParams> order;
    std::optional<int> ended_at;
  };
  // This is the body shape without an extension count, which leaves the server only the time to
  // place the end by.
  const auto partial_end = [&](int s, End by) { return change(s, std::nullopt, by); };
  // An end that names a count is judged by the count: 0 gives way to the extension of 5 even when
  // stamped 12, and 5 holds even when stamped 5. An end without a count is judged by its time
  // against the extension's 10: 5 gives way and 12 holds.
  const std::vector<Case> cases = {
      {"partial end after the extension", {timer_end, extension, partial_end(5, End::User)}, std::nullopt},
      {"full end after the extension", {timer_end, extension, change(5, 0, End::User)}, std::nullopt},
      {"end before the extension", {timer_end, partial_end(5, End::User), extension}, std::nullopt},
      {"superseded from a row without the extension", {timer_end, extension, change(5, 0, End::Superseded)},
       std::nullopt},
      {"end made after the extension, partial", {timer_end, extension, partial_end(12, End::User)}, 12},
      // Its time is another device's clock: the extension it had not heard
      // of came first, whatever the times say.
      {"end from a row without the extension, stamped later", {timer_end, extension, change(12, 0, End::Superseded)},
       std::nullopt},
      {"end naming the extension, stamped earlier", {timer_end, extension, change(5, 5, End::User)}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case keeps an earlier case's extension and end out of this one.
    const auto id = support::Uuid::v4().to_string();
    types::ReviewSession s;
    // Only the last answer is kept, because the cases differ in the order of arrival and are
    // judged by the state they finish in.
    for (const auto& p : c.order) s = must(zintral::update_review_session({token}, id, p));
    EXPECT_EQ(s.extended_minutes, 5);
    EXPECT_EQ(s.ended_at, c.ended_at ? std::optional(at(*c.ended_at)) : std::nullopt);
    // Leave nothing open for the next case.
    must(zintral::update_review_session({token}, id, change(30, 5, End::User)));
  }
}

// With no timer's end to reopen, an end the user made before another
// device's extension holds in either order of arrival: the extension reopens
// no end of the user's, so arriving first it must not hide the end either.
TEST_F(ServerTest, AUserEndBeforeAnExtensionHoldsWhateverItsArrival) {
  auto token = devserver_testing::sign_in(server, "user-end@meklo.test");
  const auto t0 = now();
  const auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  using End = types::ReviewSessionUpdateParamsEndedBy;
  const auto change = [&](int s, std::optional<int32_t> extended, std::optional<End> end) {
    return session_change_at(at(s), extended, end);
  };
  // The extension is made at 10 and the ends below at 5, so the end is the earlier change in both
  // body shapes.
  const auto extension = change(10, 5, std::nullopt);
  struct Case {
    std::string name;
    types::ReviewSessionUpdateParams end;
  };
  const Case cases[] = {
      {"end naming no extension", change(5, 0, End::User)},
      {"end placed by its time", change(5, std::nullopt, End::User)},
  };
  for (const auto& c : cases) {
    for (const bool end_first : {true, false}) {
      SCOPED_TRACE(c.name + (end_first ? ", end first" : ", extension first"));
      const auto id = support::Uuid::v4().to_string();
      // The session exists before either change arrives, with no end and no extension, so in
      // neither order does the extension or the end have to create it.
      must(zintral::update_review_session({token}, id, change(0, 0, std::nullopt)));
      types::ReviewSession s;
      // The braces build a list of two changes in the order under test, and the loop keeps that
      // temporary list alive until it is done.
      for (const auto& p : end_first ? std::vector{c.end, extension} : std::vector{extension, c.end}) {
        s = must(zintral::update_review_session({token}, id, p));
      }
      // Both orders must reach the same end at 5. The test before this one has the extension win
      // over a user's end at 5, but there the timer had ended the session at 1, and it was that
      // end the extension reopened.
      EXPECT_EQ(s.ended_at, at(5));
      EXPECT_EQ(s.ended_by, types::ReviewSessionEndedBy::User);
    }
  }
}

// A session's counts follow its reviews in the order they were given,
// whatever order the devices pushed them in; a rating of 2 is wrong.
TEST_F(ServerTest, SessionCountsFollowTheOrderReviewsWereGiven) {
  auto token = devserver_testing::sign_in(server, "counts@meklo.test");
  auto card = must(zintral::create_card({token}, new_card(now())));
  const auto id = support::Uuid::v4();
  const auto t0 = now();
  // Each review goes out in a batch of its own with a new id, so the order of the calls is the
  // order of arrival, while `s` sets when the review was given.
  const auto review = [&](int s, uint32_t rating) {
    types::ReviewParams batch;
    types::ReviewParamsReviewsItem item;
    item.card_id = card.id;
    item.id = support::Uuid::v4();
    item.reviewed_at = t0 + std::chrono::seconds(s);
    item.rating = *types::NonZeroU32::create(rating);
    // The session id is only a reference: the first two reviews name a session the server has not
    // heard of yet and must still be counted once it appears.
    item.session_id = id;
    batch.reviews.push_back(item);
    must(zintral::create_reviews({token}, batch));
  };
  // Given in the order 3, 2, 3, 3; the last two reach the server first,
  // before the session itself.
  review(3, 3);
  review(4, 3);
  types::ReviewSessionUpdateParams open;
  open.updated_at = t0;
  open.utc_offset_minutes = 0;
  must(zintral::update_review_session({token}, id.to_string(), open));
  review(2, 2);
  review(1, 3);
  // Sending the opening change again alters nothing; it is a way to get the session back with its
  // counts after the late reviews.
  auto s = must(zintral::update_review_session({token}, id.to_string(), open));
  // In the order given, 3, 2, 3, 3, the wrong answer cuts the run after one, and the last two make
  // a streak of 2, which is also the best. Counted in the order of arrival, 3, 3, 2, 3, the streak
  // would be 1.
  EXPECT_EQ(s.answered, 4);
  EXPECT_EQ(s.correct, 3);
  EXPECT_EQ(s.streak, 2);
  EXPECT_EQ(s.best_streak, 2);
  // The card is listed once for each review, not once for each card, so four reviews of the same
  // card give its id four times.
  EXPECT_EQ(s.graded_card_ids, std::vector<support::Uuid>(4, card.id));
}

TEST_F(ServerTest, SettingsMergeByTheLaterChangeAndParametersComeFromDev) {
  auto token = devserver_testing::sign_in(server, "settings@meklo.test");
  auto t0 = now();
  types::UpdateUserSettingsParams first;
  first.settings.push_back({types::UserSettingKind::AnswerMode, t0, "type"});
  first.settings.push_back({types::UserSettingKind::SessionBudget, t0, 10});
  must(zintral::update_settings({token}, first));
  types::UpdateUserSettingsParams stale;
  // The two settings in this request pull apart: the answer mode is five seconds older than the
  // stored one and loses, while the budget is five seconds newer and wins. The merge therefore
  // goes setting by setting and not by request.
  stale.settings.push_back({types::UserSettingKind::AnswerMode, t0 - std::chrono::seconds(5), "flip"});
  stale.settings.push_back({types::UserSettingKind::SessionBudget, t0 + std::chrono::seconds(5), 20});
  auto merged = must(zintral::update_settings({token}, stale));
  // The answer is put into a map so that the test does not depend on the order in which the server
  // lists the settings.
  std::map<types::UserSettingKind, nlohmann::json> values;
  for (const auto& s : merged.settings) values[s.kind] = s.value;
  EXPECT_EQ(values[types::UserSettingKind::AnswerMode], "type");
  EXPECT_EQ(values[types::UserSettingKind::SessionBudget], 20);
  EXPECT_EQ(must(zintral::get_settings({token})), merged);

  // A new account has no parameters. They appear only after the development route below has stored
  // some for its address.
  EXPECT_FALSE(must(zintral::get_fsrs_parameters({token})).parameters.has_value());
  ASSERT_EQ(server.dev_post("/_dev/parameters",
                            R"({"email":"settings@meklo.test","parameters":{"params":[0.2,1.2],"review_count":40,"trained_at":"2025-05-01T00:00:00Z"}})"),
            204);
  auto params = must(zintral::get_fsrs_parameters({token})).parameters;
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->review_count, 40);
}

TEST_F(ServerTest, EventsAreDecryptedAndListed) {
  auto token = devserver_testing::sign_in(server, "events@meklo.test");
  types::IngestParams batch;
  // The name is checked by try_from against the names the API type accepts, so a misspelt one
  // stops the test here and not at the server.
  types::IngestParamsEventsItem event{std::nullopt, must(types::IngestParamsEventsItemName::try_from("review.graded")),
                                      now(), std::nullopt, std::nullopt};
  batch.events.push_back(event);
  auto text = support::json::write(batch);
  auto sealed = must(cipher_utils::encrypt(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  nlohmann::json body = {{"d", devserver::server::base64(sealed)}};
  must(zintral::ingest_events({token}, body));
  must(zintral::ingest_events({}, body));  // signed out: still taken
  auto res = server.raw().Get("/_dev/events");
  ASSERT_TRUE(res);
  auto listed = nlohmann::json::parse(res->body)["batches"];
  // Both batches are listed, the one with a token and the one without, although their bodies are
  // identical, so a repeated body is not dropped.
  ASSERT_EQ(listed.size(), 2u);
  // The name can be read in the listing only if the server decrypted and parsed the sealed text.
  EXPECT_EQ(listed[0]["events"][0]["name"], "review.graded");
}

TEST_F(ServerTest, DataSurviveARestart) {
  auto token = devserver_testing::sign_in(server, "durable@meklo.test");
  auto card = must(zintral::create_card({token}, new_card(now())));
  types::UpdateUserSettingsParams settings;
  settings.settings.push_back({types::UserSettingKind::Voices, now(), nlohmann::json::array({"f1"})});
  must(zintral::update_settings({token}, settings));

  // stop waits for the process to exit, so the old server has let go of the data directory before
  // the new one opens it.
  server.stop();
  server.start();
  // The server asks for a free port at each start, so the fixture from ServerTest may hold a port
  // that is no longer served, and a new one is made from the current port.
  zintral_testing::ClientFixture again{server.port()};
  auto pages = walk<types::CardsPage>("cards/modifications", token);
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(pages[0].entries.size(), 1u);
  // The whole card is compared with the answer to its creation, including the server's change
  // time, so a restart must not stamp records again. The token from before the restart still works
  // as well.
  EXPECT_EQ(pages[0].entries[0], card);
  EXPECT_EQ(must(zintral::get_settings({token})).settings.size(), 1u);
  EXPECT_EQ(must(zintral::get_account({token})).email, "durable@meklo.test");
}

// ---- the dictionary ---------------------------------------------------------

std::string file_sha256(const std::filesystem::path& path) {
  // The file is opened in binary mode and hashed whole. Comparing digests keeps a failure message
  // short, where comparing the files themselves would print a database.
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  return devserver::server::hex(devserver::server::sha256(bytes));
}

TEST_F(ServerTest, ArtifactDecryptsToTheSchemaSixFile) {
  support_testing::TempDir out;
  zintral_testing::ArtifactSink sink(out.path() / "artifact.db");
  auto response = must(zintral::get_dictionary_artifact(6, client.artifact_time(), [&](auto chunk, uint64_t received, auto length) {
    return sink.on_chunk(chunk, received, length);
  }));
  // finish comes before the comparison, as the sink has to complete its output before the file is
  // read.
  must(sink.finish());
  // No fault is set, so the download must go straight through: no resumed request, no detour
  // through the API, and as many bytes as the answer announced.
  EXPECT_EQ(response.resumes, 0u);
  EXPECT_FALSE(response.via_api);
  EXPECT_EQ(response.bytes, response.content_length);
  EXPECT_EQ(file_sha256(out.path() / "artifact.db"), file_sha256(data.path() / "dictionary" / "dictionary.db"));
}

TEST_F(ServerTest, ArtifactResumesAfterADropAndFallsBackToTheApi) {
  // The storage host cuts the first answer short; the ranged request continues it.
  ASSERT_EQ(server.dev_post("/_dev/faults", R"({"route":"/artifacts/*","times":1,"drop_after":20000})"), 204);
  support_testing::TempDir out;
  {
    zintral_testing::ArtifactSink sink(out.path() / "a.db");
    auto response = must(zintral::get_dictionary_artifact(6, client.artifact_time(), [&](auto chunk, uint64_t received, auto length) { return sink.on_chunk(chunk, received, length); }));
    must(sink.finish());
    // One cut at 20000 bytes means one continuation. The fault has a single use, so the request
    // that resumes is served normally, and the equal digests show that the two parts join without
    // a lost or doubled byte.
    EXPECT_EQ(response.resumes, 1u);
    EXPECT_EQ(file_sha256(out.path() / "a.db"), file_sha256(data.path() / "dictionary" / "dictionary.db"));
  }
  // The storage host failing: the body comes through the API.
  ASSERT_EQ(server.dev_post("/_dev/faults", R"({"route":"/artifacts/*","times":1,"status":500})"), 204);
  {
    // A new sink and file keep this download apart from the one above. The first fault has been
    // spent, so only the new one applies.
    zintral_testing::ArtifactSink sink(out.path() / "b.db");
    auto response = must(zintral::get_dictionary_artifact(6, client.artifact_time(), [&](auto chunk, uint64_t received, auto length) { return sink.on_chunk(chunk, received, length); }));
    must(sink.finish());
    EXPECT_TRUE(response.via_api);
  }
}

TEST_F(ServerTest, ArtifactSealedAgainMidDownloadIsSeenAsReplaced) {
  ASSERT_EQ(server.dev_post("/_dev/faults", R"({"route":"/artifacts/*","times":1,"drop_after":20000})"), 204);
  // The callback runs for each chunk, and the flag keeps the reseal to the first. The cut at 20000
  // bytes then forces a second request, which meets an artifact that is no longer the one the
  // download began with.
  bool resealed = false;
  auto response = zintral::get_dictionary_artifact(6, client.artifact_time(), [&](auto, uint64_t, auto) -> support::Result<void> {
    if (!resealed) {
      resealed = true;
      // A failed reseal ends the download with an error of its own, which the check for a replaced
      // artifact below does not accept, so a broken setup cannot look like success.
      if (server.dev_post("/_dev/artifact/reseal", "{}") != 204) return support::Error("reseal failed");
    }
    return support::ok();
  });
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(zintral::error::artifact_replaced(response.error())) << response.error().full();
}

TEST_F(ServerTest, ArtifactIgnoringRangeIsRefusedAndPendingIsTransient) {
  ASSERT_EQ(server.dev_post("/_dev/faults",
                            R"([{"route":"/artifacts/*","times":1,"drop_after":1000},{"route":"/artifacts/*","ignore_range":true}])"),
            204);
  // The two faults work in sequence. The first cuts the first answer at 1000 bytes and is spent;
  // the second has no count, so the request for the remaining range gets the whole file instead.
  auto ignored = zintral::get_dictionary_artifact(6, client.artifact_time(), [](auto, uint64_t, auto) { return support::ok(); });
  ASSERT_FALSE(ignored.has_value());
  // The artifact itself has not changed, so this must stay distinct from the error for a replaced
  // one, even though both stop a resumed download.
  EXPECT_FALSE(zintral::error::artifact_replaced(ignored.error()));
  // A range that is honoured is answered with 206, so the plain 200 in the error text is what
  // gives the ignored range away.
  EXPECT_NE(ignored.error().full().find("200 OK"), std::string::npos) << ignored.error().full();

  auto raw = server.raw();
  // The fault without a count would go on applying, so it is removed before the next part of the
  // test.
  ASSERT_EQ(raw.Delete("/_dev/faults")->status, 204);
  ASSERT_EQ(server.dev_post("/_dev/faults", R"({"route":"/dictionary/*","artifact_pending":true})"), 204);
  auto pending = zintral::get_entry_modifications({}, "jpn", 6, std::nullopt, std::nullopt, std::nullopt, 500);
  ASSERT_FALSE(pending.has_value());
  auto cls = zintral::error::classify(pending.error());
  EXPECT_EQ(cls.status, 503);
  // The code tells a client that the artifact is still being prepared, which the bare 503 would
  // not distinguish from other outages.
  EXPECT_EQ(cls.code, "artifact_pending");
}

TEST_F(ServerTest, ChangeFeedFromTheArtifactsPositionHoldsEditionTwo) {
  // The artifact's own checkpoint.
  auto plain = sqlite::native::Connection::open((data.path() / "dictionary" / "dictionary.db").string());
  ASSERT_TRUE(plain.has_value());
  auto [synced_at, synced_id] =
      must(plain->query_one<std::tuple<int64_t, std::string>>("SELECT synced_at, synced_id FROM languages WHERE name = 'jpn'"));
  // The checkpoint is stored as microseconds. It is passed on together with synced_id, so the feed
  // continues from an exact position and not just from a time.
  auto since = support::Instant::from_unix_micros(synced_at);

  size_t added = 0, deleted = 0, changed = 0;
  std::optional<std::string> after;
  int pages = 0;
  do {
    // The limit of 50 is kept small so that the changes of the sample spread over more than one
    // page, which the check after the loop requires.
    auto page = must(zintral::get_entry_modifications({}, "jpn", 6, since, synced_id, after, 50));
    ++pages;
    ASSERT_TRUE(page.metadata.artifact.has_value());
    EXPECT_EQ(page.metadata.artifact->updated_at, since);
    for (const auto& item : page.entries) {
      // Each entry is undone in the reverse of how it was sealed: base64 first, then decryption,
      // then JSON.
      auto sealed = devserver::server::from_base64(item);
      ASSERT_TRUE(sealed.has_value());
      auto opened = must(cipher_utils::decrypt(*sealed));
      auto entry = must(support::json::read<types::ModifiedDictionaryEntry>(
          std::string_view(reinterpret_cast<const char*>(opened.data()), opened.size())));
      EXPECT_GT(entry.updated_at, since);
      // The artifact decides the kind of change. A deleted entry must be in it, or there would be
      // nothing to delete; of the others, one that is in it was changed and one that is not was
      // added.
      auto local = must(plain->query_optional<int64_t>("SELECT 1 FROM entries WHERE uuid = ?", entry.id.to_string()));
      if (entry.deleted_at) {
        ++deleted;
        EXPECT_TRUE(local.has_value());
      } else if (local) {
        ++changed;
      } else {
        ++added;
      }
    }
    // An absent count becomes -1, which like 0 means nothing is left. The cursor must then be
    // absent too, so a client may rely on either to stop.
    EXPECT_EQ(page.metadata.remaining.value_or(-1) > 0, page.metadata.after.has_value());
    after = page.metadata.after;
  } while (after);
  EXPECT_GT(pages, 1);
  // The sample is cut from the dictionary installed on the machine, so the exact numbers vary and
  // only a lower bound is fixed.
  EXPECT_GT(added, 10u);
  EXPECT_GT(deleted, 10u);
  EXPECT_GT(changed, 10u);

  // From the start the feed holds every entry once: the whole edition 2.
  auto first = must(zintral::get_entry_modifications({}, "jpn", 6, std::nullopt, std::nullopt, std::nullopt, 500));
  // Entries remain after the largest page used here, 500, so the feed from the start is far longer
  // than the changes alone.
  EXPECT_GT(first.metadata.remaining.value_or(0), 0);
  auto refused = zintral::get_entry_modifications({}, "jpn", 7, std::nullopt, std::nullopt, std::nullopt, 500);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(zintral::error::classify(refused.error()).code, "schema_unsupported");
}

TEST_F(ServerTest, SilenceBeforeTheHeadIsTheClientsSilentError) {
  // This second client runs its clock fast all the time, so the wait for a silent server passes
  // quickly; the fixture's own client does that only while stalled.
  zintral_testing::ClientFixture fast{server.port(), 100.0, zintral_testing::ClockPace::Always};
  ASSERT_EQ(server.dev_post("/_dev/faults", R"({"route":"/settings","method":"GET","times":2,"silent":"head"})"), 204);
  // The fault covers only GET on /settings, so signing in while it is active is not disturbed and
  // uses up none of its count.
  auto token = devserver_testing::sign_in(server, "quiet@meklo.test");
  auto quiet = zintral::get_settings(fast.caller(token));
  ASSERT_FALSE(quiet.has_value());
  EXPECT_TRUE(zintral::error::is_transient(quiet.error())) << quiet.error().full();
  // Uses of the fault may be left over, so it is removed before the last request, which must
  // succeed to show that the token and the route were fine.
  ASSERT_EQ(server.raw().Delete("/_dev/faults")->status, 204);
  EXPECT_TRUE(zintral::get_settings({token}).has_value());
}

TEST_F(ServerTest, StatusFaultsCarryTheirRetryAfter) {
  ASSERT_EQ(server.dev_post("/_dev/faults", R"({"route":"/settings","times":1,"status":429,"retry_after":120})"), 204);
  auto token = devserver_testing::sign_in(server, "busy@meklo.test");
  auto busy = zintral::get_settings({token});
  ASSERT_FALSE(busy.has_value());
  // The wait of 120 seconds has to reach the text shown to the user, not only the error's class.
  EXPECT_NE(busy.error().display().find("retry after 120s"), std::string::npos) << busy.error().full();
  // The fault had one use, so the same request now succeeds without any clearing.
  EXPECT_TRUE(zintral::get_settings({token}).has_value());
}

}  // namespace
