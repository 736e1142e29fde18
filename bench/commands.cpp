// The dispatcher's own cost: three commands through the dispatcher (JSON in,
// a task on the runtime, JSON out) beside the same operations called directly,
// on a store of 2,000 cards over 1,000 dictionary entries; and the same three
// dispatched on two workers while the window's background work waits on an
// API host that never answers (the install registration, a focus catch-up
// and ten commands that reach the server).
//
//   count_cards, list_cards_for_review, paginate_entries  — each /direct and /dispatched
//   list_cards_for_review, paginate_entries /direct+json — the direct call with its answer written
//   count_cards, list_cards_for_review, paginate_entries /dispatched+waits — beside the waits
//
//   count_cards, list_cards_for_review, paginate_entries /dispatched+change — beside the
//     waits, after a status change of 3,000 cards whose pushes wait on the silent host
//
// After the table, each command's latency per call beside the waits (p50,
// p99) beside its floor, the direct call with its answer written; and the
// process's threads and descriptors before and after the 3,000-card change.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kavren/account.hpp"
#include "kavren/db.hpp"
#include "kavren/dict/load.hpp"
#include "kavren/dict/search.hpp"
#include "kavren/dict/store.hpp"
#include "kavren/flash/listing.hpp"
#include "kavren/models/card.hpp"
#include "kavren/srs/queue.hpp"
#include "meklo_lib/commands/dispatcher.hpp"
#include "percentile.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"
#include "support/uuid.hpp"
#include "support_testing/must.hpp"
#include "support/server_waits.hpp"
#include "support_testing/temp_dir.hpp"
#include "verdict.hpp"
#include "zintral/test_hooks.hpp"
#include "zintral_testing/silent_host.hpp"

namespace {

using namespace meklo_lib::commands;
using support_testing::must;
namespace wire = zintral::api::types;

constexpr int ENTRIES = 1'000;
constexpr int CARDS = 2'000;
constexpr int CHANGED_CARDS = 3'000;
constexpr auto PROMPT = std::chrono::seconds(30);
constexpr const char* USER_ID = "11111111-1111-4111-8111-111111111111";

class NoOpener final : public BrowserOpener {
 public:
  support::Result<void> open(const std::string&) override { return support::ok(); }
};
class NoEvents final : public EventChannel {
 public:
  void emit(std::string_view, std::string) override {}
};

class BenchApp final : public AppHandle {
 public:
  explicit BenchApp(kavren::OpenedStore pool) : pool_(std::move(pool)) { pending_->replace({"state", "verifier"}); }
  std::optional<kavren::OpenedStore> store() const override { return pool_; }
  std::shared_ptr<PendingLoginState> pending_login() const override { return pending_; }
  std::shared_ptr<Updater> updater() const override { return nullptr; }
  std::shared_ptr<DictionarySync> dictionary_sync() const override { return nullptr; }
  BrowserOpener& opener() const override { return opener_; }
  EventChannel& events() const override { return events_; }
  support::Result<void> focus_window(std::string_view) const override { return support::ok(); }

 private:
  kavren::OpenedStore pool_;
  std::shared_ptr<PendingLoginState> pending_ = std::make_shared<PendingLoginState>();
  mutable NoOpener opener_;
  mutable NoEvents events_;
};

struct World {
  // The waits' API is a host that never answers: each wait lasts its
  // silence window.
  std::unique_ptr<zintral_testing::SilentHost> silent;
  support_testing::TempDir dir{"meklo"};
  kavren::OpenedStore pool = must(kavren::db::init_device(dir.path(), 4));
  std::shared_ptr<support::Runtime> runtime;
  std::unique_ptr<CommandDispatcher> dispatcher;

