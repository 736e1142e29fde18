// The figures a user feels: the built program in the real window against
// the development server, driven through WebKit's WebDriver (the end-to-end
// harness), under a virtual display of its own (started when there is none):
//
//   LaunchToFirstData   a provisioned device's window, from the start of its process to the frame after the home
//                       screen holds the store's data (the review panel and the count of saved words); beside it
//                       the floor: a process that opens the program's window on an empty page from the same
//                       scheme, from its start to the frame after that page loaded
//   KeystrokeToResults  realistic queries typed into the title bar's search and sent with Enter (the search runs
//                       on submit, with no delay of its own), each from the Enter key's event to the frame after
//                       that query's results are in the page; beside it the floors: the same queries through the
//                       bridge from the page without drawing, and the bare search in C++ on the device's
//                       dictionary file; each typed key to the frame after it; and the frame floor: Enter
//                       answered by a command that does nothing and a trivial change of the page, to the frame
//                       after that change
//   GradeToNextCard     a review session of due cards in flip mode, from the click on "I knew it" (made once
//                       the frame with the card's back is drawn) to the frame after the next card's front is
//                       in the page
//   ResidentMemory      the window's process, its web process and its network process after the launches and
//                       after the searches, and the idle agent between two ticks: resident, anonymous, file and
//                       shared pages, and the proportional set size; the anonymous pages split by who holds them
//                       (the system allocator, the engine's own with its script heap, compiled code), and the
//                       web process's growth over the searches split the same way
//
// "The frame after" is a requestAnimationFrame callback and a message posted
// from it, which runs once that frame's rendering is done. The whole
// dictionary is served (built once per build of the server: minutes the
// first time); MEKLO_BENCH_SAMPLE=1 serves a sample of it, for a quick run.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "kavren/db.hpp"
#include "kavren/dict/artifact.hpp"
#include "kavren/dict/search.hpp"
#include "percentile.hpp"
#include "process_memory.hpp"
#include "support/clock.hpp"
#include "support_testing/temp_dir.hpp"
#include "verdict.hpp"
#include "window_pieces.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// WebDriver's key for Enter.
constexpr const char* ENTER = "\xEE\x80\x87";
constexpr const char* EMPTY_PAGE_FLAG = "--empty-page";
constexpr int LAUNCHES = 5;
// Enter keys sent for the frame floor.
constexpr int FLOOR_SAMPLES = 30;
constexpr const char* GC_LOG = "JSC_logGC=1";

// Queries as users type them, neighbours with different answers: words in
// kanji, kana and romaji (Hepburn and Kunrei), inflected forms, katakana
// loanwords and English.
const std::vector<std::string>& queries() {
  static const std::vector<std::string> all = {
      "猫",       "たべる",   "tokyo",    "飲みました", "eat",       "コーヒー", "日本語",   "べんきょう", "gakkou",
      "食べた",   "water",    "テレビ",   "電車",       "ともだち",  "sinbun",   "行った",   "book",       "ラーメン",
      "先生",     "じかん",   "tenki",    "書かない",   "school",    "カメラ",   "仕事",     "えいが",     "ongaku",
      "高かった", "to drink", "パン",     "友達",       "やま",      "kawa",     "読んで",   "cat",        "ホテル",
      "天気",     "しごと",   "nihongo",  "見ます",     "rain",      "タクシー", "時間",     "おんがく",   "densha",
      "来ない",   "friend",   "ニュース", "新聞",       "てがみ",    "tabemasita", "話した", "music",      "ピアノ",
      "映画",     "でんわ",   "zisyo",    "泳いだ",     "weather",   "シャツ",   "病院",     "くるま",     "hon",
      "忙しい",   "teacher",  "バス",     "図書館",     "あたらしい", "arukimasu", "買った", "train",      "メール",
  };
  return all;
}

// The words saved as cards for the review and the home screen's count: about
// forty, so that the grades' p95 is not simply their slowest one.
constexpr const char* CARD_WORDS[] = {
    "愛", "雨", "海", "空", "花", "手", "目", "耳", "口", "足", "木", "火", "山", "川",
    "水", "金", "土", "月", "星", "雪", "風", "犬", "鳥", "魚", "米", "茶", "本", "道",
    "町", "村", "森", "石", "色", "声", "夢", "歌", "夏", "冬", "春", "秋",
};

void put_spread(benchmark::State& state, const std::string& prefix, const std::vector<double>& ms) {
  state.counters[prefix + "p50_ms"] = percentile(ms, 0.5);
  state.counters[prefix + "p95_ms"] = percentile(ms, 0.95);
  state.counters[prefix + "max_ms"] = ms.empty() ? 0 : *std::ranges::max_element(ms);
}

// The wall-clock time a process started (its fork), in milliseconds since
// the epoch, to the kernel's clock tick (10 ms).
double started_ms(pid_t pid) {
  const std::string stat = bench::read_text(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // The fields after the name count from the state, the third; the start is the 22nd.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  timespec real{}, boot{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const double boot_at_ms = (static_cast<double>(real.tv_sec - boot.tv_sec) * 1e3) +
                            (static_cast<double>(real.tv_nsec - boot.tv_nsec) / 1e6);
  return boot_at_ms + (std::stod(field) * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

// The epoch times of the lines of process `pid` in `log` that hold `text`
// (the log's stamps are to the millisecond).
std::vector<double> logged_times(const std::string& log, pid_t pid, std::string_view text) {
  std::vector<double> times;
  std::istringstream in(log);
  const std::string tag = fmt::format(" {} ", pid);
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 29 || line.compare(29, tag.size(), tag) != 0 || line.find(text) == std::string::npos) continue;
    std::tm tm{};
    int millis = 0;
    if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec, &millis) != 7) {
      continue;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    times.push_back((static_cast<double>(::timegm(&tm)) * 1e3) + millis);
  }
  return times;
}

std::optional<double> logged_ms(const std::string& log, pid_t pid, std::string_view text) {
  auto times = logged_times(log, pid, text);
  if (times.empty()) return std::nullopt;
  return times.front();
}

