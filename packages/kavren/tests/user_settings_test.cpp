/*
 * Checks user settings from JSON text to the exchange with the server. The first tests cover
 * parsing a value into a shape and whether a kind accepts it. The fixture tests put rows in a
 * fresh store, run set, merge, sync or adopt_account, and then compare the rows with the requests
 * a fake server recorded. The pending flag ties these together: a local change sets it, a push
 * that succeeds clears it, and merge uses it to decide whether the local row may stand against the
 * server's.
 */
#include "kavren/user_settings.hpp"

#include <gtest/gtest.h>

#include "kavren/account.hpp"
#include "kavren_testing/store_fixture.hpp"
#include "zintral_testing/client_fixture.hpp"
#include "zintral_testing/fake_server.hpp"

namespace kavren::user_settings {
namespace {

using kavren::testing::must;
using models::user_setting::accepts;
using models::user_setting::Voices;
using zintral_testing::Answer;
using zintral_testing::RecordedRequest;
namespace wire = zintral::api::types;

constexpr support::Instant T0 = support::Instant::from_unix(1'735'689'600);
constexpr std::string_view USER = "11111111-1111-4111-8111-111111111111";

SettingValue value(std::string_view json) { return must(SettingValue::from_text(json)); }

TEST(SettingValues, ShapesAreTriedInOrder) {
  struct Case {
    std::string_view json;
    std::string debug;  // empty: fits no shape
  };
  // Numbers are whole and run from 0 to 4294967295 (2^32 - 1); 5.0 and 1e2 are refused for their
  // spelling although their values are whole. Voices maps a language to named booleans, so a 1 or
  // a bare true inside it fits nothing. Keys are sorted in the debug text, and of a repeated key
  // the last value counts.
  const Case cases[] = {
      {"null", "Null"},
      {"true", "Bool(true)"},
      {"0", "Number(0)"},
      {"4294967295", "Number(4294967295)"},
      {"4294967296", ""},
      {"-1", ""},
      {"5.0", ""},
      {"1e2", ""},
      {R"("fl\"ip")", R"(Text("fl\"ip"))"},
      {"{}", "Voices({})"},
      {R"({"jpn":{"b":false,"a":true},"eng":{}})", R"(Voices({"eng": {}, "jpn": {"a": true, "b": false}}))"},
      {R"({"jpn":{"a":true,"a":false}})", R"(Voices({"jpn": {"a": false}}))"},
      {R"({"jpn":{"a":1}})", ""},
      {R"({"jpn":true})", ""},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = SettingValue::from_text(c.json);
    if (c.debug.empty()) {
      ASSERT_FALSE(read.has_value());
      // The message is the same for every misfit and does not say which shape came closest.
      EXPECT_EQ(read.error().display(), "data did not match any variant of untagged enum SettingValue");
    } else {
      ASSERT_TRUE(read.has_value()) << read.error().full();
      EXPECT_EQ(read->debug(), c.debug);
    }
  }
  // A valid value followed by more text is refused as a whole, not read up to the space.
  EXPECT_FALSE(SettingValue::from_text("true x").has_value());
  EXPECT_EQ(value(R"({"jpn":{"a":true}})").text(), R"({"jpn":{"a":true}})");

  auto kind = support::json::read<SettingKind>(R"("volume")");
  ASSERT_FALSE(kind.has_value());
  // Looks for a part of the message, so text the JSON reader may put around it does not matter.
  EXPECT_NE(kind.error().display().find(
                "unknown variant `volume`, expected one of `answer_mode`, `session_budget`, `voices`, `review_reminder`"),
            std::string::npos)
      << kind.error().display();
}

TEST(SettingValues, EachKindTakesItsOwn) {
  struct Case {
    SettingKind kind;
    std::string_view json;
    bool accepted;
  };
  // Each text here parses, so a refusal comes from the kind alone. Case and trailing spaces count
  // for answer_mode, null is a value for session_budget but not for the other kinds, and 0 is a
  // number that session_budget still refuses.
  const Case cases[] = {
      {SettingKind::AnswerMode, R"("flip")", true},   {SettingKind::AnswerMode, R"("type")", true},
      {SettingKind::AnswerMode, R"("Flip")", false},  {SettingKind::AnswerMode, R"("flip ")", false},
      {SettingKind::AnswerMode, "null", false},       {SettingKind::SessionBudget, "null", true},
      {SettingKind::SessionBudget, "1", true},        {SettingKind::SessionBudget, "0", false},
      {SettingKind::SessionBudget, R"("5")", false},  {SettingKind::Voices, "{}", true},
      {SettingKind::Voices, "null", false},           {SettingKind::ReviewReminder, "false", true},
      {SettingKind::ReviewReminder, "null", false},   {SettingKind::ReviewReminder, "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", models::user_setting::kind_text(c.kind), c.json));
    EXPECT_EQ(accepts(c.kind, value(c.json)), c.accepted);
  }
}

TEST(SettingValues, NowKeepsWholeMicroseconds) {
  // The last 789 ns are cut off, not rounded: rounding would give 123'457'000.
  support::ManualClock clock{support::Instant::from_unix(1'735'689'600, 123'456'789)};
  EXPECT_EQ(now(clock), support::Instant::from_unix(1'735'689'600, 123'456'000));
}

// GoogleTest builds a new fixture for each test, so no rows, requests or account carry over.
// Member order matters: the store opens inside dir, and the client needs the port of a server that
// already exists.
class UserSettings : public ::testing::Test {
 protected:
  void SetUp() override { logs = kavren::testing::LogCapture::install(); }
  // Without this call a test runs as a guest, for whom sync and set send nothing.
  void sign_in() { must(account::create_account(pool, {std::string(USER), "a@example.com", "aiko", "token-1"})); }
  // Writes the row directly, without the check that set makes, so that tests can store unknown
  // kinds and values their kind refuses.
  void put(std::string_view kind, std::string_view json, support::Instant at, bool pending) {
    must(upsert(pool, UserSetting{std::string(kind), std::string(json), at, pending}));
  }
  // Built on list, which leaves out unreadable rows: nullopt can mean such a row as well as none
  // at all.
  std::optional<UserSetting> row(std::string_view kind) {
    for (const auto& r : all_rows()) {
      if (r.kind == kind) return r;
    }
    return std::nullopt;
  }
  // The settings from list carry no pending flag, so it is filled in by matching kinds against
  // list_pending.
  std::vector<UserSetting> all_rows() {
    auto pending = must(list_pending(pool));
    std::vector<UserSetting> out;
    for (const auto& s : must(list(pool))) {
      UserSetting r{std::string(models::user_setting::kind_text(s.kind)), s.value.text(), s.updated_at, false};
      for (const auto& p : pending) r.pending |= p.kind == r.kind;
      out.push_back(r);
    }
    return out;
  }
  static wire::UserSetting theirs(SettingKind kind, std::string_view json, support::Instant at) {
    return {models::user_setting::wire_kind(kind), at, nlohmann::json::parse(json)};
  }
  static std::string answer(std::vector<wire::UserSetting> settings) {
    return support::json::write(wire::UserSettings{std::move(settings)});
  }
  // Leaves out requests to other paths, so the counts in the tests are of settings exchanges
  // alone.
  std::vector<RecordedRequest> calls(std::string_view method) {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests()) {
      if (r.method == method && r.path == "/settings") out.push_back(r);
    }
    return out;
  }

  kavren::testing::TempDir dir;
  OpenedStore pool = kavren::testing::open_store(dir);
  std::shared_ptr<support::Runtime> runtime = must(support::Runtime::create());
  // The odd nanoseconds let a test see that set stores its time in whole microseconds.
  support::ManualClock clock{support::Instant::from_unix(1'735'689'600, 123'456'789)};
  zintral_testing::FakeServer server;
  zintral_testing::ClientFixture client{server.port()};
  std::shared_ptr<kavren::testing::LogCapture> logs;
};

TEST_F(UserSettings, SetStoresOnlyWhatItsKindTakes) {
  struct Refused {
    SettingKind kind;
    std::string_view json;
    std::string message;
  };
  const Refused refused[] = {
      {SettingKind::SessionBudget, "0", "session_budget does not take Number(0)"},
      {SettingKind::AnswerMode, R"("Flip")", R"(answer_mode does not take Text("Flip"))"},
      {SettingKind::AnswerMode, R"("flip ")", R"(answer_mode does not take Text("flip "))"},
      {SettingKind::ReviewReminder, R"("on")", R"(review_reminder does not take Text("on"))"},
      {SettingKind::ReviewReminder, "1", "review_reminder does not take Number(1)"},
      {SettingKind::ReviewReminder, "null", "review_reminder does not take Null"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    auto set_ = set(pool, c.kind, value(c.json), *runtime, clock);
    ASSERT_FALSE(set_.has_value());
    EXPECT_EQ(set_.error().display(), c.message);
  }
  // None of the refused calls left a row behind.
  EXPECT_TRUE(must(list(pool)).empty());

  auto stored = must(set(pool, SettingKind::AnswerMode, value(R"("type")"), *runtime, clock));
  const auto at = support::Instant::from_unix(1'735'689'600, 123'456'000);
  EXPECT_EQ(stored, (KavrenSetting{SettingKind::AnswerMode, value(R"("type")"), at}));
  EXPECT_EQ(support::json::write(stored), R"({"kind":"answer_mode","value":"type","updated_at":"2025-01-01T00:00:00.123456Z"})");
  // The row is pending even though nobody is signed in; that mark is what lets a later adoption
  // push it.
  EXPECT_EQ(row("answer_mode"), (UserSetting{"answer_mode", R"("type")", at, true}));
  must(set(pool, SettingKind::SessionBudget, value("null"), *runtime, clock));
  must(set(pool, SettingKind::Voices, value("{}"), *runtime, clock));
  must(set(pool, SettingKind::ReviewReminder, value("true"), *runtime, clock));
  // A guest's change is not pushed.
  runtime->wait_idle();
  // A push would run in the background, so looking before the runtime is idle could miss one.
  EXPECT_TRUE(server.requests().empty());

  std::vector<SettingKind> order;
  for (const auto& s : must(list(pool))) order.push_back(s.kind);
  // The order is alphabetical by kind and not the order of the calls above, where review_reminder
  // came last.
  EXPECT_EQ(order, (std::vector{SettingKind::AnswerMode, SettingKind::ReviewReminder, SettingKind::SessionBudget,
                                SettingKind::Voices}));
}

TEST_F(UserSettings, AStoredValueItsKindRefusesIsStillListedAndSent) {
  put("answer_mode", R"("slow")", T0, true);
  // The value has the shape of text, which is enough for reading it back; what the kind takes is
  // checked when set is called.
  EXPECT_EQ(must(list(pool)).at(0).value, value(R"("slow")"));
  EXPECT_EQ(must(entry_from_row(must(list_pending(pool)).at(0))).value, "slow");
  // An unreadable row is left out; the others are still listed.
  put("volume", "1", T0, false);
  // A known kind with a value of no known shape is dropped from the list just like an unknown
  // kind.
  put("voices", "[1]", T0, false);
  ASSERT_EQ(must(list(pool)).size(), 1u);
  EXPECT_TRUE(logs->wait_for("WARN kavren::user_settings settings list: volume skipped: unknown setting kind volume"));
}

TEST_F(UserSettings, AnUnreadablePendingRowIsReportedOnceAndTheOthersSync) {
  sign_in();
  put("volume", "1", T0, true);
  put("answer_mode", R"("flip")", T0, true);
  // Echoes the pushed settings, as a server that took them all would answer.
  server.route("PUT", "/settings", [](const RecordedRequest& r) { return Answer::json(200, r.body); });
  server.route("GET", "/settings", [](const RecordedRequest&) { return Answer::json(200, R"({"settings":[]})"); });
  // The result is a failure because of the one bad row, although the good row is pushed and
  // settled in the same call.
  auto first = sync(pool);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().full(), "setting volume: unknown setting kind volume");
  ASSERT_EQ(calls("PUT").size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(calls("PUT")[0].body)["settings"].size(), 1u);
  EXPECT_FALSE(row("answer_mode")->pending);
  // Kept, set aside: the next exchange succeeds.
  {
    // Asks the table itself, since list would leave this row out.
    auto conn = must(pool.get());
    EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM user_settings WHERE kind = 'volume' AND pending = 0")),
              1);
  }
  must(sync(pool));
}

TEST_F(UserSettings, MergeKeepsOnlyPendingRowsAsRecentAsTheServersUnlessForced) {
  put("answer_mode", R"("flip")", T0, true);
  put("review_reminder", "true", T0, true);
  put("session_budget", "10", T0, false);
  // One case each: a server time 1 µs later beats a pending row, an equal time does not, a value
  // the kind refuses is skipped however new it is, and a kind with no local row is taken even if
  // old.
  const std::vector<wire::UserSetting> from_server = {
      theirs(SettingKind::AnswerMode, R"("type")", T0 + std::chrono::microseconds(1)),
      theirs(SettingKind::ReviewReminder, "false", T0),
      theirs(SettingKind::SessionBudget, "0", T0 + std::chrono::hours(1)),
      theirs(SettingKind::Voices, R"({"jpn":{"a":true}})", T0 - std::chrono::hours(1)),
  };
  must(merge(pool, from_server, false));
  EXPECT_EQ(row("answer_mode"), (UserSetting{"answer_mode", R"("type")", T0 + std::chrono::microseconds(1), false}));
  EXPECT_EQ(row("review_reminder"), (UserSetting{"review_reminder", "true", T0, true}));
  EXPECT_EQ(row("session_budget"), (UserSetting{"session_budget", "10", T0, false}));
  EXPECT_EQ(row("voices"), (UserSetting{"voices", R"({"jpn":{"a":true}})", T0 - std::chrono::hours(1), false}));
  EXPECT_EQ(logs->lines(), std::vector<std::string>{"WARN kavren::user_settings settings pull: session_budget has 0 — skipped"});

  // Forcing gives the server the tie on review_reminder, yet the refused 0 still does not replace
  // the 10.
  must(merge(pool, from_server, true));
  EXPECT_EQ(row("review_reminder"), (UserSetting{"review_reminder", "false", T0, false}));
  EXPECT_EQ(row("session_budget"), (UserSetting{"session_budget", "10", T0, false}));

  // A settled row that looks later (its clock ran ahead) takes the server's.
  put("session_budget", "10", T0 + std::chrono::minutes(10), false);
  // The server's time is ten minutes older but wins, because times are compared for pending rows
  // alone; the row's time goes back to T0 with it.
  must(merge(pool, {theirs(SettingKind::SessionBudget, "20", T0)}, false));
  EXPECT_EQ(row("session_budget"), (UserSetting{"session_budget", "20", T0, false}));
}

// The other process changes a setting while a merge runs: its write waits
// for the merge's commit, so the merge cannot write the server's value over
// a change made after it read the row.
TEST_F(UserSettings, AChangeTheOtherProcessMakesDuringAMergeSurvives) {
  put("answer_mode", R"("flip")", T0, false);
  OpenedStore other = kavren::testing::open_store(dir, 1);
  {
    // It would wait for the lock; here it is refused at once and tries again.
    auto conn = must(other.get());
    // The setting belongs to this connection. With a normal timeout the write inside the merge
    // would hold up the very merge whose lock it waits for.
    must(conn->execute("PRAGMA busy_timeout = 0"));
  }
  const UserSetting change{"answer_mode", R"("type")", T0 + std::chrono::hours(2), true};
  bool waited = false;
  // The callback runs while the merge is under way. A refused write means the merge holds the
  // lock, so it is tried again after the commit. Should it get through, the merge must still keep
  // it, being pending and an hour newer than the server's value.
  must(merge(pool, {theirs(SettingKind::AnswerMode, R"("flip")", T0 + std::chrono::hours(1))}, false,
             [&] { waited = !upsert(other, change).has_value(); }));
  if (waited) must(upsert(other, change));
  EXPECT_EQ(row("answer_mode"), change);
}

TEST_F(UserSettings, AnExchangePushesPendingRowsOrFetches) {
  // No account: nothing sent.
  must(sync(pool));
  EXPECT_TRUE(server.requests().empty());

  sign_in();
  server.route("GET", "/settings", [](const RecordedRequest&) { return Answer::json(200, R"({"settings":[]})"); });
  // Signed in with nothing pending, the exchange is a fetch.
  must(sync(pool));
  EXPECT_EQ(calls("GET").size(), 1u);
  EXPECT_TRUE(calls("PUT").empty());

  put("answer_mode", R"("flip")", T0, true);
  server.route("PUT", "/settings", [](const RecordedRequest& r) { return Answer::json(200, r.body); });
  must(sync(pool));
  ASSERT_EQ(calls("PUT").size(), 1u);
  // The stored JSON text goes out as a JSON value, not as a quoted string, and a time on the whole
  // second has no fraction.
  EXPECT_EQ(calls("PUT")[0].body,
            R"({"settings":[{"kind":"answer_mode","updated_at":"2025-01-01T00:00:00Z","value":"flip"}]})");
  EXPECT_EQ(calls("PUT")[0].header("authorization"), "Bearer token-1");
  EXPECT_FALSE(row("answer_mode")->pending);

  // A failed push keeps the row pending and hands the failure back.
  put("answer_mode", R"("type")", T0 + std::chrono::seconds(1), true);
  server.script("PUT", "/settings", Answer::json(503, "{}"));
  EXPECT_FALSE(sync(pool).has_value());
  // Still pending, the row is among those the next exchange pushes.
  EXPECT_TRUE(row("answer_mode")->pending);
}

TEST_F(UserSettings, AChangeDuringItsPushStaysPending) {
  sign_in();
  put("answer_mode", R"("flip")", T0, true);
  put("session_budget", "5", T0, true);
  // The handler runs while sync waits for its answer, which places both changes after the rows
  // were read for the push and before they are marked as settled.
  server.route("PUT", "/settings", [&](const RecordedRequest& r) {
    // One change later, one within the same microsecond as the pushed one.
    put("answer_mode", R"("type")", T0 + std::chrono::seconds(1), true);
    // The time equals the pushed row's, so comparing times alone would settle the 6 although the
    // server was sent 5.
    put("session_budget", "6", T0, true);
    return Answer::json(200, r.body);
  });
  must(sync(pool));
  EXPECT_EQ(row("answer_mode"), (UserSetting{"answer_mode", R"("type")", T0 + std::chrono::seconds(1), true}));
  EXPECT_EQ(row("session_budget"), (UserSetting{"session_budget", "6", T0, true}));
}

TEST_F(UserSettings, AdoptionLetsTheAccountWinAndPushesWhatItLacks) {
  sign_in();
  // Pending and an hour newer than the server's, this row would win an ordinary merge; adoption
  // has to override it.
  put("review_reminder", "true", T0 + std::chrono::hours(1), true);
  put("voices", R"({"jpn":{"a":true}})", T0, true);
  server.route("GET", "/settings", [](const RecordedRequest&) {
    return Answer::json(200, answer({theirs(SettingKind::ReviewReminder, "false", T0)}));
  });
  server.route("PUT", "/settings", [](const RecordedRequest& r) { return Answer::json(200, r.body); });
  must(adopt_account(pool, "token-1"));
  EXPECT_EQ(row("review_reminder"), (UserSetting{"review_reminder", "false", T0, false}));
  // The fetch comes first and settles review_reminder, which leaves voices as the one row to push.
  ASSERT_EQ(calls("PUT").size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(calls("PUT")[0].body)["settings"].size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(calls("PUT")[0].body)["settings"][0]["kind"], "voices");
  EXPECT_FALSE(row("voices")->pending);

  // With nothing left pending, adoption fetches twice.
  server.clear_requests();
  must(adopt_account(pool, "token-1"));
  // One fetch takes over the account's values; the other is the exchange that follows, which finds
  // nothing to push.
  EXPECT_EQ(calls("GET").size(), 2u);
  EXPECT_TRUE(calls("PUT").empty());
}

TEST_F(UserSettings, ASignedInChangeIsPushedInTheBackground) {
  sign_in();
  server.script("PUT", "/settings", Answer::json(503, "{}"));
  // Succeeds although the push will get a 503: the result covers storing the change, and the push
  // failure goes to the log.
  must(set(pool, SettingKind::ReviewReminder, value("true"), *runtime, clock));
  runtime->wait_idle();
  ASSERT_EQ(calls("PUT").size(), 1u);
  EXPECT_TRUE(row("review_reminder")->pending);
  EXPECT_TRUE(logs->wait_for("WARN kavren::user_settings settings push: request failed with status 503"));
}

}  // namespace
}  // namespace kavren::user_settings