  // Beside the waits: two workers (a 2-CPU machine), signed in, the cards the
  // account's.
  explicit World(bool beside_waits, int cards = CARDS)
      : runtime(must(support::Runtime::create({.worker_threads = beside_waits ? 2u : 0u}))) {
    std::optional<std::string> owner;
    if (beside_waits) {
      (void)must(kavren::account::create_account(pool, {USER_ID, "a@example.com", "aiko", "token-1"}));
      owner = USER_ID;
    }
    populate(owner, cards);
    dispatcher = std::make_unique<CommandDispatcher>(
        Services{std::make_shared<BenchApp>(pool), runtime, "http://127.0.0.1:4000"});
    if (!beside_waits) return;
    silent = std::make_unique<zintral_testing::SilentHost>();
    zintral::test_hooks::install({.api_base = silent->origin()});
    meklo_test::start_server_waits(*dispatcher, pool, [] { return [](Answer) {}; });
    if (!silent->wait_for_requests(meklo_test::SERVER_WAITS, PROMPT)) {
      throw std::runtime_error(fmt::format("{} of {} waits reached the silent host", silent->requests(),
                                           meklo_test::SERVER_WAITS));
    }
  }
  // The waits end with their host, before the runtime goes.
  ~World() {
    const bool waited = silent != nullptr;
    silent.reset();
    runtime->shutdown();
    if (waited) zintral::test_hooks::clear();
  }