// The first of `times` (ascending) not before `at`, a millisecond of the
// log's rounding allowed.
std::optional<double> first_after(const std::vector<double>& times, double at) {
  auto it = std::ranges::lower_bound(times, std::floor(at) - 1);
  if (it == times.end()) return std::nullopt;
  return *it;
}

// Samples of the pieces of one figure, by name, in the order they add up.
struct Split {
  std::vector<std::pair<std::string, std::vector<double>>> parts;
  void add(const std::string& name, double ms) {
    auto it = std::ranges::find_if(parts, [&](const auto& p) { return p.first == name; });
    if (it == parts.end()) it = parts.insert(parts.end(), {name, {}});
    it->second.push_back(ms);
  }
  // Each piece's median, as counters "split_<n>_<name>_ms".
  void put(benchmark::State& state, const std::string& prefix = "split_") const {
    int n = 1;
    for (const auto& [name, ms] : parts) state.counters[fmt::format("{}{}_{}_ms", prefix, n++, name)] = percentile(ms, 0.5);
  }
};

// Page scripts share this: `afterFrame()` resolves with the page's clock
// once the next frame is rendered; `started`, when given, is called with the
// clock as that frame's callbacks start. Each port is closed once its message
// is in: an open one lives as long as the page, and the engine's delivery of
// every later message slows with their number (600 of them add about 15 ms
// to each frame measured this way).
constexpr std::string_view AFTER_FRAME = R"js(
  const afterFrame = (started) => new Promise((resolve) => requestAnimationFrame(() => {
    started?.(performance.now());
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      resolve(performance.now());
      channel.port1.close();
    };
    channel.port2.postMessage(0);
  }));
)js";

// And `shown()` names what the dictionary screen shows: its results' ids, or
// the no-results view with its query.
constexpr std::string_view SHOWN = R"js(
  const shown = () => {
    const ids = [...document.querySelectorAll('li[data-result]')].map((li) => li.dataset.result).join(',');
    const none = document.querySelector("[data-testid='no-results']");
    return ids || (none ? 'none: ' + none.textContent : '');
  };
)js";

std::string page_script(std::string_view body) {
  return std::string(AFTER_FRAME) + std::string(SHOWN) + std::string(body);
}

// The home screen with the store's data: the review panel and the count of
// saved words the device holds. Answers the page's times of the load's end,
// of the data in the page and of the frame after it, and whether the data
// was already there at the first look (then both times are that look's).
constexpr std::string_view HOME_DATA = R"js(
  const saved = arguments[0];
  const ready = () => {
    const today = document.querySelector("[data-screen='home'] [data-today]");
    const tiles = document.querySelectorAll("[data-screen='home'] [data-tile]");
    const count = tiles.length === 3 ? tiles[2].querySelectorAll('span')[1] : null;
    return !!today && !!count && count.textContent.trim() === saved;
  };
  const nav = performance.getEntriesByType('navigation')[0];
  const answer = (late, seen, drawn) => ({
    late, origin: performance.timeOrigin, seen, drawn, loaded: nav ? nav.loadEventEnd : null,
  });
  if (ready()) return answer(true, performance.now(), performance.now());
  return new Promise((resolve) => {
    const watch = new MutationObserver(() => {
      if (!ready()) return;
      watch.disconnect();
      const seen = performance.now();
      afterFrame().then((t) => resolve(answer(false, seen, t)));
    });
    watch.observe(document, {subtree: true, childList: true, characterData: true, attributes: true});
  });
)js";

// Records every key typed into the title bar's search and every change of
// the page (its query and its results), each with the time of the frame
// after it, until `window.__bench.stop()`: the benchmarks after this one
// must not pay for its watch.
constexpr std::string_view WATCH_SEARCH = R"js(
  if (window.__bench) return null;
  const bench = window.__bench = {keys: [], snaps: [], parses: [], last: performance.now()};
  // Each answer of entries parsed: where the page takes it from the bridge.
  const parse = JSON.parse;
  JSON.parse = function (text, ...rest) {
    const t0 = performance.now();
    const value = parse.call(this, text, ...rest);
    if (typeof text === 'string' && text.slice(0, 40).includes('"entries"')) {
      bench.parses.push({t0, t1: performance.now(), size: text.length});
    }
    return value;
  };
  let batch = null;
  // A change after this frame's start belongs to a batch of the next.
  const frameOf = (items) => afterFrame(() => {
    if (items === batch) batch = null;
  }).then((t) => {
    for (const i of items) i.drawn = t;
  });
  const onKey = (e) => {
    if (!e.target || e.target.id !== 'titlebar-search') return;
    const key = {key: e.key, t: performance.now()};
    bench.keys.push(key);
    frameOf([key]);
  };
  addEventListener('keydown', onKey, true);
  const watch = new MutationObserver(() => {
    const snap = {
      t: performance.now(),
      q: new URLSearchParams(location.search).get('q'),
      shown: shown(),
    };
    bench.snaps.push(snap);
    bench.last = snap.t;
    if (!batch) frameOf(batch = []);
    batch.push(snap);
  });
  watch.observe(document, {subtree: true, childList: true, characterData: true, attributes: true});
  bench.stop = () => {
    watch.disconnect();
    removeEventListener('keydown', onKey, true);
    JSON.parse = parse;
    delete window.__bench;
  };
  return null;
)js";

// Whether the page shows the answer to query arguments[0] and has not
// changed for a while.
constexpr std::string_view SETTLED = R"js(
  const q = new URLSearchParams(location.search).get('q');
  const shown = document.querySelector("[data-screen='dictionary'] li[data-result], [data-testid='no-results']");
  return q === arguments[0] && !!shown && performance.now() - window.__bench.last > 300;
)js";

