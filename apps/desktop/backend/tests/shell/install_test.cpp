/*
 * Runs install registration against a local HTTP server that records each request, and checks the
 * launch stamp kept in settings. The fixture points the API base at that server and opens a fresh
 * store with a known install id. Each registration test then calls register_install and looks at
 * what arrived and what was logged.
 */
#include "meklo_lib/modes/gui/install.hpp"

#include <httplib.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "kavren/account.hpp"
#include "kavren/db.hpp"
#include "kavren/settings.hpp"
#include "meklo_lib/modes/gui/setup.hpp"
#include "recording_events.hpp"
#include "support_testing/temp_dir.hpp"
#include "zintral/test_hooks.hpp"

namespace {

struct Received {
  std::string body;
  std::string authorization;
  // A missing header also reads as an empty string, so its presence is kept apart from its value.
  bool has_authorization = false;
};

class InstallRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Post("/installs", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's threads while the test reads the list from its own.
      std::lock_guard lock(mutex_);
      received_.push_back({req.body, req.get_header_value("Authorization"), req.has_header("Authorization")});
      res.status = 201;
      res.set_content(R"({"id":"6f1c1f9e-3b8a-4c1e-9a57-1f2d3c4b5a69","inserted_at":"2025-03-01T08:15:30Z",)"
                      R"("last_launch_at":"2025-03-01T08:15:30Z","os":"linux","platform":"desktop","version":"0.2.9"})",
                      "application/json");
    });
    // Binding comes before listening because it yields the free port that the API base below
    // needs.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
    zintral::test_hooks::install({.api_base = fmt::format("http://127.0.0.1:{}", port_)});
    store_ = kavren::db::init_device(dir_.path(), 1).value();
    // A fixed id makes the request body predictable, so a test can compare it as exact text.
    ASSERT_TRUE(kavren::settings::set(*store_, "install_id", ID));
  }
  void TearDown() override {
    zintral::test_hooks::clear();
    // Stopping makes listen_after_bind return; without it the join would wait forever.
    server_.stop();
    thread_.join();
  }
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  static constexpr const char* ID = "6f1c1f9e-3b8a-4c1e-9a57-1f2d3c4b5a69";
  // Declared before the store, so the directory is destroyed after the store that lives in it.
  support_testing::TempDir dir_{"meklo"};
  std::optional<kavren::OpenedStore> store_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Received> received_;
};

TEST_F(InstallRegistration, AGuestRegistersWithoutAuthorization) {
  meklo_test::CapturedLog log;
  meklo_lib::modes::gui::register_install(*store_, "0.2.9");
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body,
            R"({"install":{"id":"6f1c1f9e-3b8a-4c1e-9a57-1f2d3c4b5a69","os":"linux","platform":"desktop","version":"0.2.9"}})");
  EXPECT_FALSE(got[0].has_authorization);
  EXPECT_TRUE(log.contains("install registered"));
}

TEST_F(InstallRegistration, ASignedInUserSendsTheTokenAndNeverLogsIt) {
  kavren::models::account::CreateAccountChangeset account;
  account.user_id = "u1";
  account.email = "a@example.com";
  account.token = "tok-secret-123";
  account.username = "a";
  // The account row is what turns the guest of the previous test into a signed-in user.
  ASSERT_TRUE(kavren::account::create_account(*store_, account));
  meklo_test::CapturedLog log;
  meklo_lib::modes::gui::register_install(*store_, "0.2.9");
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].authorization, "Bearer tok-secret-123");
  // Searches for the start of the token, so a shortened form that keeps those characters fails
  // too.
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("tok-secret"), std::string::npos) << l;
}

TEST_F(InstallRegistration, ABadInstallIdSendsNothing) {
  // Overwrites the valid id from SetUp. Registration must stop before any request and leave a
  // warning instead.
  ASSERT_TRUE(kavren::settings::set(*store_, "install_id", "not-a-uuid"));
  meklo_test::CapturedLog log;
  meklo_lib::modes::gui::register_install(*store_, "0.2.9");
  EXPECT_TRUE(received().empty());
  bool warned = false;
  for (const auto& l : log.lines()) warned |= l.starts_with("install registration: ");
  EXPECT_TRUE(warned);
}

TEST_F(InstallRegistration, TheLaunchStampIsSettingsText) {
  // A fraction of a second is kept as .250, a whole second is written without one, and UTC appears
  // as +00:00 rather than Z. The second stamp replaces the first.
  support::ManualClock clock(support::parse_rfc3339("2025-03-01T08:15:30.250Z").value());
  ASSERT_TRUE(meklo_lib::modes::gui::stamp_gui_launch(*store_, clock));
  EXPECT_EQ(kavren::settings::get(*store_, "gui_launched_at").value(), "2025-03-01T08:15:30.250+00:00");
  clock.set(support::parse_rfc3339("2025-03-01T08:15:30Z").value());
  ASSERT_TRUE(meklo_lib::modes::gui::stamp_gui_launch(*store_, clock));
  EXPECT_EQ(kavren::settings::get(*store_, "gui_launched_at").value(), "2025-03-01T08:15:30+00:00");
}

}  // namespace
