/*
 * Checks that a name the command table lacks, even one a space or a capital away from a real one,
 * makes `dispatch` return false and leaves the reply untouched.
 */
#include "meklo_lib/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include "support/command_fakes.hpp"
#include "support/runtime.hpp"
#include "support_testing/must.hpp"

namespace meklo_lib::commands {
namespace {

TEST(CommandDispatcherEntry, NamesOutsideTheTableAreNotHandledAndNeverAnswered) {
  auto app = std::make_shared<testing::FakeApp>();
  auto runtime = support_testing::must(support::Runtime::create({1, 1}));
  CommandDispatcher dispatcher(Services{app, runtime, "http://web.test"});
  for (const char* name : {"", "grade", "Grade_card", "grade_card ", "unknown"}) {
    SCOPED_TRACE(name);
    testing::ReplyBox box;
    EXPECT_FALSE(dispatcher.dispatch({name, "{}", box.respond(), nullptr}));
    // Lets work that was queued by mistake finish before the count.
    runtime->wait_idle();
    EXPECT_EQ(box.count(), 0u);
  }
}

}  // namespace
}  // namespace meklo_lib::commands
