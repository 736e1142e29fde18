// The first page of the dictionary search over the whole EDICT dictionary,
// encrypted as the program keeps it, per class of query, beside a bare FTS5
// prefix match on the headword index as the floor. Reports median and p99
// per query class, their ratio to the floor, and the time to build the file.
// MEKLO_BENCH_SYNCHRONOUS (OFF, NORMAL, FULL or EXTRA) sets the user
// database's synchronous mode on every pooled connection, to weigh the sync
// of each recorded search event against the rest.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "devserver/build_dictionary.hpp"
#include "devserver/edict.hpp"
#include "kavren/db.hpp"
#include "kavren/dict/search.hpp"
#include "kavren/utils.hpp"
#include "percentile.hpp"
#include "support/clock.hpp"

namespace {

constexpr uint32_t POOL_SIZE = 4;
constexpr std::string_view FLOOR = "SELECT rowid FROM dict.entries_fts WHERE entries_fts MATCH ? LIMIT 21";

struct QueryClass {
  const char* name;
  std::vector<std::string> queries;
};

const std::vector<QueryClass>& classes() {
  static const std::vector<QueryClass> all = {
      {"kanji", {"猫", "食べる", "東京", "日本語", "勉強", "新聞", "学校", "電車", "先生", "水"}},
      {"kana", {"ねこ", "たべる", "とうきょう", "にほんご", "べんきょう", "しんぶん", "がっこう"}},
      {"katakana", {"ネコ", "コーヒー", "テレビ", "パン", "ラーメン"}},
      {"romaji_hepburn", {"neko", "taberu", "toukyou", "shinbun", "gakkou", "koohii", "chotto", "jisho"}},
      {"romaji_kunrei", {"sinbun", "tyotto", "zisyo", "tiisai", "huji"}},
      {"inflected", {"食べた", "たべました", "tabemasita", "行った", "書かない", "高かった", "見ます", "読んで"}},
      {"one_character", {"ね", "ネ", "a", "n", "日", "人"}},
      {"long_vowel", {"toukyo", "tokyo", "ko-hi-", "kouhii", "raamen", "ramen", "ooki"}},
      {"typo_suggestions", {"tabemomo", "bemkyou", "gakkpu", "nwko", "xyzzyq"}},
      // Nothing matches: operators, control characters and English words
      // typed into the Japanese dictionary go through the suggestions.
      {"no_hit",
       {"neko OR inu", "neko*", "\x01\x02", "neko\x7f", "computer", "understanding", "hello world", "zzzzzzzz",
        "qwertyuiopasdf", "ｃｏｍｐｕｔｅｒ", "猫猫猫猫", "@@@@"}},
  };
  return all;
}

struct Env {
  std::filesystem::path dir;
  std::optional<kavren::KavrenPool> pool;
  double build_seconds = 0;
  size_t entries = 0;
  size_t inflections = 0;
};

void fail(const support::Error& e) {
  std::fprintf(stderr, "dict_search: %s\n", e.full().c_str());
  std::exit(1);
}

Env& env() {
  static Env e = [] {
    Env out;
    // MEKLO_BENCH_DICTIONARY_DIR keeps the encrypted dictionary between runs
    // (for profiling the searches); the build time is then not measured.
    const char* kept = std::getenv("MEKLO_BENCH_DICTIONARY_DIR");
    out.dir = kept != nullptr ? std::filesystem::path(kept)
                              : std::filesystem::temp_directory_path() / fmt::format("meklo-bench-search-{}", ::getpid());
    std::filesystem::create_directories(out.dir);
    if (kept != nullptr && std::filesystem::exists(out.dir / "dictionary.db")) {
      auto pool = kavren::db::init((out.dir / "user.db").string(), (out.dir / "dictionary.db").string(), POOL_SIZE);
      if (!pool) fail(pool.error());
      out.pool.emplace(std::move(*pool));
      return out;
    }
    auto built = devserver::dictionary::build(devserver::dictionary::default_sources(devserver::edict::DEFAULT_PATH),
                                              out.dir / "artifact.db");
    if (!built) fail(built.error());
    out.build_seconds = std::chrono::duration<double>(built->elapsed).count();
    out.entries = built->entries;
    out.inflections = built->inflections;
    auto encrypted = devserver::dictionary::write_encrypted_copy(out.dir / "artifact.db", out.dir / "dictionary.db");
    if (!encrypted) fail(encrypted.error());
    std::filesystem::remove(out.dir / "artifact.db");
    auto pool = kavren::db::init((out.dir / "user.db").string(), (out.dir / "dictionary.db").string(), POOL_SIZE);
    if (!pool) fail(pool.error());
    out.pool.emplace(std::move(*pool));
    if (kept == nullptr) std::atexit([] { std::filesystem::remove_all(env().dir); });
    return out;
  }();
  return e;
}

// Holds every connection of the pool at once, so that each one is open and
// gets the setting; the pool never closes an idle connection.
void set_synchronous(const kavren::KavrenPool& pool, size_t connections) {
  const char* mode = std::getenv("MEKLO_BENCH_SYNCHRONOUS");
  if (mode == nullptr) return;
  const std::string_view modes[] = {"OFF", "NORMAL", "FULL", "EXTRA"};
  if (std::find(std::begin(modes), std::end(modes), std::string_view(mode)) == std::end(modes)) {
    fail(support::Error(fmt::format("MEKLO_BENCH_SYNCHRONOUS must be OFF, NORMAL, FULL or EXTRA, not {}", mode)));
  }
  std::vector<sqlite::native::PooledConnection> held;
  for (size_t i = 0; i < connections; ++i) {
    auto conn = pool.get();
    if (!conn) fail(conn.error());
    auto set = (*conn)->execute_batch(fmt::format("PRAGMA main.synchronous = {}", mode));
    if (!set) fail(set.error());
    held.push_back(std::move(*conn));
  }
}

void BM_BuildDictionary(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(env().pool.has_value());
  state.counters["build_s"] = env().build_seconds;
  state.counters["entries"] = static_cast<double>(env().entries);
  state.counters["inflections"] = static_cast<double>(env().inflections);
}
BENCHMARK(BM_BuildDictionary)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FirstPage(benchmark::State& state) {
  const QueryClass& qc = classes()[static_cast<size_t>(state.range(0))];
  state.SetLabel(qc.name);
  const kavren::KavrenPool& pool = *env().pool;
  static const bool synchronous_set = (set_synchronous(pool, POOL_SIZE), true);
  (void)synchronous_set;
  support::ManualClock clock(support::Instant::from_unix(1'750'000'000));
  auto held = pool.get();
  if (!held) fail(held.error());
  auto floor_statement = (*held)->prepare(FLOOR);
  if (!floor_statement) fail(floor_statement.error());

  auto run_search = [&](const std::string& q) {
    auto page = kavren::dict::paginate_entries(pool, "jpn", q, std::nullopt, std::nullopt, clock);
    if (!page) fail(page.error());
    benchmark::DoNotOptimize(page->entries.size());
  };
  auto run_floor = [&](const std::string& q) {
    auto& st = *floor_statement;
    (void)st.reset();
    (void)st.bind(1, kavren::utils::fts_phrase(q) + "*");
    size_t rows = 0;
    while (true) {
      auto more = st.step();
      if (!more) fail(more.error());
      if (!*more) break;
      ++rows;
    }
    benchmark::DoNotOptimize(rows);
  };
  // Warm the page cache and the statement caches of every query first.
  for (const auto& q : qc.queries) {
    run_search(q);
    run_floor(q);
  }

  std::vector<double> search_ms, floor_ms;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& q = qc.queries[i++ % qc.queries.size()];
    auto t0 = std::chrono::steady_clock::now();
    run_search(q);
    auto t1 = std::chrono::steady_clock::now();
    state.PauseTiming();
    run_floor(q);
    auto t2 = std::chrono::steady_clock::now();
    state.ResumeTiming();
    search_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    floor_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  double median = percentile(search_ms, 0.5);
  double floor_median = percentile(floor_ms, 0.5);
  state.counters["median_ms"] = median;
  state.counters["p99_ms"] = percentile(search_ms, 0.99);
  state.counters["floor_median_ms"] = floor_median;
  state.counters["floor_p99_ms"] = percentile(floor_ms, 0.99);
  state.counters["ratio"] = floor_median > 0 ? median / floor_median : 0;
}
BENCHMARK(BM_FirstPage)->DenseRange(0, 9)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
