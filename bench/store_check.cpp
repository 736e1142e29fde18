// What the user database's integrity checks cost on a store of a long-time
// user: 2,000 cards and 50,000 reviews. The quick check runs where the window
// starts; the full one (each index compared with its table) where nobody
// waits: the agent's hourly check and the one-shot sync's first.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "kavren/db.hpp"
#include "kavren/health.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int CARDS = 2'000;
constexpr int REVIEWS = 50'000;

struct Store {
  fs::path dir;
  std::optional<kavren::OpenedStore> pool;
  ~Store() {
    pool.reset();
    std::error_code ec;
    fs::remove_all(dir.parent_path(), ec);
  }
};

void fill(Store& s) {
  std::string pattern = (fs::temp_directory_path() / "meklo-bench-XXXXXX").string();
  s.dir = fs::path(::mkdtemp(pattern.data())) / "meklo";
  fs::create_directories(s.dir);
  auto pool = kavren::db::init_device(s.dir, 1);
  if (!pool) return;
  support::Result<void> filled = support::Error("no connection");
  if (auto conn = pool->get()) filled = (*conn)->transaction([](sqlite::native::Connection& c) -> support::Result<void> {
    const std::string user = "11111111-1111-4111-8111-111111111111";
    for (int i = 0; i < CARDS; ++i) {
      TRY(c.execute("INSERT INTO cards (id, user_id, entry_id, target_lang, next_review_at, inserted_at, "
                    "updated_at, synced_at, stability, difficulty, last_reviewed_at) VALUES "
                    "(?, ?, ?, 'eng', '2025-06-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00', "
                    "'2025-05-01 00:00:00.123456+00:00', '2025-05-01 00:00:00.123456+00:00', 12.5, 5.25, "
                    "'2025-05-01 00:00:00+00:00')",
                    fmt::format("00000000-0000-4000-8000-{:012}", i), user,
                    fmt::format("00000000-0000-4000-9000-{:012}", i)));
    }
    for (int i = 0; i < REVIEWS; ++i) {
      TRY(c.execute("INSERT INTO reviews (id, card_id, rating, reviewed_at, synced_at, duration_ms, mode, user_id, "
                    "session_id) VALUES (?, ?, 3, ?, ?, 4200, 'flip', ?, ?)",
                    fmt::format("00000000-0000-4000-a000-{:012}", i),
                    fmt::format("00000000-0000-4000-8000-{:012}", i % CARDS),
                    fmt::format("2025-{:02}-{:02} 08:{:02}:{:02}.5+00:00", 1 + i % 12, 1 + i % 28, i % 60, i % 59),
                    "2025-12-01 00:00:00+00:00", user, fmt::format("00000000-0000-4000-b000-{:012}", i / 40)));
    }
    return support::ok();
  });
  // The file as a later process finds it: its log folded in.
  if (auto conn = pool->get(); filled && conn) filled = (*conn)->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
  if (filled) s.pool = std::move(*pool);
}

Store& large_store() {
  static Store store;
  static const bool filled = (fill(store), true);
  (void)filled;
  return store;
}

template <support::Result<void> (*Check)(const kavren::KavrenPool&)>
void BM_Check(benchmark::State& state) {
  auto& store = large_store();
  if (!store.pool) {
    state.SkipWithError("could not fill the store");
    return;
  }
  for (auto _ : state) {
    // From the file each time, as the first check of a process reads it.
    if (auto conn = store.pool->get()) (*conn)->release_memory();
    if (auto checked = Check(*store.pool); !checked) {
      state.SkipWithError(checked.error().full().c_str());
      break;
    }
  }
  state.counters["file_mib"] =
      static_cast<double>(fs::file_size(store.dir / "user.db") + fs::file_size(store.dir / "user.db-wal")) /
      (1024.0 * 1024.0);
}
BENCHMARK(BM_Check<kavren::health::quick_check>)->Name("BM_QuickCheck/50k_reviews")->Unit(benchmark::kMillisecond)
    ->Iterations(10)->UseRealTime();
BENCHMARK(BM_Check<kavren::health::integrity_check>)->Name("BM_IntegrityCheck/50k_reviews")
    ->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
