// The commands that stay on this device: settings, onboarding, the install
// identity, the local review session and the update install, driven with
// JSON text through the dispatcher.
#include <filesystem>

#include "kavren/settings.hpp"
#include "support/command_fixture.hpp"

namespace meklo_lib::commands {
namespace {

using kavren::testing::LogCapture;
using kavren::testing::must;

// Adds direct reads of the store to the shared fixture, so a test can check what a command left
// behind without trusting another command's answer.
class LocalCommands : public testing::CommandFixture {
 protected:
  std::optional<std::string> setting(const std::string& key) { return must(kavren::settings::get(pool, key)); }
  // Counts spooled events by exact name, so a 1 after two identical calls shows that the second
  // added no row.
  int64_t spooled(const std::string& name) {
    return must(must(pool.get())->query_one<int64_t>("SELECT count(*) FROM event_spool WHERE name = ?", name));
  }
};

// Matches a substring, so callers may pass just the start or middle of a line. For the same reason
// an EXPECT_FALSE on it is strict: the text may not appear inside any captured line.
bool has_line(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
}

// What is accepted depends on the kind: null passes for session_budget but not for
// review_reminder. Texts are compared exactly, so "Flip" and " flip" are both refused as
// answer_mode.
TEST_F(LocalCommands, SettingValuesTheirKindDoesNotTakeAreRefusedBeforeAnyWrite) {
  struct Case {
    std::string kind;
    std::string value;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"session_budget", "0", "session_budget does not take Number(0)"},
      {"session_budget", "null", ""},
      {"session_budget", "15", ""},
      {"answer_mode", "\"Flip\"", "answer_mode does not take Text(\"Flip\")"},
      {"answer_mode", "\" flip\"", "answer_mode does not take Text(\" flip\")"},
      {"answer_mode", "\"type\"", ""},
      {"review_reminder", "null", "review_reminder does not take Null"},
      {"review_reminder", "true", ""},
      {"voices", "{}", ""},
      {"voices", "true", "voices does not take Bool(true)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.value);
    // Taken anew for each case, because the accepted cases earlier in the table have already
    // changed the store.
    const std::string before = dump_store();
    auto log = LogCapture::install(support::log::Level::Trace);
    // The value is pasted in as raw JSON, which is why text values in the table carry their own
    // quotes: answer_mode with "\"type\"" becomes {"kind":"answer_mode","value":"type"}.
    const std::string args = R"({"kind":")" + c.kind + R"(","value":)" + c.value + "}";
    if (c.refusal.empty()) {
      auto answer = ok("set_setting", args);
      EXPECT_EQ(answer["kind"], c.kind);
      EXPECT_EQ(answer["value"], nlohmann::json::parse(c.value));
    } else {
      EXPECT_EQ(fails("set_setting", args), c.refusal);
      EXPECT_EQ(dump_store(), before);
      EXPECT_TRUE(has_line(log->lines(), "error:set_setting " + c.refusal));
    }
  }
}

// The page's preferences outlive the store and the view's storage: kept
// beside the store, read back as kept, none before any.
TEST_F(LocalCommands, PagePreferencesAreKeptBesideTheStoreAndReadBack) {
  EXPECT_EQ(ok("get_page_preferences"), nlohmann::json::object());
  ok("keep_page_preferences", R"({"preferences":{"locale":"ja","theme":"dark"}})");
  EXPECT_EQ(ok("get_page_preferences"), nlohmann::json::parse(R"({"locale":"ja","theme":"dark"})"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "page-preferences.json"));
  // Only texts by name; a refusal keeps what was kept.
  for (const char* args : {"{}", R"({"preferences":["locale"]})", R"({"preferences":{"locale":1}})"}) {
    SCOPED_TRACE(args);
    // Covers a missing field, an array and a number as a value. Only the field's name is looked
    // for, so the rest of the message may be reworded freely.
    EXPECT_NE(fails("keep_page_preferences", args).find("preferences"), std::string::npos);
  }
  EXPECT_EQ(ok("get_page_preferences")["locale"], "ja");
  // More than a few short texts is refused, and the kept file stays.
  const std::string huge = nlohmann::json{{"preferences", {{"theme", std::string(80 * 1024, 'x')}}}}.dump();
  // The theme alone is 80 * 1024 = 81920 characters, so this holds only while the size limit stays
  // below that.
  EXPECT_NE(fails("keep_page_preferences", huge).find("more than"), std::string::npos);
  EXPECT_EQ(ok("get_page_preferences"), nlohmann::json::parse(R"({"locale":"ja","theme":"dark"})"));
  // A dispatcher without a data directory keeps nothing in the working one.
  Services bare = services();
  // Must happen before the move into the dispatcher. The fixture's own services are left alone, so
  // its directory keeps the file checked above.
  bare.data_dir.clear();
  CommandDispatcher nowhere(std::move(bare));
  testing::ReplyBox box;
  // A true return does not mean the command succeeded: here dispatch returns true and the refusal
  // arrives later through the reply box.
  ASSERT_TRUE(nowhere.dispatch({"keep_page_preferences", R"({"preferences":{}})", box.respond(), window}));
  auto answer = box.wait();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok) << answer->json;
  // The path is relative, so this looks in the directory the test runs in; a file of that name
  // left there by something else would fail it too.
  EXPECT_FALSE(std::filesystem::exists("page-preferences.json"));
}

// The writes go voices, answer_mode, session_budget, review_reminder, and the list must come back
// sorted by kind instead, so voices moves from first to last.
TEST_F(LocalCommands, SettingsAreListedInKindOrderWithTheLastWriteOfEach) {
  auto log = LogCapture::install(support::log::Level::Trace);
  EXPECT_EQ(ok("get_settings"), nlohmann::json::array());
  EXPECT_TRUE(has_line(log->lines(), "response:get_settings 0"));
  for (const char* args : {R"({"kind":"voices","value":{"jpn":{"A":true}}})", R"({"kind":"answer_mode","value":"flip"})",
                           R"({"kind":"session_budget","value":10})", R"({"kind":"review_reminder","value":false})"}) {
    (void)ok("set_setting", args);
  }
  // Moves the fixture's clock on by 1.5 s, so the rewrite gets its own time: a start of 00:00:00
  // plus 1500 ms gives the 00:00:01.500Z expected below.
  clock.advance(std::chrono::milliseconds(1500));
  const auto last = ok("set_setting", R"({"kind":"answer_mode","value":"type"})");
  EXPECT_EQ(last["updated_at"], "2025-01-01T00:00:01.500Z");
  const auto all = ok("get_settings");
  std::vector<std::string> kinds;
  for (const auto& s : all) kinds.push_back(s["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"answer_mode", "review_reminder", "session_budget", "voices"}));
  EXPECT_EQ(all[0]["value"], "type");
  // answer_mode was written twice, flip and then type, yet one pending row remains: a later write
  // replaces the earlier one instead of queueing beside it.
  EXPECT_EQ(count("SELECT count(*) FROM user_settings WHERE kind = 'answer_mode' AND pending"), 1);
}

TEST_F(LocalCommands, InstallIdIsMadeOnceAndKept) {
  const auto first = ok("get_install_id");
  ASSERT_TRUE(first.is_string());
  // The id differs between runs, so only its length can be checked here; the equality below is
  // what shows it was kept.
  EXPECT_EQ(first.get<std::string>().size(), 36u);
  EXPECT_EQ(ok("get_install_id"), first);
}

TEST_F(LocalCommands, OnboardingDismissalAndAcknowledgement) {
  (void)ok("dismiss_onboarding", R"({"dismissal":"until_tomorrow","readerLocalDate":"2025-12-31"})");
  // Tomorrow is counted from the reader's date in the request, not from the fixture's clock, and
  // rolls over the year: 2025-12-31 gives 2026-01-01.
  EXPECT_EQ(setting("onboarding.snoozed_until"), "2026-01-01");
  EXPECT_EQ(setting("onboarding.hidden_at"), std::nullopt);

  (void)ok("acknowledge_onboarding_complete");
  (void)ok("acknowledge_onboarding_complete");
  // Acknowledging twice must spool the event once, so a repeated call from the page is harmless to
  // the count.
  EXPECT_EQ(spooled("onboarding.complete"), 1);

  const auto status = ok("get_onboarding", R"({"readerLocalDate":"2025-01-01"})");
  EXPECT_TRUE(status.contains("view"));
  EXPECT_EQ(status["items"].size(), 4u);
}

// The messages tell the failures apart: 30 February is well formed but out of range, 2025-03 ends
// too early, slashes are invalid characters, and a time after the day is trailing input.
TEST_F(LocalCommands, ReaderDatesThatNameNoDayFailBeforeTheStoreIsTouched) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2026-02-30", "reader_local_date: input is out of range"},
      {"2025-13-01", "reader_local_date: input is out of range"},
      {"2025-03", "reader_local_date: premature end of input"},
      {"2025/03/07", "reader_local_date: input contains invalid characters"},
      {"2025-03-07T00:00", "reader_local_date: trailing input"},
  };
  for (const auto& [date, message] : cases) {
    for (const char* name : {"get_onboarding", "get_local_review_session", "get_review_session"}) {
      SCOPED_TRACE(std::string(name) + " " + date);
      const std::string before = dump_store();
      auto log = LogCapture::install(support::log::Level::Trace);
      EXPECT_EQ(fails(name, R"({"readerLocalDate":")" + date + "\"}"), message);
      EXPECT_EQ(dump_store(), before);
      // The request line carries the date exactly as sent, so a refused date can still be found in
      // the log.
      EXPECT_TRUE(has_line(log->lines(), std::string("request:") + name + " " + date));
      EXPECT_TRUE(has_line(log->lines(), std::string("error:") + name + " " + message));
    }
    SCOPED_TRACE(date);
    // Run apart from the loop because this command also needs a dismissal. A valid kind is sent,
    // so the date alone causes the refusal.
    EXPECT_EQ(fails("dismiss_onboarding", R"({"dismissal":"forever","readerLocalDate":")" + date + "\"}"), message);
    EXPECT_EQ(setting("onboarding.hidden_at"), std::nullopt);
  }
}

