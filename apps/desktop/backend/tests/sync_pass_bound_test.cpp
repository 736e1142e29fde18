// The sync modes' pass over both halves: one bound on each host across the
// cards and the dictionary.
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

TEST(SyncPassBound, AHostSilentInTheCardsHalfIsNotAskedForTheDictionary) {
  std::shared_ptr<support::Runtime> runtime = must(support::Runtime::create({}));
  const kavren::sync::Reporter reporter{*runtime, {}};
  kavren::testing::TempDir dir;
  kavren::OpenedStore store = kavren::testing::open_store(dir, 1);
  must(kavren::account::create_account(
      store, {"11111111-1111-4111-8111-111111111111", "a@example.com", "aiko", "token-1"}));
  zintral_testing::FakeServer server;
  zintral_testing::ClientFixture client{server.port(), 100.0, zintral_testing::ClockPace::WhileStalled};
  zintral_testing::Answer silent;
  silent.silence = zintral_testing::Silence::BeforeHead;
  server.set_default([silent](const zintral_testing::RecordedRequest&) { return silent; });

  (void)run_sync_pass(store, {}, reporter, client.clock());
  runtime->wait_idle();

  std::vector<std::string> asked;
  for (const auto& r : server.requests()) asked.push_back(r.method + " " + r.path);
  // The feed's silence (on both routes) holds the host for the rest of the
  // pass: the settings, the dictionary and the event upload are not sent.
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /cards/modifications", "GET /cards/modifications"}));
}

}  // namespace
}  // namespace meklo_lib::modes::sync
