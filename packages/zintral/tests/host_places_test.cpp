// The bound on transfers to one host: a request waits for a place, and one
// that never gets it was never sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/clock.hpp"
#include "zintral/host_breaker.hpp"
#include "zintral/send.hpp"
#include "zintral/test_hooks.hpp"
#include "zintral_testing/fake_server.hpp"

namespace {

using namespace zintral_testing;
using std::chrono::hours;
using std::chrono::seconds;

constexpr auto LONG = hours(1000);

// Every request is held silent but "/answer", whose body breaks off at once:
// its caller holds the place until it reads the body and fails.
class HeldHost {
 public:
  HeldHost() {
    server_.set_default([this](const RecordedRequest& r) {
      {
        std::lock_guard lock(mutex_);
        arrived_.push_back(r.path);
      }
      changed_.notify_all();
      if (r.path == "/answer") {
        Answer cut = Answer::text(200, "a body that breaks off");
        cut.cut_after = 0;
        return cut;
      }
      Answer silent;
      silent.silence = Silence::BeforeHead;
      return silent;
    });
  }
  [[nodiscard]] std::string origin() const { return server_.origin(); }
  bool wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, seconds(20), [&] { return arrived_.size() >= count; });
  }
  std::vector<std::string> arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> arrived_;
  FakeServer server_;
};

support::Result<zintral::Response> get(const std::string& url, std::chrono::nanoseconds window,
                                       const zintral::Caller& caller) {
  return zintral::send_within(caller, window, [&](const zintral::Client&) { return zintral::Request{"GET", url, {}, {}}; });
}

TEST(HostPlaces, BackgroundRequestsWaitForAPlaceAndOneThatNeverGetsItIsNotSent) {
  support::ManualClock clock(support::Instant{});
  std::optional<HeldHost> host(std::in_place);
  zintral::test_hooks::Hooks hooks;
  hooks.api_base = host->origin();
  hooks.poll_slice = std::chrono::milliseconds(1);
  zintral::test_hooks::install(hooks);
  zintral::PREFER_IPV4.store(false);
  const zintral::Caller on_clock{.clock = &clock};

  std::vector<std::jthread> held;
  std::mutex answer_mutex;
  std::condition_variable answer_end;
  bool end_answer = false;
  held.emplace_back([&] {
    auto answer = get(host->origin() + "/answer", LONG, on_clock);
    ASSERT_TRUE(answer);
    std::unique_lock lock(answer_mutex);
    answer_end.wait(lock, [&] { return end_answer; });
    EXPECT_FALSE(answer->read_all(seconds(1), 1024));
  });
  ASSERT_TRUE(host->wait_for(1));
  for (int i = 0; i < 3; ++i) held.emplace_back([&] { (void)get(host->origin() + "/held", LONG, on_clock); });
  ASSERT_TRUE(host->wait_for(4));

  // The fifth waits for a place; past its window it fails without being sent.
  std::atomic<bool> busy_done = false;
  std::optional<support::Error> busy;
  std::jthread waiting([&] {
    zintral::HostBreaker breaker(clock);
    auto answer = get(host->origin() + "/busy", seconds(1), {.breaker = &breaker, .clock = &clock});
    if (!answer) busy = std::move(answer.error());
    EXPECT_FALSE(breaker.held(zintral::url_host(host->origin() + "/busy")));
    busy_done = true;
  });
  // Until it has given up: it may not yet be waiting at the first step.
  while (!busy_done) {
    clock.advance(seconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  waiting.join();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->full(), "not sent: host busy");
  EXPECT_FALSE(zintral::never_reached(*busy));
  EXPECT_FALSE(zintral::unheard(*busy));
  EXPECT_FALSE(zintral::PREFER_IPV4.load());
  EXPECT_EQ(host->arrived().size(), 4u);

  // Once one of the four ends with an error, the next takes its place.
  held.emplace_back([&] { (void)get(host->origin() + "/next", LONG, on_clock); });
  {
    std::lock_guard lock(answer_mutex);
    end_answer = true;
  }
  answer_end.notify_all();
  ASSERT_TRUE(host->wait_for(5));
  EXPECT_EQ(host->arrived().back(), "/next");

  host.reset();  // every held request ends
  held.clear();
  zintral::test_hooks::clear();
}

}  // namespace