// The last query's figures, and a clean record for the next one: from the
// Enter key to the frame after the page first showed what it settled on (and
// the epoch times of the three); and each other key to the frame after it.
constexpr std::string_view TAKE_SAMPLE = R"js(
  const bench = window.__bench;
  const q = arguments[0];
  const now = shown();
  const enter = bench.keys.findLast((k) => k.key === 'Enter');
  const keys = bench.keys.filter((k) => k.key !== 'Enter' && k.drawn !== undefined).map((k) => k.drawn - k.t);
  const first = enter && bench.snaps.find((s) => s.t >= enter.t && s.q === q && s.shown === now && s.drawn !== undefined);
  const parsed = first && bench.parses.findLast((p) => p.t0 >= enter.t && p.t1 <= first.t);
  bench.keys = [];
  bench.snaps = [];
  bench.parses = [];
  const epoch = (t) => performance.timeOrigin + t;
  return {
    shown: now, keys, results: first ? first.drawn - enter.t : null,
    times: first ? [epoch(enter.t), epoch(first.t), epoch(first.drawn)] : null,
    parsed: parsed ? [epoch(parsed.t0), epoch(parsed.t1), parsed.size] : null,
  };
)js";

// The same query through the bridge, as the page's query makes it (its
// answer as JSON text, parsed), without drawing: the time of the round trip.
constexpr std::string_view BRIDGE_SEARCH = R"js(
  const start = performance.now();
  return window.webkit.messageHandlers.meklo
      .postMessage({cmd: 'paginate_entries', args: {lang: arguments[0], q: arguments[1], refresh: false}, text: true})
      .then((text) => (JSON.parse(text), performance.now() - start));
)js";

// The floor of a frame in this window: the Enter key typed into the title
// bar's search, as a search is sent, but answered by a command that does
// nothing and followed by a trivial change of the page, one small element's
// text, instead of a search and its results. Armed once; each Enter then
// records its times (the key, the answer, the change and the frame after).
constexpr std::string_view ARM_FRAME_FLOOR = R"js(
  if (window.__floor) return null;
  const floor = window.__floor = {samples: [], n: 0};
  const mark = document.createElement('span');
  mark.style.cssText = 'position:fixed;left:2px;bottom:2px;font-size:10px;pointer-events:none';
  document.body.append(mark);
  addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || !e.target || e.target.id !== 'titlebar-search') return;
    e.preventDefault();
    e.stopImmediatePropagation();
    const enter = performance.now();
    window.webkit.messageHandlers.meklo.postMessage({cmd: 'get_install_id', args: {}, text: true}).then((text) => {
      JSON.parse(text);
      const answered = performance.now();
      mark.textContent = String(++floor.n);
      const changed = performance.now();
      afterFrame().then((drawn) => floor.samples.push([enter, answered, changed, drawn]));
    });
  }, true);
  return null;
)js";

// Saves the first entry of each word as a card; the number saved.
constexpr std::string_view SAVE_CARDS = R"js(
  const [lang, words] = arguments;
  const call = (cmd, args) => window.webkit.messageHandlers.meklo.postMessage({cmd, args});
  return (async () => {
    const seen = new Set();
    for (const q of words) {
      const page = await call('paginate_entries', {lang, q, refresh: true});
      const entry = page.entries[0];
      if (!entry || seen.has(entry.id) || entry.card) continue;
      seen.add(entry.id);
      const target = lang.includes('-') ? (entry.lang === 'eng' ? 'jpn' : 'eng') : entry.lang;
      await call('create_card', {entryId: entry.id, targetLang: target});
    }
    return seen.size;
  })();
)js";

// Arms the watch of one grade: from the click on "I knew it" to the frame
// after the next card's front (another headword) or the session's end, split
// at the change of the page.
constexpr std::string_view ARM_GRADE = R"js(
  const before = document.querySelector("[data-testid='review-card'] [data-testid='headword']")?.textContent;
  window.__grade = new Promise((resolve) => {
    let clicked = null;
    document.addEventListener('click', (e) => {
      if (e.target.closest("button[aria-label='I knew it']")) clicked = performance.now();
    }, {capture: true, once: true});
    const next = () => {
      const card = document.querySelector("[data-testid='review-card'][data-phase='front'] [data-testid='headword']");
      if (card && card.textContent !== before) return 'card';
      return document.querySelector("[data-testid='completion']") ? 'end' : null;
    };
    // The bridge's answers parsed on the way, each as [start, end].
    const parses = [];
    const parse = JSON.parse;
    JSON.parse = function (text, ...rest) {
      const t0 = performance.now();
      const value = parse.call(this, text, ...rest);
      parses.push([t0, performance.now()]);
      return value;
    };
    const watch = new MutationObserver(() => {
      const what = clicked === null ? null : next();
      if (!what) return;
      watch.disconnect();
      const seen = performance.now();
      let started = null;
      afterFrame((t) => { started = t; }).then((t) => {
        JSON.parse = parse;
        const before = parses.filter(([t0]) => t0 >= clicked && t0 < t);
        resolve({
          what, ms: t - clicked, split: [seen - clicked, started - seen, t - started],
          parsed: [before.length, before.reduce((sum, [t0, t1]) => sum + t1 - t0, 0)],
        });
      });
    });
    watch.observe(document, {subtree: true, childList: true, characterData: true, attributes: true});
  });
  return before ?? null;
)js";

// A process's resident memory. Its anonymous pages split into those of the
// files it maps (the libraries' data, written by their relocation and
// start-up), the system allocator's (the main heap and the threads' arenas:
// what the libraries below the engine allocate, the drawing on software GL
// among them), compiled code, and the rest (the engine's own allocator: the
// script heap, the documents, their layout; stacks; and the blocks the
// system allocator maps one by one, past its threshold). The script heap's
// size after its last collection, when the engine's log has it, is part of
// that rest.
struct Resident {
  double rss = 0, anon = 0, file = 0, shmem = 0, pss = 0, anon_in_files = 0, system_malloc = 0, jit = 0;
  std::optional<double> js_heap;
  [[nodiscard]] double engine_anon() const { return anon - anon_in_files - system_malloc - jit; }
};

