// The sync modes' pass over both halves: one bound on each host across the
// cards and the dictionary.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavren/account.hpp"
#include "kavren_testing/store_fixture.hpp"
#include "meklo_lib/modes/sync.hpp"
#include "support/clock.hpp"
#include "support/runtime.hpp"
#include "zintral_testing/client_fixture.hpp"
#include "zintral_testing/fake_server.hpp"

namespace meklo_lib::modes::sync {
namespace {

using kavren::testing::must;

// One pass of the sync modes for a signed-in account against a host that
// answers as `answer` does: the requests it was asked, in order.
std::vector<std::string> asked_of_a_pass(
    const std::function<zintral_testing::Answer(const zintral_testing::RecordedRequest&)>& answer) {
  std::shared_ptr<support::Runtime> runtime = must(support::Runtime::create({}));
  const kavren::sync::Reporter reporter{*runtime, {}};
  kavren::testing::TempDir dir;
  kavren::OpenedStore store = kavren::testing::open_store(dir, 1);
  must(kavren::account::create_account(
      store, {"11111111-1111-4111-8111-111111111111", "a@example.com", "aiko", "token-1"}));
  zintral_testing::FakeServer server;
  zintral_testing::ClientFixture client{server.port(), 100.0, zintral_testing::ClockPace::WhileStalled};
  server.set_default(answer);
  (void)run_sync_pass(store, {}, reporter, client.clock());
  runtime->wait_idle();
  std::vector<std::string> asked;
  for (const auto& r : server.requests()) asked.push_back(r.method + " " + r.path);
  return asked;
}

zintral_testing::Answer silent_answer() {
  zintral_testing::Answer silent;
  silent.silence = zintral_testing::Silence::BeforeHead;
  return silent;
}

TEST(SyncPassBound, AHostSilentInTheCardsHalfIsNotAskedForTheDictionary) {
  const auto asked = asked_of_a_pass([](const zintral_testing::RecordedRequest&) { return silent_answer(); });
  // The feed's silence (on both routes) holds the host for the rest of the
  // pass: the settings, the dictionary and the event upload are not sent.
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /cards/modifications", "GET /cards/modifications"}));
}

// Whichever of the pass's requests meets the host silent, the pass sends it
// nothing more: the later kinds, the dictionary's artifact and the event
// upload all go through the pass's one breaker. Everything else the host
// answers at once with a failure.
TEST(SyncPassBound, NothingFollowsTheRequestThatMetTheSilence) {
  for (const std::string quiet : {"/cards/modifications", "/settings", "/dictionary/artifact"}) {
    SCOPED_TRACE(quiet);
    const auto asked = asked_of_a_pass([&quiet](const zintral_testing::RecordedRequest& r) {
      return r.path == quiet ? silent_answer() : zintral_testing::Answer::json(500, "{}");
    });
    auto first = std::find_if(asked.begin(), asked.end(), [&](const std::string& a) { return a.ends_with(" " + quiet); });
    ASSERT_NE(first, asked.end()) << testing::PrintToString(asked);
    for (auto later = first; later != asked.end(); ++later) {
      EXPECT_TRUE(later->ends_with(" " + quiet)) << "sent after the silence: " << *later << " in "
                                                 << testing::PrintToString(asked);
    }
  }
}

}  // namespace
}  // namespace meklo_lib::modes::sync
