#include <glib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "meklo_lib/shell/application.hpp"

namespace meklo_lib::shell {
namespace {

// The store opens on a thread of its own while the main loop goes on: what
// the loop has to do meanwhile (the window's drawing, its web process's
// start) is done before the work ends, on the calling thread.
TEST(MainLoop, RunsWhileTheWorkRunsAndReturnsWhenItEnds) {
  std::promise<std::thread::id> dispatched;
  auto seen = dispatched.get_future();
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        static_cast<std::promise<std::thread::id>*>(p)->set_value(std::this_thread::get_id());
        return G_SOURCE_REMOVE;
      },
      &dispatched, nullptr);
  std::atomic<bool> loop_ran_first = false, worked = false;
  std::thread::id worker;
  while_main_loop_runs([&] {
    worker = std::this_thread::get_id();
    // Ends with the loop's answer, or after a generous bound when the loop
    // never ran (the test then fails instead of hanging).
    loop_ran_first = seen.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    worked = true;
  });
  EXPECT_TRUE(worked);
  EXPECT_TRUE(loop_ran_first);
  EXPECT_NE(worker, std::this_thread::get_id());
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(seen.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace meklo_lib::shell
