// A sync pass with nothing to do (10,000 cards already in sync) beside the
// floor of its own requests: the same feed reads, weights and settings sent
// straight through the client. Both go through a counting relay in front of
// the development server, which also gives the pass's number of requests.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>
#include <httplib.h>

#include "devserver_process.hpp"
#include "kavren/account.hpp"
#include "kavren/flash/pull_worker.hpp"
#include "kavren/flash/push_worker.hpp"
#include "kavren/flash/review_pull_worker.hpp"
#include "kavren/flash/review_push_worker.hpp"
#include "kavren/flash/session_pull_worker.hpp"
#include "kavren/flash/session_push_worker.hpp"
#include "kavren/models/card.hpp"
#include "kavren/srs/parameters.hpp"
#include "kavren/sync/pass.hpp"
#include "kavren/sync/spool.hpp"
#include "kavren/user_settings.hpp"
#include "kavren_testing/store_fixture.hpp"
#include "kavren_testing/test_pass.hpp"
#include "support/log.hpp"
#include "zintral/endpoints.hpp"
#include "zintral/host_breaker.hpp"
#include "zintral/send.hpp"
#include "zintral_testing/client_fixture.hpp"
#include "zintral_testing/fake_server.hpp"

namespace {

using kavren::testing::must;
// Rows the setup inserts before any timing starts. Raising it lengthens the setup as well as
// whatever local work in a pass grows with the table.
constexpr int CARDS = 10'000;

// Everything the benchmarks share. Declaration order matters because members are built top to
// bottom: server needs data's path, client needs the relay's port and pool needs dir. Destruction
// runs the other way, so each directory outlives what was opened in it.
struct Running {
  support_testing::TempDir data{"devserver"};
  devserver_testing::DevserverProcess server{data.path()};
  zintral_testing::FakeServer relay;
  zintral_testing::ClientFixture client{relay.port(), 1.0};
  kavren::testing::TempDir dir;
  kavren::OpenedStore pool = kavren::testing::open_store(dir, 1);
  std::shared_ptr<support::Runtime> runtime = must(support::Runtime::create());
  // Grows over the whole process, setup included, so a benchmark takes its own starting value and
  // reports the difference. It is atomic because forward() may run on another thread than the
  // reader.
  std::atomic<int64_t> requests{0};

  Running() {
    support::log::replace_for_tests(nullptr, support::log::Filter::at(support::log::Level::Error));
    // Set before the first zintral call below, so the relay can already answer the login. The
    // handler keeps this, so the object must stay at one address, which the static in running()
    // gives it.
    relay.set_default([this](const zintral_testing::RecordedRequest& r) { return forward(r); });
    auto pair = devserver_testing::make_verifier();
    auto session = must(zintral::exchange_login_code({},
        devserver_testing::authorize(server, "bench-pass@meklo.test", pair), pair.verifier));
    // Stores the token from the login under the same user id the cards get below, so the passes
    // find both an account to sync and its cards.
    must(kavren::account::create_account(pool, {session.user.id.to_string(), "bench-pass@meklo.test", "bench",
                                                session.token}));
    {
      auto conn = must(pool.get());
      // One transaction commits all the inserts together instead of paying for a commit per card.
      // A failed insert leaves the lambda through TRY, and must then meets the error. The
      // surrounding block gives conn up before pass() draws on the same pool.
      must(conn->transaction([&](sqlite::native::Connection& c) -> support::Result<void> {
        for (int i = 0; i < CARDS; ++i) {
          auto card = kavren::models::card::new_card();
          card.entry_id = support::Uuid::v4().to_string();
          card.user_id = session.user.id.to_string();
          card.notes = "a note long enough to look like one a reader writes";
          TRY(kavren::models::card::insert_card(c, card));
        }
        return support::ok();
      }));
    }
    // Pushes every card, then one more pass leaves nothing to do.
    for (int i = 0; i < 2; ++i) pass();
    auto conn = must(pool.get());
    // A card with a null synced_at is still waiting to be pushed. Stopping here keeps the
    // benchmarks from timing uploads under the name of an idle pass.
    if (must(conn->query_one<int64_t>("SELECT count(*) FROM cards WHERE synced_at IS NULL")) != 0) std::abort();
  }

