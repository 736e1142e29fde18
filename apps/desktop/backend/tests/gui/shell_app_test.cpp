// The page's event channel at the application's end: once detached, no
// event from another thread reaches the application, which then goes.
#include "meklo_lib/modes/gui/shell_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace meklo_lib::modes::gui {
namespace {

// Stands in for the application: counts what reaches it, and is gone after
// the detach (the sanitizers see any use after that).
class CountingSink final : public shell::EventSink {
 public:
  support::Result<void> emit(std::string_view, const shell::EventPayload&) override {
    received.fetch_add(1);
    return support::ok();
  }
  std::atomic<int> received = 0;
};

TEST(PageEvents, NothingReachesTheApplicationOnceDetached) {
  PageEvents events;
  auto sink = std::make_unique<CountingSink>();
  events.attach(*sink);
  std::atomic<bool> stop = false;
  std::atomic<int> sent = 0;
  std::jthread emitter([&] {
    while (!stop.load()) {
      events.emit("update_status", std::string(R"({"phase":"idle"})"));
      sent.fetch_add(1);
    }
  });
  while (sink->received.load() < 100) std::this_thread::yield();
  events.detach();
  const int at_detach = sink->received.load();
  sink.reset();
  const int sent_at_detach = sent.load();
  while (sent.load() < sent_at_detach + 100) std::this_thread::yield();
  stop = true;
  emitter.join();
  EXPECT_GE(at_detach, 100);
}

}  // namespace
}  // namespace meklo_lib::modes::gui
