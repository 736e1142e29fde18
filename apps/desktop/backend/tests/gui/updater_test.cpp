#include "meklo_lib/modes/gui/updater.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "support/command_fakes.hpp"
#include "support_testing/files.hpp"
#include "support_testing/temp_dir.hpp"
#include "kavren_testing/store_fixture.hpp"
#include "zintral/http.hpp"

namespace meklo_lib::modes::gui::updater {
namespace {

using commands::testing::FakeEvents;
using namespace std::chrono_literals;
namespace events = kavren::events;

self_update::Update offer(std::string version) {
  self_update::Update u;
  u.version = std::move(version);
  u.current_version = "0.2.9";
  u.url = "http://updates.test/bundle";
  return u;
}

// The feed's answers, in order; what it was asked.
struct Script {
  std::deque<support::Result<std::optional<self_update::Update>>> checks;
  std::deque<support::Result<std::vector<uint8_t>>> downloads;
  support::Result<void> install = support::ok();
  std::vector<std::chrono::seconds> download_timeouts;
  std::vector<std::vector<uint8_t>> installed;
  std::optional<std::string> prepare_failure;
  // Why the program cannot be replaced here, when it cannot.
  std::optional<std::string> unwritable;
};

// Where downloads are staged, for the whole run.
const std::filesystem::path& staging_dir() {
  static const support_testing::TempDir dir("updater");
  return dir.path();
}

class ScriptedFeed final : public Feed {
 public:
  explicit ScriptedFeed(Script& s) : s_(s) {}
  support::Result<void> can_install() override {
    if (s_.unwritable) return support::Error(*s_.unwritable);
    return support::ok();
  }
  support::Result<std::optional<self_update::Update>> check() override {
    auto next = std::move(s_.checks.front());
    s_.checks.pop_front();
    return next;
  }
  support::Result<self_update::Staged> download(const self_update::Update& update) override {
    s_.download_timeouts.push_back(update.download_timeout);
    auto next = std::move(s_.downloads.front());
    s_.downloads.pop_front();
    if (!next) return std::unexpected(next.error());
    return self_update::stage(*next, staging_dir() / "meklo");
  }
  support::Result<void> install(const self_update::Update&, self_update::Staged bundle) override {
    const auto bytes = support_testing::read_file(bundle.path());
    s_.installed.emplace_back(bytes.begin(), bytes.end());
    return s_.install;
  }

