// The first page of the dictionary search over the whole EDICT dictionary,
// encrypted as the program keeps it, per class of query, beside a bare FTS5
// prefix match on the headword index as the floor. Reports median, p95 and
// p99 per query class beside the floor's, the slowest query of each class,
// and the time to build the file; after the table, each class's p99 beside
// the floor's and the target. SameAsReference searches thousands of queries
// drawn from the dictionary both ways, through the search and through the
// plain statement that ranks every match, and counts the pages that differ.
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
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "devserver/build_dictionary.hpp"
#include "devserver/edict.hpp"
#include "kavren/db.hpp"
#include "kavren/dict/kana.hpp"
#include "kavren/dict/search.hpp"
#include "kavren/utils.hpp"
#include "percentile.hpp"
#include "support/clock.hpp"
#include "verdict.hpp"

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
  std::optional<kavren::OpenedStore> pool;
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

// A query as it can be shown on one line: control characters escaped.
std::string printable(std::string_view q) {
  std::string out = "\"";
  for (char c : q) {
    auto u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7f ? fmt::format("\\x{:02x}", u) : std::string(1, c);
  }
  return out + "\"";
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
  std::map<std::string, std::vector<double>> by_query;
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
    by_query[q].push_back(search_ms.back());
  }
  double median = percentile(search_ms, 0.5);
  double floor_median = percentile(floor_ms, 0.5);
  state.counters["median_ms"] = median;
  state.counters["p95_ms"] = percentile(search_ms, 0.95);
  state.counters["p99_ms"] = percentile(search_ms, 0.99);
  state.counters["floor_median_ms"] = floor_median;
  state.counters["floor_p99_ms"] = percentile(floor_ms, 0.99);
  state.counters["ratio"] = floor_median > 0 ? median / floor_median : 0;
  // The query whose own p99 is the highest: where a class's tail comes from.
  auto slowest = std::ranges::max_element(
      by_query, {}, [](const auto& q) { return percentile(q.second, 0.99); });
  state.SetLabel(fmt::format("{} slowest {} p50 {:.2f} p99 {:.2f}", qc.name, printable(slowest->first),
                             percentile(slowest->second, 0.5), percentile(slowest->second, 0.99)));
  const double p99 = percentile(search_ms, 0.99);
  verdict(fmt::format("search {} p99 ms", qc.name), p99, "bare prefix match p99", percentile(floor_ms, 0.99),
          "<= 10 ms", p99 <= 10);
}
BENCHMARK(BM_FirstPage)->DenseRange(0, 9)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The ranking as one plain statement: every arm read whole, each entry's best
// match kept by the window function, the page cut from the ranked whole. The
// search must give the same pages, however it narrows its reading.
struct Sql {
  std::string text;
  std::vector<std::string> values;  // bound to the "?"s in order
  Sql& operator()(std::string_view t) {
    text += t;
    return *this;
  }
  Sql& value(std::string v) {
    text += "?";
    values.push_back(std::move(v));
    return *this;
  }
  Sql& list(const std::vector<std::string>& vs) {
    for (size_t i = 0; i < vs.size(); ++i) (*this)(i > 0 ? ", " : "").value(vs[i]);
    return *this;
  }
};

void reference_text_arms(Sql& q, std::string_view form) {
  const std::string exact = kavren::utils::unicode_lower(form), phrase = kavren::utils::fts_phrase(form);
  q("SELECT entries.id, CASE WHEN unicode_lower(entries.headword) = ").value(exact)(" THEN 0 ELSE 6 END, 0 ");
  q("FROM dict.entries WHERE entries.id IN (SELECT rowid FROM dict.entries_fts WHERE entries_fts MATCH ");
  q.value(phrase + "*")(") UNION ALL ");
  q("SELECT spellings.id >> 16, CASE WHEN unicode_lower(spellings.text) = ").value(exact)(" THEN 0 ELSE 6 END, 0 ");
  q("FROM dict.spellings WHERE spellings.id IN (SELECT rowid FROM dict.spellings_fts WHERE spellings_fts MATCH ");
  q.value(phrase + "*")(") UNION ALL ");
  q("SELECT rowid >> 16, 1, 0 FROM dict.inflections_fts WHERE inflections_fts MATCH ").value(phrase)(" UNION ALL ");
  q("SELECT readings.id >> 16, 2, readings.position FROM dict.readings WHERE readings.id IN ");
  q("(SELECT rowid FROM dict.readings_fts WHERE readings_fts MATCH ").value(phrase)(") UNION ALL ");
  q("SELECT rowid >> 16, 3, 0 FROM dict.inflection_readings_fts WHERE inflection_readings_fts MATCH ").value(phrase);
}

