/*
 * Turns real request failures into reports and checks what comes of them: a log line, an event in
 * the spool, a crash report or a sign-out. A test makes the fake server answer badly, sends a
 * request through the client, and hands the resulting error to report_failure with a subsystem.
 * The fixture gathers the outputs, reading events back from the store and taking log lines and
 * crashes from its own collectors. A sign-out leaves its server request to the runtime, so tests
 * wait for the runtime to go idle before they look at what it did.
 */
#include "kavren/sync/failure.hpp"

#include <gtest/gtest.h>

#include "kavren_testing/test_pass.hpp"

#include "kavren/account.hpp"
#include "kavren/auth.hpp"
#include "kavren/flash/review_pull_worker.hpp"
#include "kavren_testing/card_fixture.hpp"
#include "zintral/endpoints.hpp"
#include "zintral_testing/client_fixture.hpp"
#include "zintral_testing/fake_server.hpp"

namespace kavren::sync {
namespace {

using kavren::testing::must;
using zintral_testing::Answer;

struct Captured {
  std::string error;
  CrashTags tags;
};

class FailureReports : public testing::CardStore {
 protected:
  void SetUp() override { logs = testing::LogCapture::install(); }

  // In the order they were recorded, by id. The props are parsed, so comparisons do not depend on
  // key order or spacing.
  std::vector<std::pair<std::string, nlohmann::json>> events() {
    auto conn = must(pool.get());
    auto rows = must(conn->query_all<std::tuple<std::string, std::string>>("SELECT name, props FROM event_spool ORDER BY id"));
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (auto& [name, props] : rows) out.emplace_back(name, nlohmann::json::parse(props));
    return out;
  }
  bool signed_in() { return must(account::get_account(pool)).has_value(); }
  Reporter reporter() {
    return Reporter{*runtime, [this](const support::Error& e, const CrashTags& tags) {
                      crashes.push_back({e.full(), tags});
                    }};
  }

  zintral_testing::FakeServer server;
  // Needs the server above it: members are built in order, and the port must exist before the
  // client points at it.
  zintral_testing::ClientFixture client{server.port()};
  std::shared_ptr<testing::LogCapture> logs;
  std::vector<Captured> crashes;
};

TEST_F(FailureReports, ARefusedTokenSignsOutInsteadOfFailing) {
  sign_in();
  server.script("GET", "/reviews/modifications", Answer::json(401, R"({"errors":[{"code":"invalid_token"}]})"));
  const kavren::testing::TestPass pass(pool, *must(account::get_account(pool)), support::system_clock());
  auto refused = flash::review_pull_worker::run(pass, std::nullopt);
  ASSERT_FALSE(refused.has_value());

  // The worker only returned the refusal; the sign-out, the log line and the event all follow from
  // this call.
  report_failure(pool, Subsystem::Cards, refused.error(), reporter());
  runtime->wait_idle();

  EXPECT_FALSE(signed_in());
  EXPECT_EQ(logs->lines(), std::vector<std::string>{"WARN kavren::sync sync cards refused the device token; signing out"});
  const auto recorded = events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].first, "sync.signed_out");
  EXPECT_EQ(recorded[0].second, nlohmann::json({{"subsystem", "cards"}}));
  EXPECT_TRUE(crashes.empty());
  // The server was asked to end the token's session.
  bool logged_out = false;
  // The pull's own GET is among the requests too, so this looks for one match instead of comparing
  // the list.
  for (const auto& r : server.requests()) logged_out |= r.method == "DELETE" && r.path == "/sessions";
  EXPECT_TRUE(logged_out);

  // Without an account there is nothing to delete, and still the event.
  report_failure(pool, Subsystem::Settings, refused.error(), reporter());
  runtime->wait_idle();
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[1].second, nlohmann::json({{"subsystem", "settings"}}));
}

