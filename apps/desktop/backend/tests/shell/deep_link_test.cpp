/*
 * Checks how on_opened_urls handles a delivery, which is a JSON array of URLs as text. A URL goes
 * one of two ways: to the event sink as a deep_link event with a derived path, or, when its host
 * is exactly auth, to the sign-in callback. Recording sinks and captured logs show which way was
 * taken.
 */
#include "meklo_lib/modes/gui/deep_link.hpp"

#include <gtest/gtest.h>

#include "recording_events.hpp"


namespace {

using meklo_lib::modes::gui::on_opened_urls;

TEST(DeepLinks, RoutesFromHostAndPath) {
  struct Case {
    const char* url;
    const char* path;
  };
  // The path is a slash, the host and the URL's own path, with query and fragment dropped and case
  // kept. Without a host no slash is added, so meklo:settings gives settings. AUTH in capitals is
  // an ordinary route.
  const Case cases[] = {
      {"meklo://settings", "/settings"},
      {"meklo://settings/", "/settings/"},
      {"meklo://Settings", "/Settings"},
      {"meklo://dict/eng?q=x#top", "/dict/eng"},
      {"meklo:settings", "settings"},
      {"meklo://AUTH?code=c&state=s", "/AUTH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    meklo_test::RecordingEvents events;
    std::vector<std::string> logins;
    on_opened_urls(nlohmann::json::array({c.url}).dump(), events, [&](const std::string& u) { logins.push_back(u); });
    ASSERT_EQ(events.sent().size(), 1u);
    EXPECT_EQ(events.sent()[0].first, "deep_link");
    // Comparing the dumped text also fixes the key order, url before path.
    EXPECT_EQ(events.sent()[0].second.dump(), fmt::format(R"({{"url":"{}","path":"{}"}})", c.url, c.path));
    EXPECT_TRUE(logins.empty());
  }
}

TEST(DeepLinks, SignInCallbacksGoToTheCompletionOnly) {
  for (const char* url : {"meklo://auth?code=c&state=s", "meklo://auth"}) {
    SCOPED_TRACE(url);
    meklo_test::CapturedLog log;
    meklo_test::RecordingEvents events;
    std::vector<std::string> logins;
    on_opened_urls(nlohmann::json::array({url}).dump(), events, [&](const std::string& u) { logins.push_back(u); });
    EXPECT_TRUE(events.sent().empty());
    EXPECT_EQ(logins, std::vector<std::string>{url});
    EXPECT_TRUE(log.contains("deep link received: auth"));
    // The query carries the sign-in code, which must stay out of the log.
    EXPECT_FALSE(log.contains("code=c"));
  }
}

TEST(DeepLinks, BadDeliveriesAreDroppedAndOnlyTheFirstUrlCounts) {
  // One bad element drops the whole delivery, even after a good first URL.
  const char* dropped[] = {"not json", "{}", "[1]", R"(["meklo://a", 2])", R"(["meklo://a", "::"])", "[]"};
  for (const char* delivery : dropped) {
    SCOPED_TRACE(delivery);
    meklo_test::RecordingEvents events;
    on_opened_urls(delivery, events, {});
    EXPECT_TRUE(events.sent().empty());
  }
  meklo_test::RecordingEvents events;
  on_opened_urls(R"(["meklo://first", "meklo://second"])", events, {});
  ASSERT_EQ(events.sent().size(), 1u);
  EXPECT_EQ(events.sent()[0].second["path"], "/first");

  meklo_test::CapturedLog log;
  meklo_test::RecordingEvents failing;
  // The sink now refuses events; the handler has to log that and return normally.
  failing.fail(true);
  on_opened_urls(R"(["meklo:x"])", failing, {});
  EXPECT_TRUE(log.contains("deep link received: "));
  EXPECT_TRUE(log.contains("failed to emit deep_link event: "));
}

}  // namespace
