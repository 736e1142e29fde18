/*
 * Checks the text that passes between the shell and its page, as pure functions from strings to
 * strings or values. Going in are the page's invocations, read from JSON, and the arguments of a
 * second launch, split into a log line and a list of opened URLs. Going out are scripts the page
 * runs: events, and the settings globals. The origin check decides which addresses count as the
 * app's own page.
 */
#include "meklo_lib/shell/bridge.hpp"

#include <gtest/gtest.h>

namespace {

using namespace meklo_lib::shell;

TEST(Bridge, SecondLaunchLineLeavesTheUrlsOut) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  // An argument is a URL when it starts with the scheme and a colon, in either case:
  // MEKLO:settings is left out, the bare word meklo stays. Dropping URLs keeps a sign-in code out
  // of the log.
  const Case cases[] = {
      {{"/usr/bin/meklo"}, R"(a new app instance was opened with ["/usr/bin/meklo"])"},
      {{"/usr/bin/meklo", "--x", "meklo://auth?code=secret"}, R"(a new app instance was opened with ["/usr/bin/meklo", "--x"])"},
      {{"meklo", "MEKLO:settings", "say \"hi\""}, R"(a new app instance was opened with ["meklo", "say \"hi\""])"},
      {{"meklo", "meklo"}, R"(a new app instance was opened with ["meklo", "meklo"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(second_instance_line(c.args, "meklo"), c.line);
  }
  // The payload is the other half of the split: just the URLs, in their order, as a JSON array.
  EXPECT_EQ(opened_urls_payload({"/usr/bin/meklo", "meklo://a", "x", "meklo:b"}, "meklo"), R"(["meklo://a","meklo:b"])");
  // The first argument is the program itself and is not read as a URL. With no URL left the result
  // is nullopt, not an empty array.
  EXPECT_EQ(opened_urls_payload({"meklo://not-an-argument"}, "meklo"), std::nullopt);
}

TEST(Bridge, OnlyTheAppsOwnOriginCounts) {
  struct Case {
    const char* uri;
    bool own;
  };
  const Case cases[] = {
      {"meklo://localhost/", true},          {"meklo://localhost/review?x=1", true}, {"MEKLO://LOCALHOST/", true},
      {"meklo://localhost:8080/", false},    {"meklo://user@localhost/", false},    {"meklo://settings", false},
      {"http://localhost/", false},          {"file:///tmp/page.html", false},      {"about:blank", false},
      {"meklo://localhost.evil.example/", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(is_app_origin(c.uri), c.own);
  }
  EXPECT_EQ(app_url("index.html"), "meklo://localhost/index.html");
}

TEST(Bridge, InvocationsAreCommandAndArguments) {
  auto call = read_invocation(R"({"cmd":"get_account","args":{"a":1}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->cmd, "get_account");
  // The extra parentheses keep the macro from splitting the braces at their comma.
  EXPECT_EQ(call->args, (nlohmann::json{{"a", 1}}));
  // Missing args read as an empty object; args of another type, such as the array below, are
  // refused.
  EXPECT_EQ(read_invocation(R"({"cmd":"x"})")->args, nlohmann::json::object());
  EXPECT_FALSE(call->as_text);
  EXPECT_TRUE(read_invocation(R"({"cmd":"x","args":{},"text":true})")->as_text);
  for (const char* bad : {"[]", R"({"args":{}})", R"({"cmd":1})", R"({"cmd":"x","args":[1]})", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_invocation(bad));
  }
  // The script does nothing while the page has not yet set its emit function. U+2028 goes out as
  // the character itself, not as an escape.
  EXPECT_EQ(event_script("deep_link", {{"path", "/a\u2028"}}),
            "window.__meklo_emit && window.__meklo_emit(\"deep_link\", {\"path\":\"/a\u2028\"});");
}

// The page reads its platform and its crash-report address from globals the
// shell sets first; a setting's text cannot end the string it is put in.
TEST(Bridge, PageSettingsScriptCarriesThePlatformAndTheCrashReportAddress) {
  EXPECT_EQ(page_settings_script("linux", "https://0123456789abcdef0123456789abcdef@ingest.example.org/42"),
            "window.__MEKLO_PLATFORM__ = \"linux\"; "
            "window.__MEKLO_CRASH_REPORT_DSN__ = \"https://0123456789abcdef0123456789abcdef@ingest.example.org/42\";");
  EXPECT_EQ(page_settings_script("linux", ""), "window.__MEKLO_PLATFORM__ = \"linux\"; window.__MEKLO_CRASH_REPORT_DSN__ = \"\";");
  EXPECT_EQ(page_settings_script("linux", "a\"; alert(1); \"</script>"),
            "window.__MEKLO_PLATFORM__ = \"linux\"; window.__MEKLO_CRASH_REPORT_DSN__ = \"a\\\"; alert(1); \\\"</script>\";");
}

// Only an automation launch hands the page a heartbeat interval, and only a
// whole number of milliseconds, held to the range a session's rules allow.
TEST(Bridge, PageSettingsScriptCarriesAnAutomationLaunchsHeartbeatInterval) {
  // The interval is written as a bare number, and its statement is left out altogether when there
  // is none.
  EXPECT_EQ(page_settings_script("linux", "", 3000),
            "window.__MEKLO_PLATFORM__ = \"linux\"; window.__MEKLO_CRASH_REPORT_DSN__ = \"\"; "
            "window.__MEKLO_HEARTBEAT_MS__ = 3000;");
  EXPECT_EQ(page_settings_script("linux", "", std::nullopt), page_settings_script("linux", ""));
  EXPECT_EQ(page_settings_script("linux", "").find("HEARTBEAT"), std::string::npos);

  struct Case {
    bool automation;
    const char* variable;
    std::optional<int> ms;
  };
  // Digits alone are accepted, then held to 1000 through 30000: "10" gives 1000 and "600000" gives
  // 30000. The twenty-digit row does not fit in 64 bits and still gives 30000, so overflow has to
  // count as too large and not as unreadable. A sign, space, unit, exponent or fraction gives no
  // interval.
  for (const auto& c : std::initializer_list<Case>{
           {true, "3000", 3000},
           {true, "1000", 1000},
           {true, "30000", 30000},
           {true, "10", 1000},
           {true, "0", 1000},
           {true, "600000", 30000},
           {true, "999999999", 30000},
           {false, "3000", std::nullopt},
           {true, nullptr, std::nullopt},
           {true, "", std::nullopt},
           {true, "-3000", std::nullopt},
           {true, "+3000", std::nullopt},
           {true, "3000ms", std::nullopt},
           {true, " 3000", std::nullopt},
           {true, "3e3", std::nullopt},
           {true, "3000.5", std::nullopt},
           {true, "99999999999999999999", 30000},
           {true, "3000; alert(1)", std::nullopt},
       }) {
    SCOPED_TRACE(::testing::Message() << c.automation << " " << (c.variable ? c.variable : "(unset)"));
    EXPECT_EQ(page_heartbeat_ms(c.automation, c.variable), c.ms);
  }
}

// A JavaScript string may hold a lone surrogate, which no JSON reader takes:
// it becomes U+FFFD and the rest of the message reads as sent.
TEST(Bridge, LoneSurrogatesInThePagesMessageBecomeReplacementCharacters) {
  struct Case {
    const char* name;
    std::string data;  // the JSON text of args.data
    std::string read;  // what it reads as
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // In "two highs, then a pair" the first high has no partner and is replaced, while the second
  // joins the low after it into U+1F600. An escaped backslash before u starts no surrogate, so
  // backslashes must be read in pairs. The three raw bytes ED A0 80 become one replacement
  // character, not three.
  const Case cases[] = {
      {"high alone", R"("a\ud800b")", "a" + fffd + "b"},
      {"low alone", R"("\uDC00")", fffd},
      {"high at the end", R"("x\uD83D")", "x" + fffd},
      {"two highs, then a pair", R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {"a pair stays", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"an escaped backslash before u", R"("\\ud800")", "\\ud800"},
      {"written out in three bytes", "\"a\xED\xA0\x80\"", "a" + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The data is spliced in as raw JSON text so that its escapes reach the reader exactly as
    // written in the table.
    auto call = read_invocation(R"({"cmd":"log","args":{"level":"info","data":)" + c.data + "}}");
    ASSERT_TRUE(call) << call.error().full();
    EXPECT_EQ(call->args["data"], c.read);
  }
}

}  // namespace