Sql reference_search(std::string_view lang, std::string_view query, int64_t offset) {
  const std::string folded = kavren::utils::fold_query(query), typed = kavren::utils::trim_white_space(query);
  std::vector<std::string> romaji, lengthless;
  bool kana_mode = !folded.empty();
  for (char32_t c : kavren::utils::chars(folded)) kana_mode = kana_mode && c >= 0x3041 && c <= 0x30ff;
  if (kana_mode) {
    romaji = {kavren::dict::kana::romaji(folded)};
    lengthless = {kavren::dict::kana::lengthless(romaji.front())};
  } else {
    romaji = kavren::dict::kana::romaji_keys(folded);
    lengthless = kavren::dict::kana::lengthless_keys(folded);
  }
  Sql q;
  q("WITH matched(entry_id, arm, position) AS (");
  reference_text_arms(q, folded);
  if (typed != folded) reference_text_arms(q(" UNION ALL "), typed);
  if (!romaji.empty()) {
    for (std::string_view table : {"readings", "inflection_readings"}) {
      const bool readings = table == "readings";
      q(" UNION ALL SELECT id >> 16, CASE WHEN romaji IN (").list(romaji)(readings ? ") THEN 2 ELSE 4 END, position "
                                                                                  : ") THEN 3 ELSE 5 END, 0 ");
      q(fmt::format("FROM dict.{} WHERE lengthless IN (", table)).list(lengthless)(")");
      if (kana_mode) q(" AND romaji IN (").list(romaji)(")");
    }
  }
  q("), ranked AS (SELECT entry_id, arm, position, ");
  q("ROW_NUMBER() OVER (PARTITION BY entry_id ORDER BY arm, position) AS entry_match FROM matched) ");
  q("SELECT entries.uuid FROM dict.entries JOIN ranked ON entries.id = ranked.entry_id AND ranked.entry_match = 1 ");
  std::vector<std::string> langs;
  for (size_t start = 0;;) {
    size_t dash = lang.find('-', start);
    langs.emplace_back(lang.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  q("WHERE entries.lang IN (").list(langs.size() < 2 ? std::vector<std::string>{std::string(lang)} : langs)(") ");
  q("ORDER BY ranked.arm, ranked.position, COALESCE(entries.frequency_rank, 2147483647), ");
  q("CASE WHEN ranked.arm < 4 THEN LENGTH(entries.headword) ELSE 0 END DESC, entries.headword, entries.id ");
  q(fmt::format("LIMIT {} OFFSET {}", kavren::dict::DEFAULT_PAGE_SIZE + 1, offset));
  return q;
}

// Queries as users start and finish typing them, from every 1,500th entry: headwords, readings and their romaji, whole and cut to their first
// one, two and three characters; and the classes' own queries.
std::vector<std::string> reference_queries(sqlite::native::Connection& conn) {
  std::vector<std::string> out;
  for (const auto& qc : classes()) out.insert(out.end(), qc.queries.begin(), qc.queries.end());
  constexpr std::string_view SAMPLE =
      "SELECT headword FROM dict.entries WHERE id % 1500 = 7 "
      "UNION ALL SELECT reading FROM dict.readings WHERE id % 2000 = 3 "
      "UNION ALL SELECT romaji FROM dict.readings WHERE id % 2000 = 5";
  auto texts = conn.query_all<std::string>(SAMPLE);
  if (!texts) fail(texts.error());
  for (const auto& text : *texts) {
    std::u32string chars = kavren::utils::chars(text);
    for (size_t n : {size_t{1}, size_t{2}, size_t{3}}) {
      if (n < chars.size()) out.push_back(kavren::utils::text(chars.substr(0, n)));
    }
    out.push_back(text);
  }
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void BM_SameAsReference(benchmark::State& state) {
  const kavren::KavrenPool& pool = *env().pool;
  support::ManualClock clock(support::Instant::from_unix(1'750'000'000));
  size_t searches = 0, differing = 0;
  for (auto _ : state) {
    std::vector<std::string> queries;
    {
      auto conn = pool.get();
      if (!conn) fail(conn.error());
      queries = reference_queries(**conn);
    }
    for (const auto& q : queries) {
      for (std::string_view lang : {"jpn", "eng-jpn"}) {
        for (int32_t page : {1, 2}) {
          auto got = kavren::dict::read_entries(pool, lang, q, page, std::nullopt, clock);
          if (!got) fail(got.error());
          std::vector<std::string> expected;
          {
            auto conn = pool.get();
            if (!conn) fail(conn.error());
            Sql sql = reference_search(lang, q, static_cast<int64_t>(page - 1) * kavren::dict::DEFAULT_PAGE_SIZE);
            auto st = (*conn)->prepare(sql.text);
            if (!st) fail(st.error());
            for (size_t v = 0; v < sql.values.size(); ++v) (void)st->bind(static_cast<int>(v) + 1, sql.values[v]);
            while (true) {
              auto more = st->step();
              if (!more) fail(more.error());
              if (!*more) break;
              expected.emplace_back(st->column_text(0));
            }
          }
          const bool more = expected.size() > static_cast<size_t>(kavren::dict::DEFAULT_PAGE_SIZE);
          if (more) expected.pop_back();
          std::vector<std::string> ids;
          for (const auto& e : got->entries) ids.push_back(e.id);
          ++searches;
          if (ids != expected || got->next_page.has_value() != more) {
            if (++differing <= 10) {
              std::fprintf(stderr, "dict_search: %s page %d of %s differs from the reference\n", printable(q).c_str(),
                           page, std::string(lang).c_str());
            }
          }
        }
      }
    }
  }
  state.counters["searches"] = static_cast<double>(searches);
  state.counters["differing"] = static_cast<double>(differing);
  verdict("pages differing from the reference", static_cast<double>(differing), "searches",
          static_cast<double>(searches), "none", differing == 0);
}
BENCHMARK(BM_SameAsReference)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_verdicts();
  return 0;
}