// glibc gives each thread arena a mapping of its own of this size, at an
// address aligned to it; what it has not yet used is kept inaccessible.
constexpr uint64_t ARENA_SIZE = uint64_t{64} << 20;

Resident resident(pid_t pid) {
  Resident r{bench::status_mib(pid, "VmRSS:"), bench::status_mib(pid, "RssAnon:"), bench::status_mib(pid, "RssFile:"),
             bench::status_mib(pid, "RssShmem:"), bench::status_mib(pid, "Pss:", "smaps_rollup")};
  struct Mapping {
    uint64_t start = 0, end = 0;
    std::string perms, path;
    double anon = 0;
  };
  std::vector<Mapping> maps;
  std::istringstream smaps(bench::read_text(fmt::format("/proc/{}/smaps", pid)));
  for (std::string line; std::getline(smaps, line);) {
    // A mapping's first line: range, permissions, offset, device, inode, path.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      Mapping m;
      std::istringstream fields(line);
      std::string range, offset, device, inode;
      fields >> range >> m.perms >> offset >> device >> inode;
      std::getline(fields >> std::ws, m.path);
      m.start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
      m.end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
      maps.push_back(std::move(m));
    } else if (!maps.empty() && line.starts_with("Anonymous:")) {
      maps.back().anon = static_cast<double>(std::atoll(line.c_str() + 10)) / 1024.0;
    }
  }
  for (size_t i = 0; i < maps.size(); ++i) {
    const Mapping& m = maps[i];
    if (m.path.starts_with('/') && !m.path.ends_with(" (deleted)")) {
      r.anon_in_files += m.anon;
    } else if (m.path == "[heap]") {
      r.system_malloc += m.anon;
    } else if (m.path.empty() && m.perms.find('x') != std::string::npos) {
      r.jit += m.anon;
    } else if (m.path.empty() && m.perms == "rw-p" && m.start % ARENA_SIZE == 0) {
      const bool whole = m.end - m.start == ARENA_SIZE;
      const bool reserved_rest = i + 1 < maps.size() && maps[i + 1].start == m.end && maps[i + 1].perms == "---p" &&
                                 maps[i + 1].path.empty() && maps[i + 1].end == m.start + ARENA_SIZE;
      if (whole || reserved_rest) r.system_malloc += m.anon;
    }
  }
  return r;
}

// What the engine's collector logs when JSC_logGC=1: for each collection of
// a heap "[GC<heap>: START … <before>kb => <kind>Collection, …" and, on that
// line or a later one of the same heap, "=> <after>kb, p=". The size after
// the last collection of the largest heap in `log` (a window's web process
// outweighs the small heaps of the window's own process), in MiB.
std::optional<double> js_heap_mib(const std::string& log) {
  static const std::regex start(R"(^\[GC<(0x[0-9a-f]+)>: START )");
  static const std::regex after(R"(^\[GC<(0x[0-9a-f]+)>: .*=> ([0-9]+)kb, p=)");
  std::map<std::string, bool> open;
  std::map<std::string, double> last;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, start)) open[m[1]] = true;
    if (std::regex_search(line, m, after) && open[m[1]]) {
      open[m[1]] = false;
      last[m[1]] = std::stod(m[2]) / 1024.0;
    }
  }
  if (last.empty()) return std::nullopt;
  return std::ranges::max_element(last, {}, [](const auto& kv) { return kv.second; })->second;
}

// One run: the server, a device provisioned and past the onboarding, its
// cards saved; each benchmark below measures on it in turn and leaves the
// figures of memory taken on the way.
struct Run {
  support_testing::TempDir root;
  bool whole = !e2e::env_is("MEKLO_BENCH_SAMPLE", "1");
  std::unique_ptr<e2e::DevServer> server;
  std::unique_ptr<e2e::Device> device;
  std::string lang;
  int cards = 0;
  std::map<std::string, Resident> memory;
  // The size of the driver's log when the window last opened.
  uintmax_t window_log_from = 0;
  // A typed key to the frame after it: the window's own frame time.
  double frame_floor_ms = 0;
  // Every sample of every figure, kept beside the logs.
  json samples = json::object();

  Run() {
    std::vector<std::string> words = queries();
    words.insert(words.end(), std::begin(CARD_WORDS), std::end(CARD_WORDS));
    const fs::path edict = whole ? fs::path("/usr/share/edict/edict") : e2e::sample_edict(root.path() / "edict", 200, words);
    server = e2e::serve(root.path() / "server", edict, whole, {});
    device = std::make_unique<e2e::Device>("bench", root.path(), *server, root.path() / "artifacts", device_options());
    auto& window = open_window();
    const bool provisioned = e2e::eventually(
        [&] {
          auto store = kavren::db::init_device(device->data_dir(), 1);
          if (!store) return false;
          auto done = kavren::dict::artifact::is_provisioned(*store, store->health());
          return done && *done;
        },
        whole ? 600s : 120s);
    if (!provisioned) throw std::runtime_error("the dictionary did not install: " + device->log());
    if (!device->wait_for("[data-screen='onboard-locale'], [data-screen='home']", 30s)) {
      throw std::runtime_error("neither the onboarding nor the home screen: " + device->page_text());
    }
    if (window.find("[data-screen='onboard-locale']")) {
      next("[data-screen='onboard-locale'] a[href='/onboard/dictionaries']");
      next("[data-screen='onboard-dictionaries'] button[type='submit']");
      next("[data-screen='onboard-login'] a[href='/home']");
    }
    if (!device->wait_for("[data-screen='home']", 30s)) throw std::runtime_error("no home screen: " + device->page_text());
    // The title bar's search opens the dictionary of the `lang` preference.
    lang = search_language();
    cards = window.execute(std::string(SAVE_CARDS), {lang, std::vector<std::string>(std::begin(CARD_WORDS), std::end(CARD_WORDS))})
                .get<int>();
  }