TEST_F(FailureReports, EachFailureIsLoggedRecordedAndReportedByItsKind) {
  struct Case {
    const char* name;
    Answer answer;
    Subsystem subsystem;
    std::string line_start;
    bool transient;
    std::string kind;
    // JSON values, so that null can stand for absent. The undecodable answer came with status 200
    // but is recorded with a null status, as its kind is decode; a 503 without an error code keeps
    // its status and a null code.
    nlohmann::json status;
    nlohmann::json code;
  };
  Case cases[] = {
      {"503", Answer::json(503, "{}"), Subsystem::Settings, "WARN kavren::sync sync settings unreachable: ", true,
       "http", 503, nullptr},
      {"undecodable answer", Answer::json(200, R"({"settings":[{"kind":"volume"}]})"), Subsystem::Dictionaries,
       "ERROR kavren::sync sync dictionaries error: ", false, "decode", nullptr, nullptr},
      {"400 with a code", Answer::json(400, R"({"errors":[{"code":"bad_kind"}]})"), Subsystem::Cards,
       "ERROR kavren::sync sync cards error: ", false, "http", 400, "bad_kind"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs = testing::LogCapture::install();
    crashes.clear();
    { auto conn = must(pool.get()); must(conn->execute("DELETE FROM event_spool")); }
    server.script("GET", "/settings", c.answer);
    // Every case fails on the settings request; the subsystem is only a label given to
    // report_failure, so it need not match.
    auto failed = zintral::get_settings({"token-1"});
    ASSERT_FALSE(failed.has_value());

    report_failure(pool, c.subsystem, failed.error(), reporter());

    ASSERT_EQ(logs->lines().size(), 1u);
    EXPECT_EQ(logs->lines()[0], c.line_start + failed.error().full());
    const auto recorded = events();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].first, "sync.fail");
    EXPECT_EQ(recorded[0].second, (nlohmann::json{{"subsystem", subsystem_text(c.subsystem)},
                                                   {"error", failed.error().full()},
                                                   {"transient", c.transient},
                                                   {"kind", c.kind},
                                                   {"status", c.status},
                                                   {"code", c.code}}));
    if (c.transient) {
      EXPECT_TRUE(crashes.empty());
    } else {
      ASSERT_EQ(crashes.size(), 1u);
      EXPECT_EQ(crashes[0].error, failed.error().full());
      EXPECT_EQ(crashes[0].tags, (CrashTags{{"sync.subsystem", std::string(subsystem_text(c.subsystem))}}));
    }
  }
}

TEST_F(FailureReports, ASignOutThatCannotWriteIsLoggedWithoutAnEvent) {
  sign_in();
  {
    auto conn = must(pool.get());
    // Makes the sign-out's delete fail with a known message, which the log line below ends with.
    must(conn->execute_batch("CREATE TRIGGER keep BEFORE DELETE ON accounts BEGIN SELECT RAISE(ABORT, 'read-only'); END;"));
  }
  server.script("GET", "/settings", Answer::json(401, "{}"));
  auto refused = zintral::get_settings({"token-1"});
  report_failure(pool, Subsystem::Settings, refused.error(), reporter());
  runtime->wait_idle();
  EXPECT_TRUE(signed_in());
  // The sign-out event stands for a completed sign-out, so a failed one leaves the spool empty.
  EXPECT_TRUE(events().empty());
  ASSERT_EQ(logs->lines().size(), 2u);
  EXPECT_EQ(logs->lines()[1], "ERROR kavren::sync sign out after refused token: read-only");
}

TEST_F(FailureReports, SignOutIsLocalAndAtOnce) {
  // No account: success, no request.
  must(auth::logout(pool, *runtime));
  runtime->wait_idle();
  EXPECT_TRUE(server.requests().empty());

  // The server refuses the logout: still signed out, nothing logged.
  add_entry(1, "行く");
  sign_in();
  put_card(1, "11111111-1111-4111-8111-111111111111");
  server.script("DELETE", "/sessions", Answer::json(500, "{}"));
  must(auth::logout(pool, *runtime));
  // Checked before the runtime is idle: the account is gone without waiting for the server's
  // answer.
  EXPECT_FALSE(signed_in());
  runtime->wait_idle();
  EXPECT_TRUE(logs->lines().empty());
  auto conn = must(pool.get());
  // The card stays although it belongs to the account: signing out removes the account, not its
  // data.
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM cards")), 1);

  // Offline: the same.
  sign_in();
  client.route_default_to("127.0.0.2");
  client.route_ipv4_to("127.0.0.2");
  must(auth::logout(pool, *runtime));
  EXPECT_FALSE(signed_in());
  // Lets the request that cannot get through end before the client and server are torn down.
  runtime->wait_idle();
}

}  // namespace
}  // namespace kavren::sync