TEST_F(LocalCommands, GuestSessionIsStartedChangedAndReadBack) {
  auto log = LogCapture::install(support::log::Level::Trace);
  // The same id as sent below, but in lower case: the start request uses capitals, and the answer
  // and log lines must show this form.
  const std::string id = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
  const auto started = ok("start_review_session", R"({"input":{"id":")" + std::string("6F1C2D3E-4B5A-4C6D-8E7F-0A1B2C3D4E5F") +
                                                     R"(","started_at":"2025-01-01T00:00:00Z","started_local_date":"2025-01-01",)"
                                                     R"("utc_offset_minutes":0,"surface":"desktop","budget_minutes":null,)"
                                                     R"("planned_cards":3,"queue_ids":[],"updated_at":"2025-01-01T00:00:00Z"}})");
  EXPECT_EQ(started["id"], id);
  EXPECT_TRUE(has_line(log->lines(), "request:start_review_session " + id + " None min, 3 cards"));

  const auto changed = ok("update_review_session", R"({"id":")" + id +
                                                       R"(","patch":{"updated_at":"2025-01-01T00:01:00Z","active_ms":9000}})");
  EXPECT_EQ(changed["id"], id);
  // The patch sets just two fields, and the log prints the other three as None, so an absent field
  // can be told from one that was set.
  EXPECT_TRUE(has_line(log->lines(), "request:update_review_session " + id +
                                         " ReviewSessionPatch { updated_at: 2025-01-01T00:01:00Z, holder: None, "
                                         "extended_minutes: None, active_ms: Some(9000), ended_by: None }"));

  const auto local = ok("get_local_review_session", R"({"readerLocalDate":"2025-01-01"})");
  EXPECT_EQ(local["id"], id);
  EXPECT_TRUE(has_line(log->lines(), "response:get_local_review_session " + id + " (0 answered)"));
  // A guest is read locally: no sync is due.
  EXPECT_EQ(ok("get_review_session", R"({"readerLocalDate":"2025-01-01"})")["id"], id);
  EXPECT_TRUE(has_line(log->lines(), "response:get_review_session " + id + " (0 answered) (sync due: false)"));
  EXPECT_TRUE(app->fake_events()->events().empty());

  // Without an account the heartbeat is answered as offline, a normal reply and not an error, so
  // ok() is the right helper here.
  EXPECT_EQ(ok("heartbeat_review_session", R"({"id":")" + id + R"(","holder":"tab-a","activeMs":5})"),
            nlohmann::json::parse(R"({"type":"offline"})"));
  EXPECT_TRUE(has_line(log->lines(), "response:heartbeat_review_session offline"));
  EXPECT_FALSE(has_line(log->lines(), "review session heartbeat"));
}