  void populate(const std::optional<std::string>& owner, int cards) {
    auto conn = must(pool.get());
    must(conn->execute_batch("BEGIN"));
    for (int n = 1; n <= ENTRIES; ++n) {
      wire::ModifiedDictionaryEntry e;
      e.id = must(support::Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012}", n)));
      e.lang = wire::ModifiedDictionaryEntryLang::Jpn;
      e.headword = fmt::format("ねこ{}", n);
      e.updated_at = support::Instant::from_unix(1'700'000'000);
      e.frequency_rank = n;
      must(kavren::dict::create_entry_from_cendra_entry(*conn, std::move(e)));
    }
    for (int i = 0; i < cards; ++i) {
      auto c = kavren::models::card::new_card();
      c.user_id = owner;
      c.entry_id = fmt::format("00000000-0000-4000-8000-{:012}", i % ENTRIES + 1);
      // A tenth of them due.
      if (i % 10) c.next_review_at = support::Instant::from_unix(4'000'000'000);
      must(kavren::models::card::insert_card(*conn, c));
    }
    must(conn->execute_batch("COMMIT"));
  }

  std::string dispatch(const char* name, const std::string& args) {
    std::promise<Answer> answered;
    auto future = answered.get_future();
    dispatcher->dispatch({name, args, [&answered](Answer a) { answered.set_value(std::move(a)); }, nullptr});
    Answer a = future.get();
    if (!a.ok) throw std::runtime_error(a.json);
    return std::move(a.json);
  }
};

// Threads and descriptors of this process, less the silent host's: a thread
// and a descriptor for each connection it holds, which the program's host
// would hold in another process.
struct Footprint {
  int threads = 0;
  int descriptors = 0;
};
int entries_of(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}
Footprint footprint(const zintral_testing::SilentHost& host) {
  const int held = host.requests();
  return {entries_of("/proc/self/task") - held, entries_of("/proc/self/fd") - 1 - held};
}

// The world beside the waits, and then a status change of 3,000 cards whose
// pushes wait on the silent host too.
struct ChangedWorld {
  World world{true, CHANGED_CARDS};
  Footprint before;
  Footprint after;
  ChangedWorld() {
    before = footprint(*world.silent);
    std::vector<std::string> ids;
    {
      auto conn = must(world.pool.get());
      ids = must(conn->query_all<std::string>("SELECT id FROM cards"));
    }
    nlohmann::json list = ids;
    world.dispatch("set_cards_status", fmt::format(R"({{"cardIds":{},"status":"known"}})", list.dump()));
    // The pushes have begun once the host has one more request than the waits.
    (void)world.silent->wait_for_requests(meklo_test::SERVER_WAITS + 1, PROMPT);
    after = footprint(*world.silent);
  }
};

std::optional<World>& plain_world() {
  static std::optional<World> w;
  return w;
}
World& world() {
  auto& w = plain_world();
  if (!w) w.emplace(false);
  return *w;
}
std::optional<World>& waiting_world() {
  static std::optional<World> w;
  return w;
}
World& world_beside_waits() {
  auto& w = waiting_world();
  if (!w) w.emplace(true);
  return *w;
}

std::optional<ChangedWorld>& changed_world() {
  static std::optional<ChangedWorld> w;
  return w;
}
World& world_beside_change() {
  auto& w = changed_world();
  if (!w) w.emplace();
  return w->world;
}

constexpr const char* PAGINATE_ARGS = R"({"lang":"jpn","q":"ねこ1","refresh":true})";
// The floors and the figures beside the waits, by their benchmarks' names.
constexpr const char* COUNT_DIRECT = "count_cards/direct";
constexpr const char* QUEUE_DIRECT_JSON = "list_cards_for_review/direct+json";
constexpr const char* ENTRIES_DIRECT_JSON = "paginate_entries/direct+json";
constexpr const char* COUNT_WAITS = "count_cards/dispatched+waits";
constexpr const char* QUEUE_WAITS = "list_cards_for_review/dispatched+waits";
constexpr const char* ENTRIES_WAITS = "paginate_entries/dispatched+waits";
constexpr const char* COUNT_CHANGE = "count_cards/dispatched+change";
constexpr const char* QUEUE_CHANGE = "list_cards_for_review/dispatched+change";
constexpr const char* ENTRIES_CHANGE = "paginate_entries/dispatched+change";

// Each call's time in microseconds, by benchmark name; the last run's.
std::map<std::string, std::vector<double>>& samples() {
  static std::map<std::string, std::vector<double>> by_name;
  return by_name;
}
template <class Call>
void timed(benchmark::State& state, const std::string& what, Call&& call) {
  auto& out = samples()[what];
  out.clear();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    call();
    out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
}

void count_direct(benchmark::State& state) {
  auto& w = world();
  timed(state, COUNT_DIRECT, [&] { benchmark::DoNotOptimize(must(kavren::flash::count_cards(w.pool))); });
}
void count_dispatched(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(w.dispatch("count_cards", "{}"));
}

void queue_direct(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(must(kavren::srs::review_queue(w.pool)));
}
// The answer's JSON is the command's own work, not the dispatcher's: this is
// the floor the dispatched call is held against.
void queue_direct_json(benchmark::State& state) {
  auto& w = world();
  timed(state, QUEUE_DIRECT_JSON,
        [&] { benchmark::DoNotOptimize(support::json::write(must(kavren::srs::review_queue(w.pool)))); });
}
void queue_dispatched(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(w.dispatch("list_cards_for_review", "{}"));
}

void entries_direct(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto page = must(kavren::dict::read_entries(w.pool, "jpn", "ねこ1", 1, 20));
    must(kavren::dict::attach_cards_to_entries(w.pool, page.entries));
    benchmark::DoNotOptimize(page);
  }
}
void entries_direct_json(benchmark::State& state) {
  auto& w = world();
  timed(state, ENTRIES_DIRECT_JSON, [&] {
    auto page = must(kavren::dict::read_entries(w.pool, "jpn", "ねこ1", 1, 20));
    must(kavren::dict::attach_cards_to_entries(w.pool, page.entries));
    benchmark::DoNotOptimize(support::json::write(page));
  });
}
void entries_dispatched(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.dispatch("paginate_entries", PAGINATE_ARGS));
  }
}

void count_beside_waits(benchmark::State& state) {
  auto& w = world_beside_waits();
  timed(state, COUNT_WAITS, [&] { benchmark::DoNotOptimize(w.dispatch("count_cards", "{}")); });
}
void queue_beside_waits(benchmark::State& state) {
  auto& w = world_beside_waits();
  timed(state, QUEUE_WAITS, [&] { benchmark::DoNotOptimize(w.dispatch("list_cards_for_review", "{}")); });
}
void entries_beside_waits(benchmark::State& state) {
  auto& w = world_beside_waits();
  timed(state, ENTRIES_WAITS, [&] { benchmark::DoNotOptimize(w.dispatch("paginate_entries", PAGINATE_ARGS)); });
}

