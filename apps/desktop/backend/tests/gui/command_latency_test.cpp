// A command finds a free worker while the background work of the window is
// under way: on two workers, the update loop with a download that trickles,
// a provisioning retry waiting for its time, the install registration, a
// focus catch-up and ten commands waiting on a server that never answers,
// and a hundred tasks and the page's local commands beside them.
#include <httplib.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <thread>

#include "kavren/account.hpp"
#include "kavren_testing/store_fixture.hpp"
#include "meklo_lib/commands/dispatcher.hpp"
#include "meklo_lib/modes/gui/dictionary_sync.hpp"
#include "meklo_lib/modes/gui/updater.hpp"
#include "meklo_lib/shell/application.hpp"
#include "support/command_fakes.hpp"
#include "support/server_waits.hpp"
#include "support_testing/must.hpp"
#include "zintral/test_hooks.hpp"
#include "zintral_testing/silent_host.hpp"

namespace meklo_lib::modes::gui {
namespace {

using namespace std::chrono_literals;

// Far above a free worker's start under sanitizers on a loaded machine, far
// below the wait of any of the background jobs (the download is held until
// released, the retry a minute away).
constexpr auto COMMAND_START = 1s;
constexpr auto PROMPT = 30s;

// A release feed whose bundle arrives a few bytes at a time until released.
class TricklingFeed {
 public:
  TricklingFeed() {
    server_.Get("/feed", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(fmt::format(R"({{"version":"9.9.9","url":"http://127.0.0.1:{}/bundle","signature":"AA=="}})", port_),
                      "application/json");
    });
    server_.Get("/bundle", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        std::unique_lock lock(mutex_);
        if (!std::exchange(started_, true)) released_changed_.notify_all();
        if (released_) return false;
        sink.write("\x7f", 1);
        released_changed_.wait_for(lock, 100ms, [this] { return released_; });
        return !released_;
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~TricklingFeed() {
    release();
    server_.stop();
  }

  [[nodiscard]] std::string endpoint() const { return fmt::format("http://127.0.0.1:{}/feed", port_); }
  // Bounded: a check that never downloads fails the test, not hangs it.
  bool wait_for_download() {
    std::unique_lock lock(mutex_);
    return released_changed_.wait_for(lock, PROMPT, [this] { return started_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_changed_.notify_all();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable released_changed_;
  bool released_ = false;
  std::jthread thread_;
};

// The API at a host that never answers: each request waits out its silence
// window, longer than the test.
struct SilentApi {
  SilentApi() {
    zintral::test_hooks::install({.api_base = host.origin()});
  }
  ~SilentApi() { zintral::test_hooks::clear(); }
  zintral_testing::SilentHost host;
};

class LocalApp final : public commands::AppHandle {
 public:
  explicit LocalApp(kavren::OpenedStore store) : store_(std::move(store)) { pending_->replace({"state", "verifier"}); }
  std::optional<kavren::OpenedStore> store() const override { return store_; }
  std::shared_ptr<commands::PendingLoginState> pending_login() const override { return pending_; }
  std::shared_ptr<commands::Updater> updater() const override { return nullptr; }
  std::shared_ptr<commands::DictionarySync> dictionary_sync() const override { return nullptr; }
  commands::BrowserOpener& opener() const override { return opener_; }
  commands::EventChannel& events() const override { return events_; }
  support::Result<void> focus_window(std::string_view) const override { return support::ok(); }

 private:
  kavren::OpenedStore store_;
  std::shared_ptr<commands::PendingLoginState> pending_ = std::make_shared<commands::PendingLoginState>();
  mutable commands::testing::FakeOpener opener_;
  mutable commands::testing::FakeEvents events_;
};

// The answers of many commands and how long each took from its dispatch.
class Answers {
 public:
  commands::Respond respond() {
    const auto sent = std::chrono::steady_clock::now();
    return [this, sent](commands::Answer answer) {
      std::lock_guard lock(mutex_);
      waits_.push_back(std::chrono::steady_clock::now() - sent);
      answers_.push_back(std::move(answer));
      changed_.notify_all();
    };
  }
  bool wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, PROMPT, [&] { return answers_.size() >= count; });
  }
  std::vector<std::chrono::steady_clock::duration> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  std::vector<commands::Answer> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::steady_clock::duration> waits_;
  std::vector<commands::Answer> answers_;
};

TEST(CommandLatency, CommandsStartAtOnceBesideTheWindowsBackgroundWorkAndServerWaits) {
  // Before the runtime: a test that fails early still gets its answers here.
  Answers waiting;
  Answers local;
  auto runtime = support_testing::must(support::Runtime::create({.worker_threads = 2}));
  TricklingFeed feed;
  auto silent = std::make_unique<SilentApi>();

  shell::StateRegistry state;
  updater::UpdateLoop loop;
  loop.runtime = runtime;
  loop.feed.endpoint = feed.endpoint();
  loop.feed.current_version = "0.1.0";
  kavren::testing::TempDir dir;
  loop.executable = dir.path() / "meklo";  // the download is staged beside it
  auto update = updater::start_update_loop(state, std::move(loop));
  ASSERT_TRUE(feed.wait_for_download());

  commands::testing::FakeEvents page;
  dictionary_sync::Controller provisioning(false, kavren::testing::open_store(dir, 1), runtime, page,
                                           kavren::sync::Reporter{*runtime, {}});
  dictionary_sync::settle(provisioning, false);  // the first retry, a minute away

  // A signed-in window: registration, the focus catch-up and the commands
  // below all ask the silent host.
  auto store = kavren::testing::open_store(dir, 4);
  (void)support_testing::must(kavren::account::create_account(
      store, {"11111111-1111-4111-8111-111111111111", "a@example.com", "aiko", "token-1"}));
  commands::Services services{std::make_shared<LocalApp>(store), runtime, "http://web.test"};
  const commands::CommandDispatcher dispatcher(services);
  meklo_test::start_server_waits(dispatcher, store, [&] { return waiting.respond(); });
  EXPECT_TRUE(silent->host.wait_for_requests(meklo_test::SERVER_WAITS, PROMPT))
      << silent->host.requests() << " of " << meklo_test::SERVER_WAITS << " requests reached the host";

  const std::vector<std::string> local_commands{"list_dictionaries", "count_cards", "get_settings", "get_account",
                                                "get_review_stats",  "list_cards_for_review"};
  for (const auto& name : local_commands) {
    ASSERT_TRUE(dispatcher.dispatch({name, "{}", local.respond(), nullptr})) << name;
  }

  std::vector<std::chrono::steady_clock::duration> waits(100);
  std::mutex mutex;
  std::condition_variable changed;
  size_t started = 0;
  for (auto& wait : waits) {
    const auto submitted = std::chrono::steady_clock::now();
    ASSERT_TRUE(runtime->spawn([&, submitted] {
      wait = std::chrono::steady_clock::now() - submitted;
      std::lock_guard lock(mutex);
      ++started;
      changed.notify_all();
    }));
  }
  bool ran = false;
  {
    // Bounded: without a free worker no command ever starts.
    std::unique_lock lock(mutex);
    ran = changed.wait_for(lock, PROMPT, [&] { return started == waits.size(); });
  }
  const bool answered = local.wait_for(local_commands.size());
  EXPECT_EQ(update->status().phase, commands::UpdatePhase::Downloading);
  EXPECT_TRUE(waiting.answers().empty()) << "a server command answered while its host was silent";
  feed.release();
  silent.reset();  // the waits end with the host
  const bool released = waiting.wait_for(meklo_test::SERVER_COMMANDS);
  runtime->shutdown();
  ASSERT_TRUE(ran) << "the tasks never started";
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_LT(waits[i], COMMAND_START) << "task " << i;
  }
  ASSERT_TRUE(answered) << "the local commands never answered";
  const auto local_waits = local.waits();
  for (size_t i = 0; i < local_waits.size(); ++i) {
    EXPECT_LT(local_waits[i], COMMAND_START) << "local command " << i;
  }
  for (const auto& answer : local.answers()) EXPECT_TRUE(answer.ok) << answer.json;
  EXPECT_TRUE(released) << "the server commands never answered once their host went";
}

}  // namespace
}  // namespace meklo_lib::modes::gui