  // The device's surroundings: the engine logs its script heap's
  // collections (a line or two each), and MEKLO_BENCH_ENV adds NAME=value
  // pairs, separated by ';', for a run that compares (e.g. the drawing on
  // the processor: WEBKIT_SKIA_ENABLE_CPU_RENDERING=1).
  static e2e::DeviceOptions device_options() {
    e2e::DeviceOptions options;
    options.env.emplace_back(GC_LOG);
    if (const char* extra = std::getenv("MEKLO_BENCH_ENV")) {
      std::istringstream in(extra);
      for (std::string e; std::getline(in, e, ';');) {
        if (!e.empty()) options.env.push_back(e);
      }
    }
    return options;
  }

  // The window, and where its processes' lines begin in the driver's log.
  e2e::WebDriverSession& open_window() {
    std::error_code ec;
    const auto size = fs::file_size(driver_log(), ec);
    window_log_from = ec ? 0 : size;
    return device->open_window();
  }

  [[nodiscard]] fs::path driver_log() const { return device->home() / "driver.log"; }

  // The logs of the run, for a look at where its time went.
  ~Run() {
    const fs::path to = fs::path(MEKLO_ARTIFACTS);
    std::error_code ignored;
    fs::remove_all(to, ignored);
    fs::create_directories(to, ignored);
    for (const auto& log : {device->data_dir() / "log/meklo.log", driver_log(), server->log_path()}) {
      fs::copy_file(log, to / log.filename(), fs::copy_options::overwrite_existing, ignored);
    }
    std::ofstream(to / "samples.json") << samples.dump(1);
  }

  // Follows the link or button `css` once it shows.
  void next(const std::string& css) {
    auto on = device->wait_for(css);
    if (!on) throw std::runtime_error("no " + css + ": " + device->page_text());
    device->window().click(*on);
  }

  // The dictionary an empty search from the title bar lands on.
  std::string search_language() {
    auto& window = device->window();
    auto box = device->wait_for("#titlebar-search");
    if (!box) throw std::runtime_error("no title-bar search: " + device->page_text());
    window.type(*box, ENTER);
    std::string path;
    e2e::eventually([&] { return (path = window.execute("return location.pathname;").get<std::string>()).starts_with("/dict/"); });
    return path.substr(std::string_view("/dict/").size());
  }

  void close_window() {
    device->close_window();
    // One instance per session bus: the next window must not find this one.
    if (!e2e::eventually([&] { return !device->window_process(); }, 30s)) {
      throw std::runtime_error("the window's process did not end");
    }
  }

  void take_memory(const std::string& when) {
    auto pid = device->window_process();
    if (!pid) return;
    memory["window_" + when] = resident(*pid);
    const std::string home = "HOME=" + device->home().string();
    for (const auto& [kind, name] : {std::pair{"web_process_", "WebKitWebProcess"}, std::pair{"network_process_", "WebKitNetworkProcess"}}) {
      for (pid_t p : bench::processes([&](pid_t, const std::string& cmd, const std::string& env, pid_t) {
             return cmd.find(name) != std::string::npos && std::string_view(env).find(home + '\0') != std::string_view::npos;
           })) {
        memory[kind + when] = resident(p);
      }
    }
    if (auto web = memory.find("web_process_" + when); web != memory.end()) {
      const std::string log = bench::read_text(driver_log());
      web->second.js_heap = js_heap_mib(log.substr(std::min<size_t>(window_log_from, log.size())));
    }
  }
};

Run* the_run = nullptr;

