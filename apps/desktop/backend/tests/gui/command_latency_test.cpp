// A command finds a free worker while the background work of the window is
// under way: on two workers, the update loop with a download that trickles,
// a provisioning retry waiting for its time, and a hundred commands.
#include <httplib.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <thread>

#include "kavren_testing/store_fixture.hpp"
#include "meklo_lib/modes/gui/dictionary_sync.hpp"
#include "meklo_lib/modes/gui/updater.hpp"
#include "meklo_lib/shell/application.hpp"
#include "support/command_fakes.hpp"
#include "support_testing/must.hpp"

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

TEST(CommandLatency, CommandsStartAtOnceBesideTheUpdateLoopARetryAndADownload) {
  auto runtime = support_testing::must(support::Runtime::create({.worker_threads = 2}));
  TricklingFeed feed;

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
  EXPECT_EQ(update->status().phase, commands::UpdatePhase::Downloading);
  feed.release();
  runtime->shutdown();
  ASSERT_TRUE(ran) << "the commands never started";
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_LT(waits[i], COMMAND_START) << "command " << i;
  }
}

}  // namespace
}  // namespace meklo_lib::modes::gui
