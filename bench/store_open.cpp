// What opening the store costs: a pool of 4 encrypted connections, each
// deriving both keys. The store is usable once its first connection is set
// up; the other three open in the background when asked for.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <vector>

#include "kavren/db.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path make_dir() {
  std::string pattern = (fs::temp_directory_path() / "meklo-bench-XXXXXX").string();
  return fs::path(::mkdtemp(pattern.data())) / "meklo";
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Opening an existing store (the usual start): time to the first usable
// connection, and to all four checked out at once.
void BM_OpenExistingStore(benchmark::State& state) {
  fs::path dir = make_dir();
  fs::create_directories(dir);
  if (!kavren::db::init_device(dir, 1).has_value()) {
    state.SkipWithError("could not create the store");
    return;
  }
  double first_total = 0, all_total = 0, open_at_first = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto store = kavren::db::init_device(dir, 4);
    if (!store.has_value()) {
      state.SkipWithError(store.error().full().c_str());
      break;
    }
    auto first = Clock::now();
    open_at_first += store->pool().state().connections;
    std::vector<std::future<bool>> checkouts;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::vector<std::promise<void>> ready(4);
    for (auto& r : ready) {
      checkouts.push_back(std::async(std::launch::async, [&store, &r, released] {
        auto conn = store->get();
        r.set_value();
        released.wait();
        return conn.has_value();
      }));
    }
    for (auto& r : ready) r.get_future().wait();
    auto all = Clock::now();
    release.set_value();
    for (auto& c : checkouts) {
      if (!c.get()) state.SkipWithError("a check-out failed");
    }
    first_total += millis(first - start);
    all_total += millis(all - start);
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["first_ms"] = first_total / n;
  state.counters["all_four_ms"] = all_total / n;
  // Connections open when the store was handed out: below 4 shows that the
  // first one did not wait for the others.
  state.counters["open_at_first"] = open_at_first / n;
  fs::remove_all(dir.parent_path());
}
BENCHMARK(BM_OpenExistingStore)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A new device: both files created, all migrations, the grace schema.
void BM_OpenFreshStore(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dir = make_dir();
    fs::create_directories(dir);
    state.ResumeTiming();
    auto store = kavren::db::init_device(dir, 4);
    if (!store.has_value()) state.SkipWithError(store.error().full().c_str());
    state.PauseTiming();
    store = support::Error("closed");
    fs::remove_all(dir.parent_path());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenFreshStore)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