// The run, made on first use; null (and the benchmark skipped) when it
// could not be set up.
Run* run(benchmark::State& state) {
  static std::string failure;
  if (!the_run && failure.empty()) {
    try {
      the_run = new Run();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!the_run) state.SkipWithError(failure.c_str());
  return the_run;
}

// A process opening the program's window on the empty page; it prints the
// page's times: its origin (epoch), the end of its load and the frame after.
int empty_page_process() {
  gtk_init(nullptr, nullptr);
  auto fixture = bench::empty_page();
  auto window = bench::loaded_window(fixture.table());
  if (!window) return 1;
  const std::string times = meklo_test::run_js(window->view(), page_script(R"js(
    const drawn = await afterFrame();
    const nav = performance.getEntriesByType('navigation')[0];
    return {origin: performance.timeOrigin, drawn, loaded: nav ? nav.loadEventEnd : null};)js"),
                                                std::chrono::milliseconds(0));
  std::cout << times << std::endl;
  return 0;
}

void LaunchToFirstData(benchmark::State& state) {
  Run* r = run(state);
  if (!r) return;
  std::vector<double> launch_ms, floor_ms;
  Split split, floor_split;
  int late = 0;
  for (auto _ : state) {
    for (int i = 0; i < LAUNCHES; ++i) {
      r->close_window();
      auto& window = r->open_window();
      auto pid = r->device->window_process();
      if (!pid) {
        state.SkipWithError("no window process");
        return;
      }
      const double started = started_ms(*pid);
      const json seen = window.execute(page_script(HOME_DATA), {std::to_string(r->cards)});
      late += seen.value("late", false) ? 1 : 0;
      const double origin = seen.value("origin", 0.0), loaded = seen.value("loaded", 0.0);
      launch_ms.push_back(origin + seen.value("drawn", 0.0) - started);
      // The program's own steps, from its log.
      const std::string log = r->device->log();
      const auto logging = logged_ms(log, *pid, "starting"), stored = logged_ms(log, *pid, "data dir"),
                 set_up = logged_ms(log, *pid, "setup complete");
      if (logging && stored && set_up) {
        split.add("to_the_log", *logging - started);
        split.add("url_scheme_and_store", *stored - *logging);
        split.add("rest_of_setup", *set_up - *stored);
        split.add("to_navigation", origin - *set_up);
      }
      split.add("page_load", loaded);
      split.add("to_the_data", seen.value("seen", 0.0) - loaded);
      split.add("frame", seen.value("drawn", 0.0) - seen.value("seen", 0.0));
      // Settled before the next start or the memory's look.
      std::this_thread::sleep_for(3s);
    }
    r->take_memory("after_launch");
    // The floor, in the device's surroundings.
    // Its standard error is its answer's file: no collector's lines there.
    std::vector<std::string> env = r->device->env();
    std::erase(env, std::string(GC_LOG));
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    for (int i = 0; i < LAUNCHES; ++i) {
      const fs::path out = r->root.path() / fmt::format("empty-page-{}.out", i);
      e2e::Child child({self, EMPTY_PAGE_FLAG}, env, out);
      const double started = started_ms(child.pid());
      if (child.wait() != 0) {
        state.SkipWithError(("the empty page's process failed: " + e2e::read_text(out)).c_str());
        return;
      }
      const json times = json::parse(e2e::read_text(out), nullptr, false);
      if (times.is_discarded()) {
        state.SkipWithError(("the empty page's process said: " + e2e::read_text(out)).c_str());
        return;
      }
      const double origin = times.value("origin", 0.0), loaded = times.value("loaded", 0.0);
      floor_ms.push_back(origin + times.value("drawn", 0.0) - started);
      floor_split.add("to_navigation", origin - started);
      floor_split.add("page_load", loaded);
      floor_split.add("frame", times.value("drawn", 0.0) - loaded);
    }
    state.SetIterationTime(percentile(launch_ms, 0.5) / 1e3);
  }
  r->samples["launch_ms"] = launch_ms;
  r->samples["empty_page_ms"] = floor_ms;
  put_spread(state, "", launch_ms);
  put_spread(state, "floor_", floor_ms);
  const double launch = percentile(launch_ms, 0.5), empty = percentile(floor_ms, 0.5);
  verdict("start -> home data p50 ms", launch, "empty page p50", empty, "<= 1.25x floor", launch <= 1.25 * empty);
  split.put(state);
  floor_split.put(state, "floor_split_");
  state.counters["late"] = late;
}

void KeystrokeToResults(benchmark::State& state) {
  Run* r = run(state);
  if (!r) return;
  auto& window = r->device->window();
  std::vector<double> results_ms, keys_ms, bridge_ms, bare_ms, floor_ms, floor_frame_ms, answer_kb;
  std::vector<std::array<double, 3>> times;  // Enter, the page's change, the frame after
  std::vector<std::optional<std::array<double, 3>>> parsed;  // the answer's parse: start, end, its size
  int dropped = 0;
  Split split, floor_split;
  for (auto _ : state) {
    window.execute(page_script(WATCH_SEARCH));
    auto box = r->device->wait_for("#titlebar-search");
    if (!box) {
      state.SkipWithError("no title-bar search");
      return;
    }
    std::string previous;
    for (const auto& q : queries()) {
      window.clear(*box);
      window.execute("window.__bench.keys = []; window.__bench.snaps = []; return null;");
      window.type(*box, q + ENTER);
      if (!e2e::eventually([&] { return window.execute(std::string(SETTLED), {q}).get<bool>(); }, 30s)) {
        state.SkipWithError(("no results for " + q + ": " + r->device->page_text()).c_str());
        return;
      }
      const json sample = window.execute(page_script(TAKE_SAMPLE), {q});
      for (const auto& k : sample["keys"]) keys_ms.push_back(k.get<double>());
      // The same answer as the query before: nothing shows when it arrives.
      const std::string shown = sample.value("shown", "");
      if (shown == previous || sample["results"].is_null()) {
        ++dropped;
      } else {
        results_ms.push_back(sample["results"].get<double>());
        r->samples["results_ms"][q] = sample["results"];
        if (const auto& t = sample["times"]; t.is_array() && t.size() == 3) {
          times.push_back({t[0].get<double>(), t[1].get<double>(), t[2].get<double>()});
          const auto& p = sample["parsed"];
          parsed.push_back(p.is_array() ? std::optional(std::array{p[0].get<double>(), p[1].get<double>(), p[2].get<double>()})
                                        : std::nullopt);
        }
      }
      previous = shown;
    }
    r->take_memory("after_searches");
    // Each search split at the command's request and response in the program's log.
    const pid_t pid = r->device->window_process().value_or(0);
    const std::string log = r->device->log();
    const auto requests = logged_times(log, pid, "request:paginate_entries");
    const auto responses = logged_times(log, pid, "response:paginate_entries");
    for (size_t i = 0; i < times.size(); ++i) {
      const auto& [enter, change, drawn] = times[i];
      const auto request = first_after(requests, enter);
      const auto response = request ? first_after(responses, *request) : std::nullopt;
      if (!response || *response > change + 1) continue;
      split.add("to_the_command", *request - enter);
      split.add("command", *response - *request);
      // The page's part after the response: the answer's way to the page,
      // its parse, and the rest to the change.
      if (const auto& p = parsed[i]) {
        split.add("to_the_answer_in_page", (*p)[0] - *response);
        split.add("parse", (*p)[1] - (*p)[0]);
        split.add("parse_to_the_change", change - (*p)[1]);
        answer_kb.push_back((*p)[2] / 1024);
      }
      split.add("to_the_page_change", change - *response);
      split.add("frame", drawn - change);
    }
    for (const auto& q : queries()) bridge_ms.push_back(window.execute(page_script(BRIDGE_SEARCH), {r->lang, q}).get<double>());
    // The frame floor, over the last query's results as they stand.
    window.execute(page_script(ARM_FRAME_FLOOR));
    for (int i = 0; i < FLOOR_SAMPLES; ++i) {
      window.type(*box, ENTER);
      e2e::eventually([&] { return window.execute("return window.__floor.samples.length;").get<int>() > i; }, 10s);
    }
    for (const auto& t : window.execute("return window.__floor.samples;")) {
      floor_ms.push_back(t[3].get<double>() - t[0].get<double>());
      floor_frame_ms.push_back(t[3].get<double>() - t[2].get<double>());
      floor_split.add("to_the_answer", t[1].get<double>() - t[0].get<double>());
      floor_split.add("to_the_page_change", t[2].get<double>() - t[1].get<double>());
      floor_split.add("frame", t[3].get<double>() - t[2].get<double>());
    }
    window.execute("window.__bench.stop(); return null;");
    state.SetIterationTime(percentile(results_ms, 0.5) / 1e3);
  }
  // The bare search, on a pool of its own over the device's files.
  auto pool = kavren::db::init_device(r->device->data_dir(), 1);
  if (!pool) {
    state.SkipWithError(pool.error().full().c_str());
    return;
  }
  support::ManualClock clock(support::Instant::from_unix(1'750'000'000));
  for (const auto& q : queries()) {
    const auto start = std::chrono::steady_clock::now();
    auto page = kavren::dict::paginate_entries(*pool, r->lang, q, std::nullopt, std::nullopt, clock);
    bare_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!page) {
      state.SkipWithError(page.error().full().c_str());
      return;
    }
  }
  r->samples["bridge_ms"] = bridge_ms;
  r->samples["bare_ms"] = bare_ms;
  r->samples["floor_ms"] = floor_ms;
  r->samples["floor_frame_ms"] = floor_frame_ms;
  put_spread(state, "", results_ms);
  put_spread(state, "bridge_", bridge_ms);
  for (const auto& [name, q, target] : {std::tuple{"p50", 0.5, 25.0}, std::tuple{"p95", 0.95, 50.0}}) {
    const double figure = percentile(results_ms, q);
    verdict(fmt::format("Enter -> results drawn {} ms", name), figure, fmt::format("bridge {}", name),
            percentile(bridge_ms, q), fmt::format("<= {:.0f} ms", target), figure <= target);
  }
  // The frame floor beside the share of the target that it alone takes.
  for (const auto& [name, q, target] : {std::tuple{"p50", 0.5, 25.0}, std::tuple{"p95", 0.95, 50.0}}) {
    const double frame = percentile(floor_frame_ms, q);
    const std::string what = fmt::format("trivial change -> frame {} ms", name);
    put_verdict(what, fmt::format("{:<34} {:8.1f}   Enter -> it drawn {:8.1f}   {:3.0f}% of the {:.0f} ms target", what,
                                  frame, percentile(floor_ms, q), 100 * frame / target, target));
  }
  r->frame_floor_ms = percentile(keys_ms, 0.5);
  put_spread(state, "bare_", bare_ms);
  put_spread(state, "key_", keys_ms);
  put_spread(state, "floor_", floor_ms);
  put_spread(state, "floor_frame_", floor_frame_ms);
  state.counters["answer_p50_KiB"] = percentile(answer_kb, 0.5);
  split.put(state);
  floor_split.put(state, "floor_split_");
  state.counters["queries"] = static_cast<double>(results_ms.size());
  state.counters["dropped"] = dropped;
  state.SetLabel(r->lang + (r->whole ? ", whole dictionary" : ", sample dictionary"));
}

void GradeToNextCard(benchmark::State& state) {
  Run* r = run(state);
  if (!r) return;
  auto& window = r->device->window();
  std::vector<double> next_ms, answers, parse_ms;
  Split split;
  double end_ms = 0;
  for (auto _ : state) {
    r->next("nav a[href='/review']");
    if (!r->device->wait_for("[data-testid='picker']")) {
      state.SkipWithError(("no session to start: " + r->device->page_text()).c_str());
      return;
    }
    if (auto flip = window.find("[data-testid='picker'] button[value='flip']")) window.click(*flip);
    if (auto all = window.find("[data-testid='picker'] button[value='null']")) window.click(*all);
    r->next("[data-testid='picker'] > button");
    while (true) {
      if (!r->device->wait_for("[data-testid='review-card'][data-phase='front'], [data-testid='completion']")) {
        state.SkipWithError(("no card: " + r->device->page_text()).c_str());
        return;
      }
      if (window.find("[data-testid='completion']")) break;
      auto show = window.find_with_text("button", "Show Answer");
      if (!show) {
        state.SkipWithError("no Show Answer button");
        return;
      }
      window.click(*show);
      auto knew = r->device->wait_for("button[aria-label='I knew it']");
      if (!knew) {
        state.SkipWithError("no grade buttons");
        return;
      }
      // A user grades the back they see: the click comes once its frame is drawn.
      window.execute(page_script("return afterFrame().then(() => null);"));
      window.execute(page_script(ARM_GRADE));
      window.click(*knew);
      const json graded = window.execute("return window.__grade;");
      if (graded.value("what", "") == "end") {
        end_ms = graded.value("ms", 0.0);
        break;
      }
      next_ms.push_back(graded.value("ms", 0.0));
      r->samples["grades"].push_back(graded);
      if (const auto& pieces = graded["split"]; pieces.is_array() && pieces.size() == 3) {
        split.add("to_the_page_change", pieces[0].get<double>());
        // The frame: till its callbacks start, then its rendering.
        split.add("to_the_frame", pieces[1].get<double>());
        split.add("rendering", pieces[2].get<double>());
      }
      if (const auto& p = graded["parsed"]; p.is_array() && p.size() == 2) {
        answers.push_back(p[0].get<double>());
        parse_ms.push_back(p[1].get<double>());
      }
    }
    state.SetIterationTime(percentile(next_ms, 0.5) / 1e3);
  }
  r->samples["grade_ms"] = next_ms;
  put_spread(state, "", next_ms);
  for (const auto& [name, q] : {std::pair{"p50", 0.5}, std::pair{"p95", 0.95}}) {
    const double figure = percentile(next_ms, q);
    verdict(fmt::format("grade -> next card {} ms", name), figure, "key -> frame p50", r->frame_floor_ms, "<= 50 ms",
            figure <= 50);
  }
  split.put(state);
  // The bridge's answers the page parsed between the click and the frame.
  state.counters["answers_before_the_frame_p50"] = percentile(answers, 0.5);
  state.counters["answers_before_the_frame_max"] = answers.empty() ? 0 : *std::ranges::max_element(answers);
  put_spread(state, "their_parse_", parse_ms);
  state.counters["to_the_end_ms"] = end_ms;
  state.counters["grades"] = static_cast<double>(next_ms.size());
}

// The agent between two ticks, its heap trimmed. A tick reads both databases
// through its cache (their integrity checks) and gives the pages back only
// at its end, so a look during one sees the tick, not the idle agent.
std::optional<Resident> idle_agent(const e2e::Device& device, pid_t agent) {
  struct Ticks {
    size_t started = 0, ended = 0;
    double last_end_ms = 0;
  };
  const auto ticks = [&] {
    const std::string log = device.log();
    // "sync agent tick" also begins the lines of a tick's end and of a skipped one.
    const auto lines = logged_times(log, agent, "sync agent tick").size();
    const auto ends = logged_times(log, agent, "sync agent tick complete");
    const auto skips = logged_times(log, agent, "sync agent tick skipped").size();
    return Ticks{lines - ends.size() - skips, ends.size(), ends.empty() ? 0.0 : ends.back()};
  };
  const auto deadline = std::chrono::steady_clock::now() + 4 * e2e::AGENT_PERIOD;
  while (std::chrono::steady_clock::now() < deadline) {
    const Ticks before = ticks();
    const auto now_ms = static_cast<double>(support::system_clock().now().unix_millis());
    // Settled: as many ticks ended as started, the last a second ago (its trim done).
    if (before.ended > 0 && before.started == before.ended && now_ms - before.last_end_ms >= 1000) {
      Resident m = resident(agent);
      if (ticks().started == before.started) return m;
    }
    std::this_thread::sleep_for(250ms);
  }
  return std::nullopt;
}

void ResidentMemory(benchmark::State& state, const char* which) {
  Run* r = run(state);
  if (!r) return;
  for (auto _ : state) {
  }
  std::optional<Resident> m;
  if (std::string_view(which) == "agent_idle") {
    auto agents = r->device->agents();
    if (agents.size() != 1 || !r->device->logged("sync agent tick complete")) {
      state.SkipWithError(fmt::format("{} agents, ticked: {}", agents.size(), r->device->logged("sync agent tick complete")).c_str());
      return;
    }
    m = idle_agent(*r->device, agents.front());
    if (!m) {
      state.SkipWithError("the agent was never between two ticks");
      return;
    }
  } else if (auto it = r->memory.find(which); it != r->memory.end()) {
    m = it->second;
  }
  if (!m) {
    state.SkipWithError("not measured");
    return;
  }
  const std::string name(which);
  std::string line = fmt::format("{:<34} RSS {:7.1f} MiB   PSS {:7.1f} MiB   (anon {:.1f}: system allocator {:.1f}, engine's {:.1f}",
                                 name, m->rss, m->pss, m->anon, m->system_malloc, m->engine_anon());
  if (m->js_heap) line += fmt::format(" with the script heap {:.1f}", *m->js_heap);
  line += fmt::format(", code {:.1f}, libraries' data {:.1f}; files {:.1f})", m->jit, m->anon_in_files, m->file);
  verdicts().emplace_back(name, std::move(line));
  if (name == "agent_idle") {
    verdict("idle agent PSS MiB", m->pss, "none", 0, "<= 30 MiB", m->pss <= 30);
  } else if (name == "web_process_after_searches") {
    if (auto launched = r->memory.find("web_process_after_launch"); launched != r->memory.end()) {
      verdict("web process after searches RSS MiB", m->rss, "after launch", launched->second.rss, "<= 1.2x floor",
              m->rss <= 1.2 * launched->second.rss);
      verdict("web process after searches PSS MiB", m->pss, "after launch", launched->second.pss, "<= 1.2x floor",
              m->pss <= 1.2 * launched->second.pss);
      // Where the growth is: the engine's and its libraries' memory, or the
      // script heap that the page's objects live in.
      const Resident& a = launched->second;
      std::string growth = fmt::format("{:<34} {:+8.1f}   anon {:+.1f} (system allocator {:+.1f}, engine's {:+.1f}",
                                       "web process growth MiB", m->rss - a.rss, m->anon - a.anon,
                                       m->system_malloc - a.system_malloc, m->engine_anon() - a.engine_anon());
      if (m->js_heap && a.js_heap) growth += fmt::format(" with the script heap {:+.1f}", *m->js_heap - *a.js_heap);
      growth += fmt::format(", code {:+.1f}), files {:+.1f}", m->jit - a.jit, m->file - a.file);
      put_verdict("web process growth MiB", std::move(growth));
    }
  }
  state.counters["rss_MiB"] = m->rss;
  state.counters["anon_MiB"] = m->anon;
  state.counters["file_MiB"] = m->file;
  state.counters["shmem_MiB"] = m->shmem;
  state.counters["pss_MiB"] = m->pss;
  state.counters["anon_in_files_MiB"] = m->anon_in_files;
  state.counters["system_malloc_MiB"] = m->system_malloc;
  state.counters["engine_anon_MiB"] = m->engine_anon();
  state.counters["jit_MiB"] = m->jit;
  if (m->js_heap) state.counters["js_heap_MiB"] = *m->js_heap;
}

BENCHMARK(LaunchToFirstData)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(KeystrokeToResults)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(GradeToNextCard)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(ResidentMemory, window_after_launch, "window_after_launch")->Iterations(1);
BENCHMARK_CAPTURE(ResidentMemory, web_process_after_launch, "web_process_after_launch")->Iterations(1);
BENCHMARK_CAPTURE(ResidentMemory, network_process_after_launch, "network_process_after_launch")->Iterations(1);
BENCHMARK_CAPTURE(ResidentMemory, window_after_searches, "window_after_searches")->Iterations(1);
BENCHMARK_CAPTURE(ResidentMemory, web_process_after_searches, "web_process_after_searches")->Iterations(1);
BENCHMARK_CAPTURE(ResidentMemory, network_process_after_searches, "network_process_after_searches")->Iterations(1);
BENCHMARK_CAPTURE(ResidentMemory, agent_idle, "agent_idle")->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == EMPTY_PAGE_FLAG) return empty_page_process();
  bench::in_session(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_verdicts();
  delete the_run;
  return 0;
}
