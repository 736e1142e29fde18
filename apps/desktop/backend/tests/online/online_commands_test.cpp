// The commands that reach the server, through the dispatcher against the
// development server on an ephemeral port: the browser sign-in without a
// browser, the typed code, the account, review sessions with their cards
// sync, feedback and the sync trigger.
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "devserver_process.hpp"
#include "kavren/account.hpp"
#include "kavren/auth.hpp"
#include "meklo_lib/modes/gui/cards_sync.hpp"
#include "meklo_lib/modes/gui/sign_in.hpp"
#include "support/command_fixture.hpp"
#include "zintral/endpoints.hpp"
#include "zintral_testing/client_fixture.hpp"

namespace meklo_lib::commands {
namespace {

using devserver_testing::DevserverProcess;
using kavren::testing::LogCapture;
using kavren::testing::must;
namespace wire = zintral::api::types;

constexpr std::string_view SESSION_ID = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
constexpr int64_t TRIPWIRE = 1'000'000;

bool has_line(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
}

// A line holding every one of the parts.
bool has_line_with(const std::vector<std::string>& lines, std::initializer_list<std::string_view> parts) {
  return std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
    return std::all_of(parts.begin(), parts.end(), [&](auto p) { return l.find(p) != std::string::npos; });
  });
}

std::string between(const std::string& text, const std::string& from, const std::string& to) {
  const auto start = text.find(from);
  if (start == std::string::npos) return {};
  const auto begin = start + from.size();
  return text.substr(begin, text.find(to, begin) - begin);
}

class Online : public testing::CommandFixture {
 protected:
  static void SetUpTestSuite() {
    data_ = new kavren::testing::TempDir("meklo-online");
    server_ = new DevserverProcess(data_->path());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete data_;
    data_ = nullptr;
  }
  void SetUp() override {
    clock.set(support::system_clock().now());
    client_ = std::make_unique<zintral_testing::ClientFixture>(server().port(), 100.0,
                                                               zintral_testing::ClockPace::WhileStalled);
  }
  void TearDown() override {
    runtime->wait_idle();
    (void)server().raw().Delete("/_dev/faults");
  }

  static DevserverProcess& server() { return *server_; }