  // Answers for the relay by repeating the request against the development server. The count goes
  // up before sending, so a request that then fails is counted too. Only the authorization and
  // source headers are carried over, and only status and body come back.
  zintral_testing::Answer forward(const zintral_testing::RecordedRequest& r) {
    ++requests;
    auto raw = server.raw();
    httplib::Headers headers;
    for (const auto& [name, value] : r.headers) {
      if (name == "Authorization" || name == "authorization" || name == "x-meklo-source") headers.emplace(name, value);
    }
    // The last branch takes every method other than GET, DELETE and PUT, and sends it as a POST.
    // GET and DELETE go out without the recorded body.
    httplib::Result res = r.method == "GET"      ? raw.Get(r.target, headers)
                          : r.method == "DELETE" ? raw.Delete(r.target, headers)
                          : r.method == "PUT"    ? raw.Put(r.target, headers, r.body, "application/json")
                                                 : raw.Post(r.target, headers, r.body, "application/json");
    // An empty result means no response arrived, so there is no status to read; the caller gets a
    // 502 instead.
    if (!res) return zintral_testing::Answer::json(502, "{}");
    return zintral_testing::Answer::json(static_cast<uint16_t>(res->status), res->body);
  }

  void pass() {
    // A fresh breaker for each pass, so nothing it records in one pass carries into the next.
    zintral::HostBreaker breaker(support::system_clock());
    kavren::sync::sync_flashcards(pool, pool.health(), nullptr, kavren::sync::Reporter{*runtime, nullptr},
                                  support::system_clock(), breaker);
  }
};

Running& running() {
  // Built on the first call, ahead of that benchmark's timed loop, then reused. The library may
  // call a benchmark function several times to settle on an iteration count, and the setup must
  // not repeat.
  static Running r;
  return r;
}

void NoChangePass(benchmark::State& state) {
  auto& r = running();
  int64_t before = r.requests;
  int64_t passes = 0;
  for (auto _ : state) {
    r.pass();
    ++passes;
  }
  // If requests goes from 40 to 90 over 10 passes, this reports 5. Converting to double first
  // keeps fractions, which would show passes that differ in their requests.
  state.counters["requests_per_pass"] = static_cast<double>(r.requests - before) / static_cast<double>(passes);
}
BENCHMARK(NoChangePass)->Unit(benchmark::kMillisecond);

// The pass's own requests and nothing else: the three feeds from their
// cursors, the weights and the settings.
void FloorOfItsRequests(benchmark::State& state) {
  auto& r = running();
  // Read once outside the loop, so the rounds carry no local database work and all ask from the
  // same cursors.
  const auto account = *must(kavren::account::get_account(r.pool));
  int64_t before = r.requests;
  int64_t rounds = 0;
  for (auto _ : state) {
    const std::pair<const char*, std::optional<support::Instant>> feeds[] = {
        {"cards/modifications", account.synced_at},
        {"reviews/modifications", account.reviews_synced_at},
        {"reviews/sessions/modifications", account.review_sessions_synced_at}};
    for (const auto& [path, since] : feeds) {
      auto response = must(zintral::get_card_modifications({account.token},
                                                           must(zintral::feed_url(path, since, std::nullopt))));
      // Reading the body is part of the measured cost, and DoNotOptimize keeps the compiler from
      // dropping the unused result.
      benchmark::DoNotOptimize(must(zintral::read_success_body(response)));
    }
    benchmark::DoNotOptimize(must(zintral::get_fsrs_parameters({account.token})));
    benchmark::DoNotOptimize(must(zintral::get_settings({account.token})));
    ++rounds;
  }
  // Three feed reads and two single calls make five calls a round, so at one request each this
  // shows 5.
  state.counters["requests_per_round"] = static_cast<double>(r.requests - before) / static_cast<double>(rounds);
}
BENCHMARK(FloorOfItsRequests)->Unit(benchmark::kMillisecond);

// The pass's time split into its steps, each run alone with the pass's own
// arguments; their sum is the pass, and each beside its share of the floor
// shows where the local work goes.
template <class Step>
void run_step(benchmark::State& state, Step step) {
  auto& r = running();
  // A snapshot taken before timing: a step that writes to the account does not change the
  // arguments of later iterations.
  const auto account = *must(kavren::account::get_account(r.pool));
  int64_t before = r.requests;
  int64_t rounds = 0;
  for (auto _ : state) {
    step(r, account);
    ++rounds;
  }
  state.counters["requests"] = static_cast<double>(r.requests - before) / static_cast<double>(rounds);
}

using Account = kavren::models::account::Account;
namespace flash = kavren::flash;

void StepAccountRead(benchmark::State& state) {
  // Ignores the account run_step hands over and reads it again, since that read is what is being
  // timed.
  run_step(state, [](Running& r, const Account&) { benchmark::DoNotOptimize(must(kavren::account::get_account(r.pool))); });
}
void StepCardPush(benchmark::State& state) {
  // TestPass is built inside the step, so its construction counts in the time of each step that
  // uses one.
  run_step(state, [](Running& r, const Account& a) { must(flash::push_worker::run(kavren::testing::TestPass(r.pool, a, support::system_clock()))); });
}
void StepCardPull(benchmark::State& state) {
  run_step(state, [](Running& r, const Account& a) {
    // Starts from the same cursor as the first feed in FloorOfItsRequests, which makes the two
    // comparable.
    benchmark::DoNotOptimize(must(flash::pull_worker::run(kavren::testing::TestPass(r.pool, a, support::system_clock()), a.synced_at)));
  });
}
void StepReviewPush(benchmark::State& state) {
  // The setup inserts cards but no reviews, so this times a push with none of its own to send.
  run_step(state, [](Running& r, const Account& a) { must(flash::review_push_worker::run(kavren::testing::TestPass(r.pool, a, support::system_clock()))); });
}
void StepReviewPull(benchmark::State& state) {
  run_step(state, [](Running& r, const Account& a) {
    benchmark::DoNotOptimize(must(flash::review_pull_worker::run(kavren::testing::TestPass(r.pool, a, support::system_clock()), a.reviews_synced_at)));
  });
}
void StepSessionPush(benchmark::State& state) {
  run_step(state, [](Running& r, const Account& a) { must(flash::session_push_worker::run(kavren::testing::TestPass(r.pool, a, support::system_clock()))); });
}
void StepSessionPull(benchmark::State& state) {
  run_step(state, [](Running& r, const Account& a) {
    benchmark::DoNotOptimize(must(flash::session_pull_worker::run(kavren::testing::TestPass(r.pool, a, support::system_clock()), a.review_sessions_synced_at)));
  });
}
void StepWeights(benchmark::State& state) {
  run_step(state, [](Running& r, const Account& a) { must(kavren::srs::parameters::pull(kavren::testing::TestPass(r.pool, a, support::system_clock()))); });
}
void StepSettings(benchmark::State& state) {
  // Takes the pool alone rather than a TestPass, unlike the weights step above.
  run_step(state, [](Running& r, const Account&) { must(kavren::user_settings::sync(r.pool)); });
}
void StepSpoolFlush(benchmark::State& state) {
  run_step(state, [](Running& r, const Account&) {
    // Made per iteration, as pass() does, so its construction is in the time here too.
    zintral::HostBreaker breaker(support::system_clock());
    kavren::sync::flush_spool(r.pool, r.pool.health(), breaker, support::system_clock());
  });
}
// The three cursor writes a pass makes when its pulls answer a cursor.
void StepCursorWrites(benchmark::State& state) {
  run_step(state, [](Running& r, const Account& a) {
    // A missing card cursor falls back to the epoch, and the other two fall back to this value.
    // With synced_at at 100 and no review cursor, 100 is written for reviews; with all three
    // missing, each becomes 0. Cursors already present are written back unchanged.
    const auto at = a.synced_at.value_or(support::Instant::from_unix(0));
    must(kavren::account::update_account_synced_at(r.pool, a, at));
    must(kavren::account::update_account_reviews_synced_at(r.pool, a, a.reviews_synced_at.value_or(at)));
    must(kavren::account::update_account_review_sessions_synced_at(r.pool, a, a.review_sessions_synced_at.value_or(at)));
  });
}
// Benchmarks run in the order they are registered by default, so the steps below read the account
// after these writes and find all three cursors filled in.
BENCHMARK(StepCursorWrites)->Unit(benchmark::kMillisecond);
BENCHMARK(StepAccountRead)->Unit(benchmark::kMillisecond);
BENCHMARK(StepCardPush)->Unit(benchmark::kMillisecond);
BENCHMARK(StepCardPull)->Unit(benchmark::kMillisecond);
BENCHMARK(StepReviewPush)->Unit(benchmark::kMillisecond);
BENCHMARK(StepReviewPull)->Unit(benchmark::kMillisecond);
BENCHMARK(StepSessionPush)->Unit(benchmark::kMillisecond);
BENCHMARK(StepSessionPull)->Unit(benchmark::kMillisecond);
BENCHMARK(StepWeights)->Unit(benchmark::kMillisecond);
BENCHMARK(StepSettings)->Unit(benchmark::kMillisecond);
BENCHMARK(StepSpoolFlush)->Unit(benchmark::kMillisecond);

}  // namespace