 private:
  Script& s_;
};

struct UpdaterTest : ::testing::Test {
  Script script;
  FakeEvents page;
  support::ManualClock clock{support::Instant::from_unix(1'800'000'000)};
  std::vector<events::Event> tracked;
  std::vector<Process> processes;
  std::vector<int> killed;
  int agents_started = 0;
  std::optional<std::string> restart_failure;
  int restarts = 0;
  std::shared_ptr<kavren::testing::LogCapture> logs = kavren::testing::LogCapture::install(support::log::Level::Debug);

  AppUpdater updater{Environment{
      .prepare = [this](std::chrono::seconds timeout) -> support::Result<std::unique_ptr<Feed>> {
        EXPECT_EQ(timeout, 30s);
        if (script.prepare_failure) return support::Error(*script.prepare_failure);
        return std::make_unique<ScriptedFeed>(script);
      },
      .events = &page,
      .track = [this](events::Event e) { tracked.push_back(std::move(e)); },
      .clock = &clock,
      .spawn = [](std::function<void()> task) { task(); },  // the check runs inline
      .own_pid = [] { return std::optional<int>(100); },
      .agent_processes = [this] { return processes; },
      .kill = [this](int pid) -> support::Result<void> {
        killed.push_back(pid);
        if (pid == 666) return support::Error("operation not permitted");
        return support::ok();
      },
      .ensure_sync_agent_running = [this]() -> support::Result<void> {
        ++agents_started;
        return support::ok();
      },
      .restart = [this] {
        ++restarts;
        return support::Error(restart_failure.value_or("restart refused in tests"));
      },
  }};

  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : page.events()) {
      EXPECT_EQ(e.name, "update_status");
      out.push_back(e.payload);
    }
    return out;
  }
  int offers() const {
    return static_cast<int>(std::count_if(tracked.begin(), tracked.end(),
                                          [](const auto& e) { return std::holds_alternative<events::UpdateOffer>(e); }));
  }
  void make_ready(std::string version = "0.3.0") {
    script.checks.push_back(std::optional(offer(version)));
    script.downloads.push_back(std::vector<uint8_t>{1, 2, 3});
    updater.check();
  }
};

TEST_F(UpdaterTest, AnOfferIsDownloadedAndHeldReady) {
  make_ready();
  EXPECT_EQ(statuses(), (std::vector<std::string>{R"({"phase":"downloading","version":"0.3.0"})",
                                                  R"({"phase":"ready","version":"0.3.0"})"}));
  EXPECT_EQ(script.download_timeouts, std::vector<std::chrono::seconds>{600s});
  EXPECT_EQ(tracked, (std::vector<events::Event>{events::UpdateOffer{"0.2.9", "0.3.0"}, events::UpdateReady{"0.3.0"}}));
  EXPECT_EQ(updater.status(), (commands::UpdateStatus{commands::UpdatePhase::Ready, "0.3.0"}));
  EXPECT_TRUE(logs->wait_for("INFO meklo_lib::modes::gui::updater update 0.3.0 available; downloading"));
  EXPECT_TRUE(logs->wait_for("update 0.3.0 downloaded (3 bytes)"));

  // A check while ready changes nothing and asks nothing.
  updater.check();
  updater.on_focus();
  EXPECT_EQ(statuses().size(), 2u);
}

TEST_F(UpdaterTest, EveryWayBackToIdleSaysIdle) {
  const auto reachable = [] {
    return support::Error::from(zintral::HttpError(zintral::HttpErrorKind::Request, true, "refused")).context("no answer");
  };
  struct Case {
    const char* name;
    std::function<void(Script&)> arrange;
    std::vector<std::string> statuses;
    std::optional<events::UpdateFail> failure;
    const char* log;
  };
  const std::string idle = R"({"phase":"idle","version":null})";
  const std::string downloading = R"({"phase":"downloading","version":"0.3.0"})";
  const Case cases[] = {
      {"up to date", [](Script& s) { s.checks.push_back(std::nullopt); }, {idle}, std::nullopt,
       "INFO meklo_lib::modes::gui::updater update check: up to date"},
      {"cannot prepare", [](Script& s) { s.prepare_failure = "bad key"; }, {idle},
       events::UpdateFail{events::FailedPhase::Check, std::nullopt, "bad key"}, "WARN meklo_lib::modes::gui::updater updater: bad key"},
      {"transient check failure", [&](Script& s) { s.checks.push_back(std::unexpected(reachable())); }, {idle},
       std::nullopt, "WARN meklo_lib::modes::gui::updater update check: no answer"},
      {"a refused check", [](Script& s) { s.checks.push_back(support::Error("missing field").context("the release manifest")); },
       {idle}, events::UpdateFail{events::FailedPhase::Check, std::nullopt, "the release manifest: missing field"},
       "update check: the release manifest"},
      {"a download that does not verify",
       [](Script& s) {
         s.checks.push_back(std::optional(offer("0.3.0")));
         s.downloads.push_back(support::Error("the bundle's signature"));
       },
       {downloading, idle}, events::UpdateFail{events::FailedPhase::Download, "0.3.0", "the bundle's signature"},
       "WARN meklo_lib::modes::gui::updater update 0.3.0 download: the bundle's signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script fresh;
    script = std::move(fresh);
    tracked.clear();
    FakeEvents fresh_page;
    AppUpdater fresh_updater{Environment{
        .prepare = [this](std::chrono::seconds) -> support::Result<std::unique_ptr<Feed>> {
          if (script.prepare_failure) return support::Error(*script.prepare_failure);
          return std::make_unique<ScriptedFeed>(script);
        },
        .events = &fresh_page,
        .track = [this](events::Event e) { tracked.push_back(std::move(e)); },
        .clock = &clock,
        .spawn = [](std::function<void()> task) { task(); },
    }};
    c.arrange(script);
    fresh_updater.check();
    std::vector<std::string> got;
    for (const auto& e : fresh_page.events()) got.push_back(e.payload);
    EXPECT_EQ(got, c.statuses);
    std::vector<events::UpdateFail> failures;
    for (const auto& e : tracked) {
      if (auto* f = std::get_if<events::UpdateFail>(&e)) failures.push_back(*f);
    }
    EXPECT_EQ(failures.size(), c.failure ? 1u : 0u);
    if (c.failure && !failures.empty()) {
      EXPECT_EQ(failures[0], *c.failure);
    }
    EXPECT_TRUE(logs->wait_for(c.log));
    EXPECT_EQ(fresh_updater.status(), (commands::UpdateStatus{}));
  }
}

// A program the user cannot replace (installed by the system): nothing is
// checked or downloaded, and the reason is logged once.
TEST_F(UpdaterTest, WhereTheProgramCannotBeReplacedNothingIsOffered) {
  script.unwritable = "the program's folder /usr/bin cannot be written: Permission denied";
  for (int i = 0; i < 3; ++i) updater.check();
  EXPECT_EQ(updater.status(), (commands::UpdateStatus{}));
  EXPECT_EQ(offers(), 0);
  size_t logged = 0;
  for (const auto& line : logs->lines()) logged += line.find("updates are off: " + *script.unwritable) != std::string::npos;
  EXPECT_EQ(logged, 1u);
}

TEST_F(UpdaterTest, OneOfferEventPerOfferedVersionInARow) {
  for (const char* v : {"0.3.0", "0.3.0", "0.4.0", "0.3.0"}) {
    script.checks.push_back(std::optional(offer(v)));
    script.downloads.push_back(support::Error("gone"));
    updater.check();
  }
  EXPECT_EQ(offers(), 3);  // V, V again (once), W, V again
}

TEST_F(UpdaterTest, FocusChecksOnlyAnHourAfterTheLastCheck) {
  script.checks.push_back(std::nullopt);
  updater.on_focus();  // the first focus of a process checks
  ASSERT_TRUE(script.checks.empty());
  clock.advance(3599s);
  updater.on_focus();
  EXPECT_EQ(statuses().size(), 1u);
  clock.advance(1s);
  script.checks.push_back(std::nullopt);
  updater.on_focus();
  EXPECT_TRUE(script.checks.empty());
  EXPECT_EQ(statuses().size(), 2u);
}

TEST_F(UpdaterTest, ACheckWhileOneRunsChangesNothing) {
  // The first check's task never runs, so it stays checking.
  std::vector<std::function<void()>> parked;
  AppUpdater slow{Environment{.prepare = {}, .events = &page, .clock = &clock,
                              .spawn = [&](std::function<void()> t) { parked.push_back(std::move(t)); }}};
  slow.check();
  clock.advance(5000s);
  slow.check();
  slow.on_focus();
  EXPECT_EQ(parked.size(), 1u);
  EXPECT_EQ(slow.status(), (commands::UpdateStatus{}));  // checking reads as idle
  EXPECT_TRUE(page.events().empty());
  EXPECT_FALSE(slow.install().has_value());
}

TEST_F(UpdaterTest, TheLoopChecksAtOnceThenEveryFourHours) {
  support::FakeSleeper sleeper(clock);
  sleeper.cancel_after(2);
  for (int i = 0; i < 3; ++i) script.checks.push_back(std::nullopt);
  updater.start(sleeper, {});
  EXPECT_TRUE(script.checks.empty());
  EXPECT_EQ(sleeper.requests().front(), std::chrono::nanoseconds(14'400s));
}

TEST_F(UpdaterTest, InstallStopsOnlyExactAgentArgumentsAndRestarts) {
  make_ready();
  processes = {{100, {"meklo", "--sync-agent"}},   // ourselves
               {200, {"meklo", "--sync-agent"}},
               {200, {"meklo", "--sync-agent"}},   // listed twice, killed once
               {300, {"meklo", "--sync-agent=1"}},
               {400, {"meklo"}},
               {666, {"meklo", "--sync-agent"}}};
  restart_failure = "exec refused";
  auto result = updater.install();
  EXPECT_EQ(killed, (std::vector<int>{200, 666}));
  EXPECT_TRUE(logs->wait_for("WARN meklo_lib::modes::gui::setup failed to stop process with arg --sync-agent"));
  EXPECT_EQ(script.installed, (std::vector<std::vector<uint8_t>>{{1, 2, 3}}));
  EXPECT_TRUE(logs->wait_for("INFO meklo_lib::modes::gui::updater update 0.3.0 installed; restarting"));
  EXPECT_EQ(restarts, 1);
  // A restart that fails is an install that failed.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "install update 0.3.0: exec refused");
  EXPECT_EQ(agents_started, 1);
}

TEST_F(UpdaterTest, AFailedInstallStartsAnAgentAgainAndReturnsToIdle) {
  make_ready();
  script.install = support::Error("disk full");
  auto result = updater.install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "install update 0.3.0: disk full");
  EXPECT_EQ(agents_started, 1);
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(statuses().back(), R"({"phase":"idle","version":null})");
  EXPECT_EQ(tracked.back(), events::Event(events::UpdateFail{events::FailedPhase::Install, "0.3.0", "disk full"}));
  EXPECT_TRUE(std::holds_alternative<events::UpdateInstall>(tracked[tracked.size() - 2]));

  // Nothing held any more.
  auto again = updater.install();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "no update is ready to install");
}

}  // namespace
}  // namespace meklo_lib::modes::gui::updater