void count_beside_change(benchmark::State& state) {
  auto& w = world_beside_change();
  timed(state, COUNT_CHANGE, [&] { benchmark::DoNotOptimize(w.dispatch("count_cards", "{}")); });
}
void queue_beside_change(benchmark::State& state) {
  auto& w = world_beside_change();
  timed(state, QUEUE_CHANGE, [&] { benchmark::DoNotOptimize(w.dispatch("list_cards_for_review", "{}")); });
}
void entries_beside_change(benchmark::State& state) {
  auto& w = world_beside_change();
  timed(state, ENTRIES_CHANGE, [&] { benchmark::DoNotOptimize(w.dispatch("paginate_entries", PAGINATE_ARGS)); });
}

BENCHMARK(count_direct)->Name(COUNT_DIRECT)->Unit(benchmark::kMicrosecond);
BENCHMARK(count_dispatched)->Name("count_cards/dispatched")->Unit(benchmark::kMicrosecond);
BENCHMARK(queue_direct)->Name("list_cards_for_review/direct")->Unit(benchmark::kMicrosecond);
BENCHMARK(queue_direct_json)->Name(QUEUE_DIRECT_JSON)->Unit(benchmark::kMicrosecond);
BENCHMARK(queue_dispatched)->Name("list_cards_for_review/dispatched")->Unit(benchmark::kMicrosecond);
BENCHMARK(entries_direct)->Name("paginate_entries/direct")->Unit(benchmark::kMicrosecond);
BENCHMARK(entries_direct_json)->Name(ENTRIES_DIRECT_JSON)->Unit(benchmark::kMicrosecond);
BENCHMARK(entries_dispatched)->Name("paginate_entries/dispatched")->Unit(benchmark::kMicrosecond);
BENCHMARK(count_beside_waits)->Name(COUNT_WAITS)->Unit(benchmark::kMicrosecond);
BENCHMARK(queue_beside_waits)->Name(QUEUE_WAITS)->Unit(benchmark::kMicrosecond);
BENCHMARK(entries_beside_waits)->Name(ENTRIES_WAITS)->Unit(benchmark::kMicrosecond);
BENCHMARK(count_beside_change)->Name(COUNT_CHANGE)->Unit(benchmark::kMicrosecond);
BENCHMARK(queue_beside_change)->Name(QUEUE_CHANGE)->Unit(benchmark::kMicrosecond);
BENCHMARK(entries_beside_change)->Name(ENTRIES_CHANGE)->Unit(benchmark::kMicrosecond);

void latency_verdicts() {
  const std::pair<const char*, const char*> pairs[] = {
      {COUNT_WAITS, COUNT_DIRECT},   {QUEUE_WAITS, QUEUE_DIRECT_JSON},   {ENTRIES_WAITS, ENTRIES_DIRECT_JSON},
      {COUNT_CHANGE, COUNT_DIRECT}, {QUEUE_CHANGE, QUEUE_DIRECT_JSON}, {ENTRIES_CHANGE, ENTRIES_DIRECT_JSON}};
  for (const auto& [figure, floor] : pairs) {
    const auto& got = samples()[figure];
    const auto& base = samples()[floor];
    if (got.empty() || base.empty()) continue;
    for (const auto& [name, p] : {std::pair{"p50", 0.5}, std::pair{"p99", 0.99}}) {
      verdict(fmt::format("{} {} µs", figure, name), percentile(got, p), fmt::format("{} {}", floor, name),
              percentile(base, p));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (auto& changed = changed_world()) {
    std::cout << fmt::format(
        "\n== {} cards changed while the host is silent: threads {} before, {} after; descriptors {} before, {} "
        "after\n",
        CHANGED_CARDS, changed->before.threads, changed->after.threads, changed->before.descriptors,
        changed->after.descriptors);
  }
  // The waits end before the process does.
  changed_world().reset();
  waiting_world().reset();
  plain_world().reset();
  latency_verdicts();
  print_verdicts();
  return 0;
}