TEST_F(LocalCommands, UpdateInstallAnswersTheUpdatersFailure) {
  auto log = LogCapture::install(support::log::Level::Trace);
  EXPECT_EQ(fails("install_update"), "no update is ready to install");
  EXPECT_TRUE(has_line(log->lines(), "error:install_update no update is ready to install"));
  // Clears the failure that the fixture's updater reports by default, so the next call succeeds
  // and is answered with JSON null.
  updater->install_fails_with(std::nullopt);
  EXPECT_EQ(ok("install_update"), nlohmann::json());
  // Counts the refused attempt as well as the successful one, which shows that both calls reached
  // the updater.
  EXPECT_EQ(updater->installs(), 2);
}

// An install job that never answers: the blocking job threw.
class ThrowingUpdater final : public Updater {
 public:
  UpdateStatus status() const override { return {}; }
  // Throws where an ordinary refusal would be returned as a failed Result, so the command has to
  // answer through a different path.
  support::Result<void> install() override { throw std::runtime_error("bundle vanished"); }
};

TEST_F(LocalCommands, LostInstallJobIsAnsweredWithoutAnErrorLine) {
  app->register_updater(std::make_shared<ThrowingUpdater>());
  auto log = LogCapture::install(support::log::Level::Trace);
  const std::string text = fails("install_update");
  EXPECT_TRUE(text.starts_with("install task: ")) << text;
  EXPECT_NE(text.find("bundle vanished"), std::string::npos) << text;
  // This is the difference from an ordinary refusal, which does log error:install_update. Here the
  // page's reply, prefix plus exception text, is what carries the cause.
  EXPECT_FALSE(has_line(log->lines(), "error:install_update"));
}

