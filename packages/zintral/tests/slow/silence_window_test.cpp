// The real 30-second window, once, on the machine's own clock.
#include <gtest/gtest.h>

#include <chrono>

#include "zintral/send.hpp"
#include "zintral/test_hooks.hpp"
#include "zintral_testing/fake_server.hpp"

namespace {

using namespace zintral_testing;

// Uses a PUT because it is sent only once after silence, so the call lasts one window and not two.
TEST(SilenceWindow, APutThatStaysSilentFailsAfterThirtyRealSeconds) {
  FakeServer server;
  Answer silent;
  silent.silence = Silence::BeforeHead;
  server.script("PUT", "/settings", silent);
  zintral::test_hooks::Hooks hooks;
  hooks.api_base = server.origin();
  zintral::test_hooks::install(hooks);

  const auto start = std::chrono::steady_clock::now();
  auto answer = zintral::send_request({}, [&](const zintral::Client&) {
    return zintral::Request{"PUT", server.origin() + "/settings", {}, std::string("{}")};
  });
  const auto took = std::chrono::steady_clock::now() - start;
  // Cleared before the first assertion, as a failed `ASSERT` leaves the test at once and would
  // keep the hooks installed.
  zintral::test_hooks::clear();

  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().full(), "the host sent nothing for 30s");
  // The lower limit proves that the full window was waited out; the upper one leaves 5 s for a
  // slow machine.
  EXPECT_GE(took, std::chrono::seconds(30));
  EXPECT_LT(took, std::chrono::seconds(35));
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