  // A switch on every API route that counts what reaches the server.
  void arm_tripwire() {
    ASSERT_EQ(server().dev_post("/_dev/faults", fmt::format(R"({{"route":"/*","times":{},"status":503}})", TRIPWIRE)),
              204);
  }
  int64_t requests_seen() {
    auto res = server().raw().Get("/_dev/faults");
    if (!res) return -1;
    for (const auto& f : nlohmann::json::parse(res->body)) {
      if (f["route"] == "/*") return TRIPWIRE - f["times"].get<int64_t>();
    }
    return TRIPWIRE;
  }
  // Nothing listens on the discard port; a new address also keeps the
  // client from reusing a connection it holds open.
  void unreachable() { client_->set_api_base("http://127.0.0.1:9"); }

  // The browser's part of a sign-in: the sign-in page the command opened,
  // asked for its code; answers the callback URL it redirects to.
  std::string browser(const std::string& email) {
    const auto urls = app->fake_opener()->urls();
    if (urls.empty()) return {};
    const std::string& page = urls.back();
    EXPECT_TRUE(page.starts_with("http://web.test/authorize?state=")) << page;
    httplib::Params query{{"state", between(page + "&", "state=", "&")},
                          {"challenge", between(page + "&", "challenge=", "&")},
                          {"email", email}};
    auto res = server().raw().Get("/authorize", query, httplib::Headers{});
    return res && res->status == 302 ? res->get_header_value("Location") : std::string();
  }

  // Signs the store in without the sign-in commands.
  void signed_in(const std::string& email) {
    auto pair = devserver_testing::make_verifier();
    auto session = must(zintral::exchange_login_code({}, devserver_testing::authorize(server(), email, pair), pair.verifier));
    (void)must(kavren::auth::persist_session(pool, session));
  }

  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : app->fake_events()->events()) names.push_back(e.name);
    return names;
  }
  int64_t events_named(std::string_view name) {
    auto names = event_names();
    return std::count(names.begin(), names.end(), name);
  }

  static std::string start_args(std::optional<std::string> holder) {
    nlohmann::json input = {{"id", SESSION_ID},
                            {"started_at", support::to_rfc3339_z(support::system_clock().now())},
                            {"started_local_date", support::to_date_text(support::utc_date(support::system_clock().now()))},
                            {"utc_offset_minutes", 0},
                            {"surface", "desktop"},
                            {"budget_minutes", 10},
                            {"planned_cards", 2},
                            {"queue_ids", nlohmann::json::array()},
                            {"updated_at", support::to_rfc3339_z(support::system_clock().now())}};
    if (holder) input["holder"] = *holder;
    return nlohmann::json({{"input", input}}).dump();
  }
  static std::string today_args() {
    return nlohmann::json({{"readerLocalDate", support::to_date_text(support::utc_date(support::system_clock().now()))}})
        .dump();
  }
  static std::string heartbeat_args(const std::string& holder, int64_t active_ms) {
    return nlohmann::json({{"id", SESSION_ID}, {"holder", holder}, {"activeMs", active_ms}}).dump();
  }

  // No log line holds any of the sign-in's secrets.
  static void expect_no_secrets(const std::vector<std::string>& lines, const std::vector<std::string>& secrets) {
    ASSERT_FALSE(lines.empty());
    for (const auto& secret : secrets) {
      ASSERT_GE(secret.size(), 16u);
      for (const auto& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }

  std::unique_ptr<zintral_testing::ClientFixture> client_;

 private:
  static inline kavren::testing::TempDir* data_ = nullptr;
  static inline DevserverProcess* server_ = nullptr;
};

// ---- the browser sign-in ----------------------------------------------------------

TEST_F(Online, BrowserSignInWithoutABrowser) {
  const std::string email = "browser@example.com";
  {
    // The account's own setting on the server, and the guest's on this device.
    const std::string token = devserver_testing::sign_in(server(), email);
    wire::UpdateUserSettingsParams params;
    params.settings.push_back({wire::UserSettingKind::AnswerMode, support::system_clock().now(), "type"});
    (void)must(zintral::update_settings({token}, params));
  }
  (void)ok("set_setting", R"({"kind":"answer_mode","value":"flip"})");
  add_entry(1, "ねこ");
  const auto guest_card = put_card(1);
  auto log = LogCapture::install(support::log::Level::Trace);

  (void)ok("start_browser_login");
  const auto replaced = *pending->get();
  (void)ok("start_browser_login");
  const auto login = *pending->get();
  const std::string callback = browser(email);
  ASSERT_TRUE(callback.starts_with("meklo://auth?code=")) << callback;
  const std::string code = between(callback, "code=", "&");

  // The first sign-in's state no longer completes anything.
  modes::gui::complete_browser_login(dispatcher.services(), "meklo://auth?code=" + code + "&state=" + replaced.state);
  runtime->wait_idle();
  EXPECT_TRUE(has_line(log->lines(), "auth callback without a matching pending login; dropping"));
  EXPECT_EQ(pending->get(), login);
  EXPECT_TRUE(event_names().empty());

  modes::gui::complete_browser_login(dispatcher.services(), callback);
  runtime->wait_idle();
  EXPECT_EQ(pending->get(), std::nullopt);
  const auto account = must(kavren::account::get_account(pool));
  ASSERT_TRUE(account);
  EXPECT_EQ(account->email, email);
  EXPECT_EQ(row(guest_card.id).user_id, account->user_id);
  const auto settings = ok("get_settings");
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0]["value"], "type");

  // One cards sync with its two events in order, and the page told once.
  const auto names = event_names();
  EXPECT_EQ(events_named("cards_sync_started"), 1);
  EXPECT_EQ(events_named("cards_sync_completed"), 1);
  EXPECT_EQ(events_named("login_complete"), 1);
  EXPECT_EQ(events_named("login_failed"), 0);
  EXPECT_LT(std::find(names.begin(), names.end(), "cards_sync_started") - names.begin(),
            std::find(names.begin(), names.end(), "cards_sync_completed") - names.begin());
  EXPECT_EQ(app->focused(), std::vector<std::string>{"main"});
  EXPECT_TRUE(has_line(log->lines(), "browser login complete"));

  // The same callback again finds nothing pending.
  modes::gui::complete_browser_login(dispatcher.services(), callback);
  runtime->wait_idle();
  EXPECT_EQ(event_names().size(), names.size());

  expect_no_secrets(log->lines(), {code, login.state, login.verifier, replaced.state, replaced.verifier, account->token});
}

TEST_F(Online, CallbacksWithoutCodeOrStateAreDroppedAndKeepThePendingSignIn) {
  auto log = LogCapture::install(support::log::Level::Trace);
  (void)ok("start_browser_login");
  const auto login = *pending->get();
  for (const std::string& url : {"meklo://auth?state=" + login.state, std::string("meklo://auth?code=abc"),
                                std::string("meklo://auth")}) {
    SCOPED_TRACE(url);
    modes::gui::complete_browser_login(dispatcher.services(), url);
    EXPECT_EQ(pending->get(), login);
  }
  runtime->wait_idle();
  const auto lines = log->lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& l) { return l.find("auth callback missing code/state; dropping") != l.npos; }),
            3);
  EXPECT_TRUE(event_names().empty());
  // The query is form-decoded, and a key given twice keeps its last value.
  const std::string code = between(browser("escapes@example.com"), "code=", "&");
  ASSERT_FALSE(code.empty());
  const std::string escaped = fmt::format("%{:02X}", static_cast<unsigned char>(code[0])) + code.substr(1);
  modes::gui::complete_browser_login(dispatcher.services(),
                                     "meklo://auth?state=stale&code=" + escaped + "&state=" + login.state + "#end");
  runtime->wait_idle();
  EXPECT_EQ(events_named("login_complete"), 1);
  EXPECT_EQ(events_named("login_failed"), 0);
}

TEST_F(Online, RefusedExchangeTellsThePageAndEmptiesTheSlot) {
  auto log = LogCapture::install(support::log::Level::Trace);
  (void)ok("start_browser_login");
  const auto login = *pending->get();
  const std::string callback = browser("refused@example.com");
  ASSERT_EQ(server().dev_post("/_dev/faults", R"({"route":"/sessions","method":"POST","times":2,"status":400})"), 204);
  modes::gui::complete_browser_login(dispatcher.services(), callback);
  runtime->wait_idle();
  EXPECT_EQ(event_names(), std::vector<std::string>{"login_failed"});
  EXPECT_EQ(pending->get(), std::nullopt);
  EXPECT_FALSE(must(kavren::account::get_account(pool)));
  EXPECT_TRUE(has_line_with(log->lines(), {"meklo_lib::modes::gui::setup error:browser_login ", "400"}));
  EXPECT_TRUE(has_line_with(log->lines(), {"kavren::auth", "CendraError", "400"}));
  EXPECT_TRUE(app->focused().empty());
  expect_no_secrets(log->lines(), {between(callback, "code=", "&"), login.state, login.verifier});
}

TEST_F(Online, CodeTypedIntoThePage) {
  auto log = LogCapture::install(support::log::Level::Trace);
  arm_tripwire();
  EXPECT_EQ(fails("submit_login_code", R"({"code":"abc"})"), "no pending browser login");
  EXPECT_EQ(requests_seen(), 0);
  (void)server().raw().Delete("/_dev/faults");

  (void)ok("start_browser_login");
  const auto login = *pending->get();
  const std::string code = between(browser("typed@example.com"), "code=", "&");
  ASSERT_FALSE(code.empty());

  // A wrong code keeps the pending sign-in for another try.
  const std::string refused = fails("submit_login_code", R"({"code":"not-the-code"})");
  EXPECT_NE(refused.find("401"), std::string::npos) << refused;
  EXPECT_EQ(pending->get(), login);
  EXPECT_FALSE(must(kavren::account::get_account(pool)));

  // White space around the code is not part of it.
  const auto account = ok("submit_login_code", nlohmann::json({{"code", " " + code + "\n"}}).dump());
  EXPECT_EQ(account["email"], "typed@example.com");
  EXPECT_EQ(pending->get(), std::nullopt);
  EXPECT_EQ(fails("submit_login_code", R"({"code":"abc"})"), "no pending browser login");
  EXPECT_EQ(events_named("cards_sync_started"), 1);
  EXPECT_EQ(events_named("cards_sync_completed"), 1);
  EXPECT_TRUE(has_line(log->lines(), "response:submit_login_code ok"));

  const auto row = must(kavren::account::get_account(pool));
  ASSERT_TRUE(row);
  expect_no_secrets(log->lines(), {code, login.state, login.verifier, row->token});
}

TEST_F(Online, SecondAccountIsRefusedAndItsServerSessionEnded) {
  signed_in("first@example.com");
  const auto first = must(kavren::account::get_account(pool));
  auto pair = devserver_testing::make_verifier();
  auto second = must(
      zintral::exchange_login_code({}, devserver_testing::authorize(server(), "second@example.com", pair), pair.verifier));
  ASSERT_TRUE(zintral::get_account({second.token}).has_value());

  auto refused = kavren::auth::persist_session(pool, second);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "an account is already signed in");
  EXPECT_EQ(must(kavren::account::get_account(pool)), first);
  EXPECT_EQ(count("SELECT count(*) FROM accounts"), 1);
  EXPECT_FALSE(zintral::get_account({second.token}).has_value());
}

// ---- the account ---------------------------------------------------------------

TEST_F(Online, AccountIsChangedRefreshedAndSignedOut) {
  signed_in("account@example.com");
  const auto row = must(kavren::account::get_account(pool));
  ASSERT_TRUE(row);
  arm_tripwire();
  EXPECT_EQ(fails("update_account", R"({"locale":"EN"})"), "invalid value");
  EXPECT_EQ(requests_seen(), 0);
  (void)server().raw().Delete("/_dev/faults");

  EXPECT_EQ(ok("get_account")["email"], "account@example.com");
  EXPECT_EQ(ok("update_account", R"({"locale":"ja","timeZone":"Asia/Tokyo"})")["email"], "account@example.com");
  const auto profile = must(zintral::get_account({row->token}));
  EXPECT_EQ(profile.locale, wire::UserProfileLocale::Ja);
  EXPECT_EQ(profile.time_zone, "Asia/Tokyo");
  EXPECT_EQ(ok("fetch_and_update_account")["email"], "account@example.com");

  // Signing out does not wait for a server that is gone.
  unreachable();
  EXPECT_EQ(ok("logout"), nlohmann::json());
  EXPECT_FALSE(must(kavren::account::get_account(pool)));
}

// ---- review sessions ------------------------------------------------------------

TEST_F(Online, HeartbeatWithoutAnAccountIsOfflineAndSendsNothing) {
  arm_tripwire();
  (void)ok("start_review_session", start_args("tab-a"));
  EXPECT_EQ(ok("heartbeat_review_session", heartbeat_args("tab-a", 5)), nlohmann::json::parse(R"({"type":"offline"})"));
  EXPECT_EQ(requests_seen(), 0);
}

TEST_F(Online, TheServersHolderDecidesTheHeartbeat) {
  signed_in("holder@example.com");
  (void)ok("start_review_session", start_args("tab-a"));
  struct Case {
    std::string holder;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"tab-b", R"({"type":"taken_over","holder":"tab-a"})"},
      {"tab-a", R"({"type":"held"})"},
      {"TAB-A", R"({"type":"taken_over","holder":"tab-a"})"},
  };
  int64_t active = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    EXPECT_EQ(ok("heartbeat_review_session", heartbeat_args(c.holder, active += 1000)), nlohmann::json::parse(c.outcome));
    EXPECT_EQ(must(must(pool.get())->query_one<std::string>("SELECT holder FROM review_sessions")), "tab-a");
  }
  // The server no longer answers: offline, and the row stays as it was.
  auto log = LogCapture::install(support::log::Level::Trace);
  const std::string before = dump_store();
  unreachable();
  EXPECT_EQ(ok("heartbeat_review_session", heartbeat_args("tab-a", 9000)), nlohmann::json::parse(R"({"type":"offline"})"));
  EXPECT_EQ(dump_store(), before);
  EXPECT_TRUE(has_line(log->lines(), "review session heartbeat: "));
}

TEST_F(Online, ReaderDateThatNamesNoDayFailsBeforeAnyAccess) {
  signed_in("dates@example.com");
  arm_tripwire();
  for (const char* name : {"get_review_session", "get_local_review_session"}) {
    SCOPED_TRACE(name);
    const std::string text = fails(name, R"({"readerLocalDate":"2026-02-30"})");
    EXPECT_TRUE(text.starts_with("reader_local_date: ")) << text;
  }
  EXPECT_EQ(requests_seen(), 0);
  EXPECT_TRUE(event_names().empty());
}

TEST_F(Online, OpenSessionReadStartsACardsSyncOnlyWhenTheServerHasNews) {
  signed_in("door@example.com");
  auto log = LogCapture::install(support::log::Level::Trace);
  // Nothing on the server yet and nothing unsent.
  EXPECT_EQ(ok("get_review_session", today_args()), nlohmann::json());
  EXPECT_TRUE(event_names().empty());

  // The start's push gives the server a newer sessions feed than this
  // device has pulled.
  (void)ok("start_review_session", start_args("tab-a"));
  EXPECT_EQ(ok("get_review_session", today_args())["id"], SESSION_ID);
  EXPECT_EQ(events_named("cards_sync_started"), 1);
  EXPECT_EQ(events_named("cards_sync_completed"), 1);
  EXPECT_TRUE(has_line(log->lines(), "(sync due: true)"));

  // Unreachable: the local row answers and no sync starts.
  unreachable();
  EXPECT_EQ(ok("get_review_session", today_args())["id"], SESSION_ID);
  EXPECT_EQ(events_named("cards_sync_started"), 1);
  EXPECT_TRUE(has_line_with(log->lines(), {"kavren::srs::session open review session: ", "; reading the local row"}));
}

TEST_F(Online, FocusCatchUpSyncsOnlyWhenDue) {
  // A guest reads the local row and starts nothing.
  modes::gui::catch_up_on_focus(dispatcher.services());
  runtime->wait_idle();
  EXPECT_TRUE(event_names().empty());

  // Right after a sign-in every feed cursor is empty: a feed head is news.
  signed_in("focus@example.com");
  (void)ok("start_review_session", start_args(std::nullopt));
  modes::gui::catch_up_on_focus(dispatcher.services());
  runtime->wait_idle();
  EXPECT_EQ(events_named("cards_sync_started"), 1);
  EXPECT_EQ(events_named("cards_sync_completed"), 1);
}

// ---- feedback and the sync trigger ------------------------------------------------

std::string report_args(const std::string& notes_json) {
  return R"({"feedbackReport":{"entry_id":"0b0e6c1a-4d1e-4b6f-9a57-3c1d2e4f5a6b","issue":"audio","notes":)" +
         notes_json + "}}";
}

TEST_F(Online, FeedbackNeedsAnAccountAndSendsNothingWithout) {
  auto log = LogCapture::install(support::log::Level::Trace);
  arm_tripwire();
  EXPECT_EQ(fails("create_feedback_report", report_args("null")), "unauthenticated");
  EXPECT_TRUE(has_line(log->lines(), "request:create_feedback_report Audio 0b0e6c1a-4d1e-4b6f-9a57-3c1d2e4f5a6b"));
  EXPECT_TRUE(has_line(log->lines(), "error:create_feedback_report unauthenticated"));
  EXPECT_EQ(requests_seen(), 0);
}

TEST_F(Online, FeedbackOnAnEntryTheServerDoesNotKnowAnswersItsStatus) {
  signed_in("feedback@example.com");
  const std::string text = fails("create_feedback_report", report_args("\"wrong reading\""));
  EXPECT_NE(text.find("422"), std::string::npos) << text;
}

TEST_F(Online, FeedbackBodyLeavesOutAbsentNotes) {
  signed_in("notes@example.com");
  // A recording server in place of the API, refusing every report.
  httplib::Server fake;
  std::mutex mutex;
  std::vector<std::string> bodies;
  fake.Post("/feedback", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    bodies.push_back(req.body);
    res.status = 422;
    res.set_content(R"({"error":{"code":"invalid","message":"no"}})", "application/json");
  });
  const int port = fake.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { fake.listen_after_bind(); });
  while (!fake.is_running()) std::this_thread::yield();
  client_.reset();
  {
    zintral_testing::ClientFixture to_fake(static_cast<uint16_t>(port));
    for (const char* notes : {"null", "\"\"", "\"wrong reading\""}) (void)fails("create_feedback_report", report_args(notes));
    (void)call("create_feedback_report",
               R"({"feedbackReport":{"entry_id":"0b0e6c1a-4d1e-4b6f-9a57-3c1d2e4f5a6b","issue":"other"}})");
  }
  fake.stop();
  serving.join();
  std::lock_guard lock(mutex);
  ASSERT_EQ(bodies.size(), 4u);
  const std::string entry = "0b0e6c1a-4d1e-4b6f-9a57-3c1d2e4f5a6b";
  EXPECT_EQ(nlohmann::json::parse(bodies[0]), nlohmann::json::parse(R"({"feedback_report":{"entry_id":")" + entry +
                                                                    R"(","issue":"audio"}})"));
  EXPECT_EQ(nlohmann::json::parse(bodies[1])["feedback_report"]["notes"], "");
  EXPECT_EQ(nlohmann::json::parse(bodies[2])["feedback_report"]["notes"], "wrong reading");
  EXPECT_FALSE(nlohmann::json::parse(bodies[3])["feedback_report"].contains("notes"));
}

TEST_F(Online, EachSyncTriggerRunsAPassOfItsOwn) {
  EXPECT_EQ(ok("sync_flashcards"), nlohmann::json());
  EXPECT_EQ(ok("sync_flashcards"), nlohmann::json());
  EXPECT_EQ(event_names(), (std::vector<std::string>{"cards_sync_started", "cards_sync_completed", "cards_sync_started",
                                                     "cards_sync_completed"}));
}

}  // namespace
}  // namespace meklo_lib::commands