// With nobody signed in, the account commands answer null and do not fail, logout included.
TEST_F(LocalCommands, SignedOutAccountCommands) {
  auto log = LogCapture::install(support::log::Level::Trace);
  EXPECT_EQ(ok("get_account"), nlohmann::json());
  EXPECT_EQ(ok("fetch_and_update_account"), nlohmann::json());
  EXPECT_EQ(ok("update_account", R"({"timeZone":"Asia/Tokyo"})"), nlohmann::json());
  EXPECT_EQ(ok("logout"), nlohmann::json());
  // Locales are matched exactly, with no trimming or case folding: "EN" and " ja" are refused just
  // like the unsupported "fr".
  for (const char* locale : {"EN", "fr", "en-US", "", " ja"}) {
    SCOPED_TRACE(locale);
    EXPECT_EQ(fails("update_account", std::string(R"({"locale":")") + locale + "\"}"), "invalid value");
  }
  // One capture spans all the calls above, so these lines are checked together, in no particular
  // order. update_account logs false although its reply is null.
  for (const char* line : {"response:get_account none", "response:fetch_and_update_account none",
                           "response:update_account false", "response:logout ok", "error:update_account invalid value"}) {
    EXPECT_TRUE(has_line(log->lines(), line)) << line;
  }
  EXPECT_EQ(fails("submit_login_code", R"({"code":"abc"})"), "no pending browser login");
  EXPECT_TRUE(has_line(log->lines(), "error:submit_login_code no pending browser login"));
}

}  // namespace
}  // namespace meklo_lib::commands
