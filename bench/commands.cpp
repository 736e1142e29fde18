// The dispatcher's own cost: three commands through the dispatcher (JSON in,
// a task on the runtime, JSON out) beside the same operations called directly,
// on a store of 2,000 cards over 1,000 dictionary entries.
//
//   count_cards, list_cards_for_review, paginate_entries  — each /direct and /dispatched
//   list_cards_for_review, paginate_entries /direct+json — the direct call with its answer written
#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "kavren/db.hpp"
#include "kavren/dict/load.hpp"
#include "kavren/dict/search.hpp"
#include "kavren/dict/store.hpp"
#include "kavren/flash/listing.hpp"
#include "kavren/models/card.hpp"
#include "kavren/srs/queue.hpp"
#include "meklo_lib/commands/dispatcher.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"
#include "support/uuid.hpp"
#include "support_testing/must.hpp"
#include "support_testing/temp_dir.hpp"

namespace {

using namespace meklo_lib::commands;
using support_testing::must;
namespace wire = zintral::api::types;

constexpr int ENTRIES = 1'000;
constexpr int CARDS = 2'000;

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
  explicit BenchApp(kavren::KavrenPool pool) : pool_(std::move(pool)) {}
  std::optional<kavren::KavrenPool> store() const override { return pool_; }
  std::shared_ptr<PendingLoginState> pending_login() const override { return nullptr; }
  std::shared_ptr<Updater> updater() const override { return nullptr; }
  std::shared_ptr<DictionarySync> dictionary_sync() const override { return nullptr; }
  BrowserOpener& opener() const override { return opener_; }
  EventChannel& events() const override { return events_; }
  support::Result<void> focus_window(std::string_view) const override { return support::ok(); }

 private:
  kavren::KavrenPool pool_;
  mutable NoOpener opener_;
  mutable NoEvents events_;
};

struct World {
  support_testing::TempDir dir{"meklo"};
  kavren::KavrenPool pool = must(kavren::db::init_device(dir.path(), 4));
  std::shared_ptr<support::Runtime> runtime = must(support::Runtime::create());
  std::unique_ptr<CommandDispatcher> dispatcher;

  World() {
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
    for (int i = 0; i < CARDS; ++i) {
      auto c = kavren::models::card::new_card();
      c.entry_id = fmt::format("00000000-0000-4000-8000-{:012}", i % ENTRIES + 1);
      // A tenth of them due.
      if (i % 10) c.next_review_at = support::Instant::from_unix(4'000'000'000);
      must(kavren::models::card::insert_card(*conn, c));
    }
    must(conn->execute_batch("COMMIT"));
    dispatcher = std::make_unique<CommandDispatcher>(
        Services{std::make_shared<BenchApp>(pool), runtime, "http://127.0.0.1:4000"});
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

World& world() {
  static World w;
  return w;
}

void count_direct(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(must(kavren::flash::count_cards(w.pool)));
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
  for (auto _ : state) benchmark::DoNotOptimize(support::json::write(must(kavren::srs::review_queue(w.pool))));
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
  for (auto _ : state) {
    auto page = must(kavren::dict::read_entries(w.pool, "jpn", "ねこ1", 1, 20));
    must(kavren::dict::attach_cards_to_entries(w.pool, page.entries));
    benchmark::DoNotOptimize(support::json::write(page));
  }
}
void entries_dispatched(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.dispatch("paginate_entries", R"({"lang":"jpn","q":"ねこ1","refresh":true})"));
  }
}

BENCHMARK(count_direct)->Name("count_cards/direct")->Unit(benchmark::kMicrosecond);
BENCHMARK(count_dispatched)->Name("count_cards/dispatched")->Unit(benchmark::kMicrosecond);
BENCHMARK(queue_direct)->Name("list_cards_for_review/direct")->Unit(benchmark::kMicrosecond);
BENCHMARK(queue_direct_json)->Name("list_cards_for_review/direct+json")->Unit(benchmark::kMicrosecond);
BENCHMARK(queue_dispatched)->Name("list_cards_for_review/dispatched")->Unit(benchmark::kMicrosecond);
BENCHMARK(entries_direct)->Name("paginate_entries/direct")->Unit(benchmark::kMicrosecond);
BENCHMARK(entries_direct_json)->Name("paginate_entries/direct+json")->Unit(benchmark::kMicrosecond);
BENCHMARK(entries_dispatched)->Name("paginate_entries/dispatched")->Unit(benchmark::kMicrosecond);

}  // namespace
