// A new user's first hour in the real window, against the development
// server: each step a test, in order, on one shared world (two devices and
// the server). MEKLO_E2E_WITH narrows a run to the steps that need only the
// parts it names (unset or "all": every step):
//   commands  the window's command dispatcher and dictionary provisioning
//   session   the account commands, sign-in, sign-out and the account's synchronisation
//   agent     the agent's autostart entry and its start from the window
//   updater   the update loop and its install
// MEKLO_E2E_FULL=1 serves the whole dictionary instead of a sample.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "harness.hpp"
#include "kavren/db.hpp"
#include "kavren/dict/artifact.hpp"
#include "kavren/settings.hpp"
#include "meklo_lib/autostart.hpp"
#include "meklo_lib/config.hpp"
#include "meklo/masked_keys.hpp"
#include "support/secret.hpp"
#include "support/version.hpp"
#include "support_testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Device;
using e2e::DevServer;
namespace fs = std::filesystem;

// WebDriver's key for Enter.
constexpr const char* ENTER = "\xEE\x80\x87";

// The windows' review heartbeat intervals.
constexpr std::chrono::milliseconds ONE_HEARTBEAT = 10s;
constexpr std::chrono::milliseconds TWO_HEARTBEAT = 3s;

bool with(const std::string& part) {
  const char* v = std::getenv("MEKLO_E2E_WITH");
  if (!v) v = "all";
  std::set<std::string> parts;
  std::istringstream in(v);
  for (std::string p; std::getline(in, p, ',');) parts.insert(p);
  return parts.contains("all") || parts.contains(part);
}

// The words the steps look up and save. 犬's first gloss holds a remark
// within a remark: "dog (Canis (lupus) familiaris)"; こどもの日's a remark
// with a ";" inside: "Children's Day (national holiday; May 5)".
constexpr const char* WORDS[] = {"食べる", "飲む", "水", "本", "犬", "こどもの日"};

struct World {
  support_testing::TempDir root;
  bool full = e2e::env_is("MEKLO_E2E_FULL", "1");
  std::string email = fmt::format("e2e-{}-{}@example.org", ::getpid(), std::time(nullptr));
  std::unique_ptr<DevServer> server;
  // The display's Japanese input method, which the first device's window
  // uses (none where the machine has none: `no_input_method` says why).
  std::unique_ptr<e2e::InputMethod> input_method;
  std::string no_input_method;
  std::unique_ptr<Device> one, two;
  // The update's own (made by its step): a server that offers a release,
  // and a device that runs a copy of the program.
  std::unique_ptr<DevServer> feed;
  std::unique_ptr<Device> updating;

  World() {
    const fs::path server_dir = root.path() / "server";
    const fs::path edict = full ? fs::path("/usr/share/edict/edict")
                                : e2e::sample_edict(root.path() / "edict", 200, {std::begin(WORDS), std::end(WORDS)});
    // The first download of the artifact stalls half way until a step lets
    // it go on, so that its progress can be seen.
    std::vector<std::string> args{
        "--user", email, "--fault",
        fmt::format(R"({{"route":"/artifacts/*","times":1,"silent":"body","after_bytes":{}}})",
                    full ? 96 << 20 : 300'000)};
    // The second edition leaves the steps' words alone.
    for (const char* word : WORDS) args.insert(args.end(), {"--keep-word", word});
    server = e2e::serve(server_dir, edict, full, args);
    // Each device runs a copy of its own: the program starts an agent only
    // when none of its user runs that executable, and other tests' agents
    // of the built program may be running.
    input_method = e2e::InputMethod::start(root.path() / "ibus", no_input_method);
    // Heartbeats sooner than a user's half minute, so that the steps that
    // wait for them wait seconds. Device one's come less often than two's:
    // in the hand-over two takes the session and finishes it between two of
    // one's, and a heartbeat of one in between would find it taken, not
    // ended; a slow machine does that in a few seconds (the step prints how
    // long it took).
    for (auto [device, name] : {std::pair{&one, "one"}, std::pair{&two, "two"}}) {
      e2e::DeviceOptions options{.executable = e2e::program_copy(root.path() / "programs" / name / "meklo"),
                                 .heartbeat = device == &one ? ONE_HEARTBEAT : TWO_HEARTBEAT};
      if (input_method && device == &one) options.env = input_method->env();
      *device = std::make_unique<Device>(name, root.path(), *server, fs::path(MEKLO_ARTIFACTS), std::move(options));
    }
  }
  // The logs of a failed run, beside its screenshots (after the search for
  // secrets has read them in place).
  void keep_logs() const {
    const fs::path to = fs::path(MEKLO_ARTIFACTS) / "logs";
    fs::create_directories(to);
    std::error_code ignored;
    fs::copy_file(server->log_path(), to / "server.log", fs::copy_options::overwrite_existing, ignored);
    for (const Device* d : {one.get(), two.get(), updating.get()}) {
      if (!d) continue;
      const std::string name = d->home().filename().string();
      for (const auto& log : {d->data_dir() / "log/meklo.log", d->home() / "driver.log"}) {
        fs::copy_file(log, to / (name + "-" + log.filename().string()), fs::copy_options::overwrite_existing, ignored);
      }
    }
  }
  // Every folder the run wrote into.
  [[nodiscard]] std::vector<fs::path> written() const {
    std::vector<fs::path> dirs{one->home(), two->home(), server->log_path(), fs::path(MEKLO_ARTIFACTS)};
    if (updating) dirs.insert(dirs.end(), {updating->home(), feed->log_path()});
    return dirs;
  }
};

World* world = nullptr;
std::string world_failure;
bool broken = false;

// Skips the step when the build lacks a part it needs.
#define NEEDS(part) \
  if (!with(part)) GTEST_SKIP() << "needs " << (part) << " (MEKLO_E2E_WITH=" << (part) << ")"

class FirstHour : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fs::remove_all(MEKLO_ARTIFACTS);
    try {
      world = new World();
    } catch (const std::exception& e) {
      world_failure = e.what();
    }
  }
  static void TearDownTestSuite() {
    if (world && broken) world->keep_logs();
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(world) << world_failure;
    // The search for secrets covers whatever the steps before it wrote.
    const bool last = std::string_view(::testing::UnitTest::GetInstance()->current_test_info()->name()).starts_with("Step10");
    if (broken && !last) GTEST_SKIP() << "an earlier step failed";
  }
  void TearDown() override {
    if (!HasFailure()) return;
    broken = true;
    // What the window showed when the step failed.
    if (world && world->one->window_open()) {
      try {
        world->one->screenshot(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                               "-failed");
      } catch (const std::exception& e) {
        ADD_FAILURE() << "no screenshot of the failure: " << e.what();
      }
    }
  }
  Device& one() { return *world->one; }
};

// The first search result whose text holds `headword`.
std::optional<std::string> result_with(Device& device, const std::string& headword) {
  std::optional<std::string> found;
  e2e::eventually([&] { return (found = device.window().find_with_text("li[data-result]", headword)).has_value(); },
                  20s);
  return found;
}

// Types `query` into the title bar's search and sends it; `result` is the
// first result showing `headword`. A kana query with its `romaji` is typed
// on the display's keyboard through the input method, where one runs.
void search(Device& device, const std::string& query, const std::string& headword, std::string& result,
            const std::string& romaji = {}) {
  auto box = device.wait_for("#titlebar-search");
  ASSERT_TRUE(box) << device.page_text();
  device.window().clear(*box);
  if (!romaji.empty() && world->input_method && &device == world->one.get()) {
    device.window().click(*box);
    const auto pid = device.window_process();
    ASSERT_TRUE(pid);
    e2e::focus_window_of(*pid);
    e2e::press_keys({"ctrl+j"});
    e2e::type_keys(romaji);
    e2e::press_keys({"Return", "ctrl+j"});  // the commit, then kana off
    ASSERT_TRUE(e2e::eventually([&] { return device.window().execute("return document.activeElement.value;") == query; },
                                10s))
        << device.window().execute("return document.activeElement.value;");
    e2e::press_keys({"Return"});
  } else {
    device.window().type(*box, query + ENTER);
  }
  // Results of the previous query must not pass for this one's.
  ASSERT_TRUE(e2e::eventually([&] {
    return device.window().execute("return new URLSearchParams(location.search).get('q');") == query;
  }, 10s)) << device.window().url();
  auto found = result_with(device, headword);
  ASSERT_TRUE(found) << device.page_text();
  result = *found;
}

// On onboarding screen `screen`, follows its way on (`next`).
void onboard(Device& device, const std::string& screen, const std::string& next) {
  ASSERT_TRUE(device.wait_for(fmt::format("[data-screen='{}']", screen))) << device.page_text();
  auto on = device.wait_for(fmt::format("[data-screen='{}'] {}", screen, next));
  ASSERT_TRUE(on) << device.page_text();
  device.window().click(*on);
}

// Follows the sidebar to `path`.
void go(Device& device, const std::string& path) {
  auto link = device.wait_for(fmt::format("nav a[href='{}']", path));
  ASSERT_TRUE(link) << device.page_text();
  device.window().click(*link);
  ASSERT_TRUE(e2e::eventually([&] { return device.window().url().ends_with(path); }, 10s)) << device.window().url();
}

// The live (not deleted) records of one of the account's feeds on the server.
std::vector<nlohmann::json> on_server(const std::string& feed, const std::string& token) {
  std::vector<nlohmann::json> out;
  const auto page = world->server->get(fmt::format("/{}/modifications", feed), token);
  if (!page.is_object() || !page.contains("entries")) return out;
  for (const auto& e : page["entries"]) {
    if (e.value("deleted_at", nlohmann::json()).is_null()) out.push_back(e);
  }
  return out;
}

// Signs in from the account screen through the device's browser.
void sign_in(Device& device) {
  ASSERT_NO_FATAL_FAILURE(go(device, "/account"));
  auto button = device.wait_for("[data-screen='account'] [data-block='sign-in']");
  ASSERT_TRUE(button) << device.page_text();
  const size_t browsed = device.browsed().size();
  device.window().click(*button);
  ASSERT_TRUE(device.wait_for("[data-screen='account'] [data-block='account']", 60s))
      << device.page_text() << "\n" << device.log();
  EXPECT_GT(device.browsed().size(), browsed);
  EXPECT_TRUE(device.wait_for_text("[data-block='account']", world->email));
  EXPECT_FALSE(device.token().empty());
}

// The wordbook's count of cards being learnt, once it shows `count`.
bool learning_count_is(Device& device, const std::string& count) {
  return e2e::eventually([&] {
    return device.window().execute(
               "const c = document.querySelector(\"[data-section='learning'] [data-testid='count']\");"
               "return c ? c.innerText.trim() : null;") == count;
  }, 60s);
}

// The local date, as the program's calendar counts it.
std::string local_date() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%F", &tm);
  return text;
}

// The device's dictionary is installed. A store opened afresh each time: the
// install puts a new dictionary file in place, which an open connection
// keeps missing.
bool provisioned(const Device& device) {
  auto store = kavren::db::init_device(device.data_dir(), 1);
  if (!store) return false;
  auto installed = kavren::dict::artifact::is_provisioned(*store, store->health());
  return installed && *installed;
}

TEST_F(FirstHour, Step01FirstStartOpensTheWindow) {
  auto& window = one().open_window();
  EXPECT_TRUE(window.url().starts_with("meklo://")) << window.url();
  ASSERT_TRUE(e2e::eventually([&] { return one().logged("setup complete"); }, 60s)) << one().log();
  EXPECT_TRUE(one().logged("dictionary not provisioned; starting sync"));
  // What the sheet showed, as the page changes.
  window.execute(R"(
    window.__sheet = [];
    const look = () => {
      const bar = document.querySelector('[data-testid="sync-progress"]');
      const text = bar && bar.closest('[role="dialog"]') ? bar.closest('[role="dialog"]').innerText : null;
      if (text && window.__sheet[window.__sheet.length - 1] !== text) window.__sheet.push(text);
    };
    new MutationObserver(look).observe(document.documentElement, {subtree: true, childList: true, characterData: true, attributes: true});
    look();)");
  one().screenshot("01-first-start");
}

// With no dictionary chosen the page opens on the onboarding, which lies
// outside the frame and its download sheet: the newcomer walks it while the
// dictionary downloads (the server holds the download half way), and the
// home screen's sheet then shows the progress until the install ends.
TEST_F(FirstHour, Step01TheOnboardingThenTheDictionaryInstallsWithProgress) {
  NEEDS("commands");
  NEEDS("session");  // the frame reads the account
  auto& window = one().window();
  ASSERT_TRUE(one().wait_for("[data-screen='onboard-locale']", 30s)) << one().page_text();
  one().screenshot("01-onboarding");
  ASSERT_NO_FATAL_FAILURE(onboard(one(), "onboard-locale", "a[href='/onboard/dictionaries']"));
  ASSERT_NO_FATAL_FAILURE(onboard(one(), "onboard-dictionaries", "button[type='submit']"));
  ASSERT_TRUE(one().wait_for("[data-screen='onboard-login']")) << one().page_text();
  one().screenshot("01-onboarding-login");
  // Sign-up left for later.
  ASSERT_NO_FATAL_FAILURE(onboard(one(), "onboard-login", "a[href='/home']"));
  ASSERT_TRUE(one().wait_for("[data-screen='home']", 30s)) << one().page_text();

  ASSERT_TRUE(e2e::eventually([&] { return window.find("[role='dialog'] [data-testid='sync-progress']").has_value(); }))
      << one().page_text() << "\n" << one().log();
  // Progress is counted in whole mebibytes: the sample's stays at none.
  if (world->full) {
    EXPECT_TRUE(one().wait_for_text("[role='dialog']", "%")) << one().page_text();
  }
  one().screenshot("01-download-sheet");
  ASSERT_EQ(world->server->del("/_dev/faults"), 204);

  ASSERT_TRUE(e2e::eventually(
      [&] { return provisioned(one()); },
      world->full ? 600s : 120s))
      << one().log();
  ASSERT_TRUE(e2e::eventually([&] { return !window.find("[data-testid='sync-progress']"); }, 30s)) << one().page_text();
  const auto sheet = window.execute("return window.__sheet;");
  EXPECT_TRUE(std::any_of(sheet.begin(), sheet.end(), [](const auto& text) {
    return text.template get<std::string>().find("Downloading the dictionary") != std::string::npos;
  })) << sheet.dump();
  one().screenshot("01-installed");
}

// Where no browser opens, the sign-in address is shown: one click in its
// field selects it all in the engine's own handling of the mouse, and
// Ctrl+C copies it.
TEST_F(FirstHour, Step01BWithoutABrowserOneClickAndCtrlCCopyTheSignInAddress) {
  NEEDS("session");
  auto& window = one().window();
  const auto pid = one().window_process();
  ASSERT_TRUE(pid);
  // The browser's program cannot be started: the open fails at once.
  const fs::path browser = one().home() / "bin/e2e-browser";
  fs::permissions(browser, fs::perms::owner_read | fs::perms::owner_write);
  struct Restore {
    fs::path path;
    ~Restore() { fs::permissions(path, fs::perms::owner_all); }
  } restore{browser};
  ASSERT_NO_FATAL_FAILURE(go(one(), "/account"));
  auto button = one().wait_for("[data-screen='account'] [data-block='sign-in']");
  ASSERT_TRUE(button) << one().page_text();
  window.click(*button);
  ASSERT_TRUE(one().wait_for("[role='dialog'] [data-testid='sign-in-address'] input")) << one().page_text() << one().log();
  const auto address = window.execute("return document.querySelector(\"[data-testid='sign-in-address'] input\").value;");
  ASSERT_TRUE(address.is_string() && address.get<std::string>().find("/authorize?") != std::string::npos) << address;
  EXPECT_EQ(window.execute("return document.activeElement && document.activeElement.matches(\"[data-testid='sign-in-address'] input\");"),
            false) << "the field has the focus before any click";
  const auto at = window.execute(R"(
    const el = document.querySelector("[data-testid='sign-in-address'] input");
    const r = el.getBoundingClientRect();
    const dx = (window.outerWidth - window.innerWidth) / 2, dy = window.outerHeight - window.innerHeight - dx;
    return [Math.round(r.left + r.width / 2 + dx), Math.round(r.top + r.height / 2 + dy)];)");
  ASSERT_TRUE(at.is_array());
  e2e::focus_window_of(*pid);
  e2e::click_window_of(*pid, at[0].get<int>(), at[1].get<int>(), 1);
  const std::string selected = R"(
    const el = document.querySelector("[data-testid='sign-in-address'] input");
    return [document.activeElement === el, el.selectionStart, el.selectionEnd, el.value.length];)";
  EXPECT_TRUE(e2e::eventually([&] {
    const auto s = window.execute(selected);
    return s[0] == true && s[1] == 0 && s[2] == s[3];
  }, 10s)) << window.execute(selected);
  one().screenshot("01b-sign-in-address-clicked");
  e2e::press_keys({"ctrl+c"});
  std::string copied;
  EXPECT_TRUE(e2e::eventually([&] { return (copied = e2e::clipboard_text()) == address.get<std::string>(); }, 10s))
      << copied;
  one().screenshot("01b-sign-in-address-copied");
  e2e::press_keys({"Escape"});
  EXPECT_TRUE(e2e::eventually([&] { return !window.find("[role='dialog']").has_value(); }, 10s)) << one().page_text();
}

// Chooses the interface's language from the sidebar's menu.
void choose_locale(Device& device, const std::string& name) {
  auto menu = device.wait_for("aside button[aria-haspopup='menu']");
  ASSERT_TRUE(menu) << device.page_text();
  device.window().click(*menu);
  ASSERT_TRUE(device.wait_for("[role='menuitemradio']")) << device.page_text();
  auto item = device.window().find_with_text("[role='menuitemradio']", name);
  ASSERT_TRUE(item) << device.page_text();
  device.window().click(*item);
}

// The Japanese interface walked screen by screen: the words the page draws
// in Japanese text hold no English of the interface's own (the entry's
// English is the entry's, marked as such). What is left is listed in
// <artifacts>/01c-english-left.txt.
TEST_F(FirstHour, Step01CTheJapaneseInterfaceSpeaksJapaneseOnEveryScreen) {
  NEEDS("commands");
  NEEDS("session");
  auto& window = one().window();
  ASSERT_NO_FATAL_FAILURE(choose_locale(one(), "日本語"));
  ASSERT_TRUE(e2e::eventually([&] { return window.execute("return document.documentElement.lang;") == "ja"; }, 10s));
  // Latin words in text the page marks as Japanese, by screen.
  const std::string english_left = R"(
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || !el.getClientRects().length || el.closest('[lang]')?.getAttribute('lang') !== 'ja') continue;
      const words = (n.textContent.match(/[A-Za-z][A-Za-z-]{2,}/g) || []);
      for (const w of words) out.push(w);
    }
    return [...new Set(out)];)";
  std::string left;
  for (const std::string path : {"/home", "/wordbook", "/review", "/account"}) {
    ASSERT_NO_FATAL_FAILURE(go(one(), path));
    const std::string name = path.substr(1);
    ASSERT_TRUE(one().wait_for(fmt::format("[data-screen='{}']", name))) << one().page_text();
    one().screenshot("01c-ja-" + name);
    left += path + " " + window.execute(english_left).dump() + "\n";
  }
  std::string result;
  ASSERT_NO_FATAL_FAILURE(search(one(), "食べる", "食べる", result));
  ASSERT_TRUE(one().wait_for("[data-testid='inflection-table']")) << one().page_text();
  one().screenshot("01c-ja-dictionary");
  const auto seen = window.execute(R"(
    return {
      tabs: [...document.querySelectorAll("[role='tab']")].map((t) => t.innerText),
      pos: [...document.querySelectorAll("[data-testid='part-of-speech']")].map((p) => p.innerText),
      forms: [...document.querySelectorAll("[data-testid='inflection-table'] [data-form]")].map((c) => c.innerText),
    };)");
  left += "/dict " + window.execute(english_left).dump() + "\n";
  fs::create_directories(MEKLO_ARTIFACTS);
  std::ofstream(fs::path(MEKLO_ARTIFACTS) / "01c-english-left.txt") << left << seen.dump(2) << "\n";
  const std::string shown = seen.dump();
  for (const char* english : {"EN-JP", "NOUN", "VERB", "Infinitive", "Past"}) {
    EXPECT_EQ(shown.find(english), std::string::npos) << english << " in " << seen.dump(2);
  }
  EXPECT_NE(shown.find("英和"), std::string::npos) << seen.dump(2);
  EXPECT_NE(shown.find("動詞"), std::string::npos) << seen.dump(2);
  // Back to English for the steps that follow.
  ASSERT_NO_FATAL_FAILURE(choose_locale(one(), "English"));
  ASSERT_TRUE(e2e::eventually([&] { return window.execute("return document.documentElement.lang;") == "en"; }, 10s));
  ASSERT_NO_FATAL_FAILURE(go(one(), "/home"));
}

TEST_F(FirstHour, Step02SearchFindsTheVerbFromItsFormsAndShowsItsEntry) {
  NEEDS("commands");
  NEEDS("session");  // the frame and the dictionary screen read the account
  ASSERT_TRUE(one().wait_for("[data-screen='home']", 30s)) << one().page_text();
  one().screenshot("02-home");
  for (const auto& [query, romaji] : std::vector<std::pair<std::string, std::string>>{
           {"たべました", "tabemasita"}, {"tabemasita", ""}, {"食べた", ""}}) {
    SCOPED_TRACE(query);
    std::string result;
    ASSERT_NO_FATAL_FAILURE(search(one(), query, "食べる", result, romaji));
    one().screenshot(fmt::format("02-search-{}", query));
  }
  // Read in one look: the list is drawn anew whenever its query is fetched
  // again, which leaves elements found before it stale.
  const auto shown = one().window().execute(
      "const li = [...document.querySelectorAll('li[data-result]')].find((li) => li.innerText.includes(arguments[0]));"
      "return li ? li.innerText : null;",
      {"食べる"});
  ASSERT_TRUE(shown.is_string()) << one().page_text();
  const std::string text = shown.get<std::string>();
  EXPECT_NE(text.find("たべる"), std::string::npos) << text;
  EXPECT_NE(text.find("eat"), std::string::npos) << text;
  EXPECT_TRUE(one().window().execute(
                  "return [...document.querySelectorAll('li[data-result]')].some((li) => li.innerText.includes('食べる') && "
                  "li.querySelector('[data-testid=\"inflection-table\"]'));")
                  .get<bool>());
  one().screenshot("02-entry");
}

// English words as a learner looks them up lead with their usual Japanese
// word; the sample has no rival words to rank them against.
TEST_F(FirstHour, Step02EnglishWordsLeadWithTheirUsualJapaneseWord) {
  NEEDS("commands");
  NEEDS("session");
  if (!world->full) GTEST_SKIP() << "needs the whole dictionary (MEKLO_E2E_FULL=1)";
  struct Case {
    std::string word, usual, rival;  // the rival led before
  };
  const std::vector<Case> cases = {
      {"job", "仕事", "事務"},     {"station", "駅", "署"}, {"send", "送る", "回す"}, {"weather", "天気", "日和"},
      {"road", "道路", "通り"}, {"man", "男性", "人"}};
  for (const auto& [word, usual, rival] : cases) {
    SCOPED_TRACE(word);
    std::string result;
    ASSERT_NO_FATAL_FAILURE(search(one(), word, word, result));
    const auto first = one().window().execute(
        "const li = [...document.querySelectorAll('li[data-result]')].find((li) => li.innerText.includes(arguments[0]));"
        "return li ? li.innerText : null;",
        {word});
    ASSERT_TRUE(first.is_string()) << one().page_text();
    const std::string text = first.get<std::string>();
    ASSERT_NE(text.find(usual), std::string::npos) << text;
    EXPECT_LT(text.find(usual), text.find(rival)) << text;
    one().screenshot(fmt::format("02-english-{}", word));
  }
}

TEST_F(FirstHour, Step03SavedWordsAreListedInTheWordbook) {
  NEEDS("commands");
  NEEDS("session");
  for (const std::string word : {"食べる", "飲む", "水"}) {
    SCOPED_TRACE(word);
    std::string result;
    ASSERT_NO_FATAL_FAILURE(search(one(), word, word, result));
    const std::string in_result =
        "const li = [...document.querySelectorAll('li[data-result]')].find((li) => li.innerText.includes(arguments[0]));";
    // Found afresh until the click lands: the list may be drawn anew between
    // finding the button and clicking it.
    ASSERT_TRUE(e2e::eventually([&] {
      try {
        auto li = one().window().find_with_text("li[data-result]", word);
        auto save = li ? one().window().find_in(*li, "button[aria-label='Save']") : std::nullopt;
        if (save) one().window().click(*save);
        return save.has_value();
      } catch (const std::exception&) {
        return false;
      }
    }, 10s)) << one().page_text();
    // Saved: the result now offers to remove the card instead.
    ASSERT_TRUE(e2e::eventually([&] {
      return one().window().execute(in_result + "return !!li && !li.querySelector(\"button[aria-label='Save']\");",
                                    {word}) == true;
    }, 10s)) << one().page_text();
  }
  auto link = one().wait_for("nav a[href='/wordbook']");
  ASSERT_TRUE(link);
  one().window().click(*link);
  ASSERT_TRUE(learning_count_is(one(), "3")) << one().page_text();
  for (const std::string word : {"食べる", "飲む", "水"}) EXPECT_TRUE(one().wait_for_text("[data-screen='wordbook'] li[data-card]", word)) << word;
  one().screenshot("03-wordbook");
}

// What the page does with keys from the display's own keyboard (xdotool),
// through the window's input method: the title bar's Super shortcuts, a
// search composed in kana and converted, whose Enter belongs to the field
// (it starts no review session) and whose composition is no query yet, and
// Copy in the native context menu reaching the X clipboard.
TEST_F(FirstHour, Step03KeysInputMethodAndCopyInTheRealWindow) {
  NEEDS("commands");
  NEEDS("session");
  if (!world->input_method) GTEST_SKIP() << "no input method: " << world->no_input_method;
  auto& window = one().window();
  const auto pid = one().window_process();
  ASSERT_TRUE(pid);
  ASSERT_NO_FATAL_FAILURE(go(one(), "/review"));
  ASSERT_TRUE(one().wait_for("[data-testid='picker'] > button")) << one().page_text();
  // Every review card the page ever shows, and every composition's end.
  window.execute(R"(
    window.__cards = 0; window.__composed = [];
    new MutationObserver(() => { if (document.querySelector('[data-testid="review-card"]')) window.__cards++; })
      .observe(document.documentElement, {subtree: true, childList: true});
    document.addEventListener('compositionend', (e) => window.__composed.push(e.data), true);)");
  const auto q = [&] { return window.execute("return new URLSearchParams(location.search).get('q');"); };
  const auto focused = [&] { return window.execute("return document.activeElement && document.activeElement.id;"); };
  e2e::focus_window_of(*pid);

  // Super+F, as the engine reports Super, puts the focus in the search.
  e2e::press_keys({"super+f"});
  ASSERT_TRUE(e2e::eventually([&] { return focused() == "titlebar-search"; }, 10s)) << focused();
  // Kana on, "mizu" composed and converted; the first Enter commits it.
  e2e::press_keys({"ctrl+j"});
  e2e::type_keys("mizu");
  e2e::press_keys({"space"});
  one().screenshot("03-composing");
  e2e::press_keys({"Return"});
  ASSERT_TRUE(e2e::eventually([&] { return window.execute("return window.__composed.at(-1);") == "水"; }, 10s))
      << window.execute("return window.__composed;");
  EXPECT_EQ(window.execute("return document.activeElement.value;"), "水");
  EXPECT_TRUE(window.url().ends_with("/review")) << "the commit is no search: " << window.url();
  // The second Enter searches the committed text, and starts no session.
  e2e::press_keys({"Return"});
  ASSERT_TRUE(e2e::eventually([&] { return q() == "水"; }, 10s)) << window.url();
  ASSERT_TRUE(result_with(one(), "水")) << one().page_text();
  EXPECT_EQ(window.execute("return window.__cards;"), 0) << "Enter in the search started a review";
  e2e::press_keys({"ctrl+j"});  // kana off again
  one().screenshot("03-searched-through-the-input-method");

  // Super+[ and Super+] go back and forth.
  window.execute("document.activeElement.blur();");
  e2e::press_keys({"super+bracketleft"});
  ASSERT_TRUE(e2e::eventually([&] { return window.url().ends_with("/review"); }, 10s)) << window.url();
  e2e::press_keys({"super+bracketright"});
  ASSERT_TRUE(e2e::eventually([&] { return q() == "水"; }, 10s)) << window.url();
  // With Super held down, each [ goes back once more and each ] forward.
  {
    e2e::key_down("super");
    std::vector<std::string> seen;
    for (const auto& [key, at] : std::vector<std::pair<std::string, std::string>>{
             {"bracketleft", "/review"}, {"bracketleft", "/wordbook"}, {"bracketright", "/review"}}) {
      e2e::press_keys({key});
      e2e::eventually([&] { return window.url().ends_with(at); }, 10s);
      seen.push_back(window.url());
    }
    e2e::press_keys({"bracketright"});
    e2e::eventually([&] { return q() == "水"; }, 10s);
    e2e::key_up("super");
    EXPECT_TRUE(seen[0].ends_with("/review") && seen[1].ends_with("/wordbook") && seen[2].ends_with("/review") &&
                q() == "水")
        << fmt::format("{}", fmt::join(seen, " ")) << " " << window.url();
    // Where the keys left off, the steps below go on from the search.
    if (q() != "水") {
      std::string again;
      ASSERT_NO_FATAL_FAILURE(search(one(), "水", "水", again));
    }
  }

  // Copy from the native menu of a right-click on the headword.
  ASSERT_TRUE(result_with(one(), "水")) << one().page_text();
  const auto at = window.execute(R"(
    const li = [...document.querySelectorAll('li[data-result]')].find((li) => li.innerText.includes('水'));
    const word = [...li.querySelectorAll('*')].find((el) => el.children.length === 0 && el.textContent.trim() === '水');
    if (!word) return null;
    word.scrollIntoView({block: 'center'});
    const r = word.getBoundingClientRect();
    const dx = (window.outerWidth - window.innerWidth) / 2, dy = window.outerHeight - window.innerHeight - dx;
    return [Math.round(r.left + r.width / 2 + dx), Math.round(r.top + r.height / 2 + dy)];)");
  ASSERT_TRUE(at.is_array()) << one().page_text();
  e2e::click_window_of(*pid, at[0].get<int>(), at[1].get<int>(), 3);
  e2e::screenshot_display(fs::path(MEKLO_ARTIFACTS) / "03-context-menu.png");
  e2e::press_keys({"Down", "Return"});
  std::string copied;
  EXPECT_TRUE(e2e::eventually([&] { return (copied = e2e::clipboard_text()) == "水"; }, 10s)) << copied;

  // Copy in a text field with nothing selected writes nothing: what the
  // clipboard held stays until the next Copy (of the sidebar's "Home").
  window.execute(R"(
    window.__copies = [];
    const write = navigator.clipboard.writeText.bind(navigator.clipboard);
    navigator.clipboard.writeText = (text) => { window.__copies.push(text); return write(text); };
    const f = document.getElementById('titlebar-search');
    f.value = '';
    f.blur();
    window.getSelection().removeAllRanges();)");
  const auto point_of = [&](const std::string& find) {
    return window.execute(find + R"(
      const r = el.getBoundingClientRect();
      const dx = (window.outerWidth - window.innerWidth) / 2, dy = window.outerHeight - window.innerHeight - dx;
      return [Math.round(r.left + r.width / 2 + dx), Math.round(r.top + r.height / 2 + dy)];)");
  };
  for (const std::string find : {"const el = document.getElementById('titlebar-search');",
                                 "const el = document.querySelector(\"nav a[href='/home'] span\") || "
                                 "document.querySelector(\"nav a[href='/home']\");"}) {
    const auto there = point_of(find);
    ASSERT_TRUE(there.is_array()) << find;
    e2e::click_window_of(*pid, there[0].get<int>(), there[1].get<int>(), 3);
    e2e::press_keys({"Down", "Return"});
  }
  EXPECT_TRUE(e2e::eventually([&] { return (copied = e2e::clipboard_text()) == "Home"; }, 10s)) << copied;
  EXPECT_EQ(window.execute("return window.__copies;").dump(), R"(["Home"])");

  // The wordbook's search takes the committed word; an Escape during a
  // composition is the input method's, the next one only leaves the field.
  ASSERT_NO_FATAL_FAILURE(go(one(), "/wordbook"));
  auto field = one().wait_for("[data-screen='wordbook'] input[type='search']");
  ASSERT_TRUE(field) << one().page_text();
  window.click(*field);
  e2e::focus_window_of(*pid);
  e2e::press_keys({"ctrl+j"});
  e2e::type_keys("mizu");
  e2e::press_keys({"space", "Return"});
  ASSERT_TRUE(e2e::eventually([&] {
    return window.execute("return [...document.querySelectorAll(\"[data-screen='wordbook'] li[data-card]\")]"
                          ".map((li) => li.innerText.includes('水')).join();") == "true";
  }, 10s)) << one().page_text();
  const auto composed = [&] { return window.execute("return window.__composed.length;").get<int>(); };
  const int before = composed();
  e2e::type_keys("no");
  e2e::press_keys({"Escape"});
  ASSERT_TRUE(e2e::eventually([&] { return composed() == before + 1; }, 10s)) << window.execute("return window.__composed;");
  const std::string state = "const f = document.querySelector(\"[data-screen='wordbook'] input[type='search']\");"
                            "return [f.value, document.activeElement === f];";
  EXPECT_EQ(window.execute(state).dump(), R"(["水",true])");
  e2e::press_keys({"ctrl+j", "Escape"});
  EXPECT_TRUE(e2e::eventually([&] { return window.execute(state).dump() == R"(["水",false])"; }, 10s))
      << window.execute(state);
  one().screenshot("03-wordbook-searched-through-the-input-method");
  auto clear = one().wait_for("[data-screen='wordbook'] input[type='search'] ~ button");
  ASSERT_TRUE(clear);
  window.click(*clear);
  ASSERT_TRUE(learning_count_is(one(), "3")) << one().page_text();

  // The note form of 水's row: an Escape that cancels a kana conversion
  // leaves the form open on its text; on committed text Escape cancels it.
  const std::string note_form = R"(
    const a = document.querySelector("[data-screen='wordbook'] textarea");
    return a ? [a.value, document.activeElement === a] : null;)";
  ASSERT_TRUE(e2e::eventually([&] {
    return window.execute(R"(
      const li = [...document.querySelectorAll("[data-screen='wordbook'] li[data-card]")].find((li) => li.innerText.includes('水'));
      const b = li && li.querySelector("button[aria-label='Add note'], button[aria-label='Edit note']");
      if (b) b.click();
      return !!b;)") == true;
  }, 10s)) << one().page_text();
  ASSERT_TRUE(e2e::eventually([&] { return window.execute(note_form).dump() == R"(["",true])"; }, 10s))
      << window.execute(note_form);
  e2e::focus_window_of(*pid);
  const int before_note = composed();
  e2e::press_keys({"ctrl+j"});
  e2e::type_keys("memo");
  one().screenshot("03-wordbook-note-composing");
  e2e::press_keys({"Escape"});
  ASSERT_TRUE(e2e::eventually([&] { return composed() == before_note + 1; }, 10s)) << window.execute("return window.__composed;");
  EXPECT_EQ(window.execute(note_form).dump(), R"(["",true])") << "the input method's Escape closed the form";
  e2e::type_keys("mizu");
  e2e::press_keys({"space", "Return", "ctrl+j"});
  EXPECT_TRUE(e2e::eventually([&] { return window.execute(note_form).dump() == R"(["水",true])"; }, 10s))
      << window.execute(note_form);
  one().screenshot("03-wordbook-note-committed");
  e2e::press_keys({"Escape"});
  EXPECT_TRUE(e2e::eventually([&] { return window.execute(note_form).is_null(); }, 10s)) << window.execute(note_form);
}

TEST_F(FirstHour, Step04SigningInMovesTheGuestsCardsToTheAccount) {
  NEEDS("session");
  ASSERT_NO_FATAL_FAILURE(sign_in(one()));
  one().screenshot("04-signed-in");
  const std::string token = one().token();
  std::vector<nlohmann::json> cards;
  ASSERT_TRUE(e2e::eventually([&] { return (cards = on_server("cards", token)).size() == 3; }, 60s))
      << cards.size() << " cards on the server\n" << one().log();
  // The same cards: the wordbook still lists the three, now the account's.
  ASSERT_NO_FATAL_FAILURE(go(one(), "/wordbook"));
  for (const std::string word : {"食べる", "飲む", "水"}) {
    EXPECT_TRUE(one().wait_for_text("[data-screen='wordbook'] li[data-card]", word)) << word;
  }
  one().screenshot("04-wordbook-of-the-account");
}

TEST_F(FirstHour, Step05AReviewCountsOnTheHomeScreenAndReachesTheServer) {
  NEEDS("session");
  auto& window = one().window();
  ASSERT_NO_FATAL_FAILURE(go(one(), "/review"));
  auto flip = one().wait_for("[data-testid='picker'] button[role='radio'][value='flip']");
  ASSERT_TRUE(flip) << one().page_text();
  window.click(*flip);
  auto start = one().wait_for("[data-testid='picker'] > button");
  ASSERT_TRUE(start);
  const std::string day = local_date();
  window.click(*start);

  // The first card right by flipping.
  ASSERT_TRUE(one().wait_for("[data-testid='review-card'][data-mode='flip'][data-phase='front']")) << one().page_text();
  one().screenshot("05-card-front");
  auto show = one().wait_for("[data-testid='study'] button.bg-primary");
  ASSERT_TRUE(show);
  window.click(*show);
  ASSERT_TRUE(one().wait_for("[data-testid='review-card'][data-phase='revealed']")) << one().page_text();
  one().screenshot("05-card-revealed");
  // Arrows pressed in the search move its caret and grade nothing.
  {
    const auto pid = one().window_process();
    ASSERT_TRUE(pid);
    e2e::focus_window_of(*pid);
    e2e::press_keys({"super+f"});
    e2e::type_keys("ab");
    e2e::press_keys({"Left", "Right", "Left"});
    ASSERT_TRUE(e2e::eventually([&] {
      return window.execute("const f = document.activeElement;"
                            "return f && f.id === 'titlebar-search' ? f.selectionStart : null;") == 1;
    }, 10s)) << one().page_text();
    EXPECT_TRUE(window.find("[data-testid='review-card'][data-phase='revealed']")) << one().page_text();
    window.execute("const f = document.activeElement; f.blur();");
  }
  // The card's note: an Escape that cancels a kana conversion keeps the
  // field and its edit; on committed text Escape discards the edit.
  if (world->input_method) {
    const auto pid = one().window_process();
    ASSERT_TRUE(pid);
    window.execute(R"(
      window.__noteComposed = 0;
      document.addEventListener('compositionend', () => window.__noteComposed++, true);)");
    const std::string note = "const f = document.getElementById('card-note');"
                             "return f ? [f.value, document.activeElement === f] : null;";
    auto field = one().wait_for("#card-note");
    ASSERT_TRUE(field) << one().page_text();
    window.click(*field);
    e2e::focus_window_of(*pid);
    e2e::press_keys({"ctrl+j"});
    e2e::type_keys("memo");
    e2e::press_keys({"Escape"});
    ASSERT_TRUE(e2e::eventually([&] { return window.execute("return window.__noteComposed;") == 1; }, 10s));
    EXPECT_EQ(window.execute(note).dump(), R"(["",true])") << "the input method's Escape left the note";
    e2e::type_keys("mizu");
    e2e::press_keys({"space", "Return", "ctrl+j"});
    EXPECT_TRUE(e2e::eventually([&] { return window.execute(note).dump() == R"(["水",true])"; }, 10s)) << window.execute(note);
    one().screenshot("05-card-note-committed");
    e2e::press_keys({"Escape"});
    EXPECT_TRUE(e2e::eventually([&] { return window.execute(note).dump() == R"(["",false])"; }, 10s)) << window.execute(note);
    EXPECT_TRUE(window.find("[data-testid='review-card'][data-phase='revealed']")) << one().page_text();
  }
  auto knew = one().wait_for("[data-testid='study'] button.bg-success");
  ASSERT_TRUE(knew);
  window.click(*knew);

  // The second wrong by typing.
  ASSERT_TRUE(one().wait_for("[data-testid='review-card'][data-mode='flip'][data-phase='front']")) << one().page_text();
  auto to_type = one().wait_for("[data-testid='study'] button[aria-label='Type answers']");
  ASSERT_TRUE(to_type) << one().page_text();
  window.click(*to_type);
  auto field = one().wait_for("[data-testid='review-card'][data-mode='type'] ~ div form input");
  ASSERT_TRUE(field) << one().page_text();
  window.type(*field, std::string("zzzz") + ENTER);
  ASSERT_TRUE(one().wait_for("[data-testid='verdict'][data-verdict='incorrect']")) << one().page_text();
  one().screenshot("05-typed-wrong");
  window.type(*field, ENTER);
  ASSERT_TRUE(e2e::eventually([&] { return !window.find("[data-testid='verdict']"); }, 10s)) << one().page_text();
  one().screenshot("05-next-card");

  // Home: a day's streak, and today on the calendar.
  ASSERT_NO_FATAL_FAILURE(go(one(), "/home"));
  ASSERT_TRUE(e2e::eventually([&] {
    return window.execute("const t = document.querySelector('[data-screen=\"home\"] [data-tile] span.text-3xl');"
                          "return t ? t.innerText.trim() : null;") == "1";
  })) << one().page_text();
  // The calendar has a query of its own and may draw after the tile.
  nlohmann::json reviewed;
  ASSERT_TRUE(e2e::eventually([&] {
    reviewed = window.execute(
        "return [...document.querySelectorAll('[data-date]')].filter((d) => d.dataset.step !== '0').map((d) => d.dataset.date);");
    return reviewed.size() == 1;
  })) << reviewed.dump();
  const std::string after = local_date();
  EXPECT_TRUE(reviewed[0] == day || reviewed[0] == after) << reviewed.dump() << " on " << day;
  one().screenshot("05-home");
  window.execute("document.querySelector('[data-panel=\"calendar\"]').scrollIntoView();");
  one().screenshot("05-home-calendar");

  const std::string token = one().token();
  std::vector<nlohmann::json> reviews;
  ASSERT_TRUE(e2e::eventually([&] { return (reviews = on_server("reviews", token)).size() == 2; }, 60s))
      << reviews.size() << " reviews on the server\n" << one().log();
  std::set<int> ratings;
  for (const auto& r : reviews) ratings.insert(r["rating"].get<int>());
  EXPECT_EQ(ratings.size(), 2u) << "one right, one wrong";
}

TEST_F(FirstHour, Step06ASecondDeviceSeesTheCardsTheReviewsAndTheOpenSession) {
  NEEDS("session");
  Device& two = *world->two;
  // Its first start is headless: the dictionary comes before any window.
  ASSERT_EQ(two.run_program({"--sync-once"}, "sync-once"), 0) << e2e::read_text(two.home() / "sync-once.out");
  two.open_window();
  ASSERT_TRUE(e2e::eventually([&] { return two.logged("setup complete"); }, 60s)) << two.log();
  ASSERT_TRUE(two.wait_for("[data-screen='onboard-locale'], [data-screen='home']", 30s)) << two.page_text();
  two.screenshot("06-two-first-window");
  if (two.window().find("[data-screen='onboard-locale']")) {
    // The newcomer's way: the onboarding's own sign-in.
    ASSERT_NO_FATAL_FAILURE(onboard(two, "onboard-locale", "a[href='/onboard/dictionaries']"));
    ASSERT_NO_FATAL_FAILURE(onboard(two, "onboard-dictionaries", "button[type='submit']"));
    ASSERT_TRUE(two.wait_for("[data-screen='onboard-login']")) << two.page_text();
    auto go_on = two.window().find_with_text("[data-screen='onboard-login'] button", "Continue in browser");
    ASSERT_TRUE(go_on) << two.page_text();
    two.window().click(*go_on);
    ASSERT_TRUE(two.wait_for("[data-screen='home']", 60s)) << two.page_text() << "\n" << two.log();
    EXPECT_FALSE(two.token().empty());
  } else {
    ASSERT_NO_FATAL_FAILURE(sign_in(two));
  }

  // The account's three cards and two reviews.
  ASSERT_NO_FATAL_FAILURE(go(two, "/wordbook"));
  ASSERT_TRUE(learning_count_is(two, "3")) << two.page_text() << "\n" << two.log();
  two.screenshot("06-two-wordbook");
  ASSERT_NO_FATAL_FAILURE(go(two, "/home"));
  ASSERT_TRUE(e2e::eventually([&] {
    return two.window()
        .execute("return [...document.querySelectorAll('[data-date]')].some((d) => d.getAttribute('aria-label').startsWith('2 cards reviewed'));")
        .get<bool>();
  })) << two.page_text();
  two.window().execute("document.querySelector('[data-panel=\"calendar\"]').scrollIntoView();");
  two.screenshot("06-two-home");

  // Device one's session, open again there. Device two's review screen
  // resumes it and takes it over; device one hears of it at its next
  // heartbeat and takes it back, which device two hears of at its own.
  ASSERT_NO_FATAL_FAILURE(go(one(), "/review"));
  // The session comes back running, or paused when device one's window lost
  // the focus to device two's: the user resumes it.
  ASSERT_TRUE(one().wait_for("[data-testid='review-card'], [data-testid='paused-panel']")) << one().page_text();
  if (auto resume = one().window().find_with_text("[data-testid='study'] button", "Resume");
      resume && !one().window().find("[data-testid='review-card']")) {
    one().window().click(*resume);
  }
  ASSERT_TRUE(one().wait_for("[data-testid='review-card']")) << one().page_text();
  one().screenshot("06-one-reviewing");
  ASSERT_NO_FATAL_FAILURE(go(two, "/review"));
  ASSERT_TRUE(two.wait_for("[data-testid='review-card']")) << two.page_text();
  two.screenshot("06-two-resumed-the-session");
  const auto elsewhere = [](Device& device) {
    return device.window()
        .execute("const p = document.querySelector('[data-testid=\"paused-panel\"]');"
                 "return !!p && p.innerText.includes('Paused here') && p.innerText.includes('another desktop');")
        .get<bool>();
  };
  // Heartbeats come every ONE_HEARTBEAT on device one, TWO_HEARTBEAT on
  // device two; the waits are upper bounds.
  ASSERT_TRUE(e2e::eventually([&] { return elsewhere(one()); }, 45s)) << one().page_text() << "\n" << one().log();
  one().screenshot("06-one-elsewhere");
  auto take_back = one().window().find_with_text("[data-testid='study'] button", "Resume");
  ASSERT_TRUE(take_back) << one().page_text();
  one().window().click(*take_back);
  ASSERT_TRUE(one().wait_for("[data-testid='review-card']")) << one().page_text();
  ASSERT_TRUE(e2e::eventually([&] { return elsewhere(two); }, 45s)) << two.page_text() << "\n" << two.log();
  two.screenshot("06-two-elsewhere");
  EXPECT_FALSE(elsewhere(one()));

  // The hand-over: device two takes the session back and finishes it while
  // device one still studies it, just after one's heartbeat, so that one's
  // next heartbeat finds it ended. One's result then says so with the
  // session's figures, and both homes read the same figures.
  const std::string token = one().token();
  const auto holder_seen = [&] {
    const auto open = world->server->get("/reviews/session", token);
    if (!open.is_object() || !open.contains("session") || !open["session"].is_object()) return std::string();
    return open["session"].value("holder_seen_at", nlohmann::json()).dump();
  };
  const std::string seen = holder_seen();
  ASSERT_TRUE(e2e::eventually([&] { return holder_seen() != seen; }, 45s)) << "no heartbeat from device one";
  const auto hand_over_started = std::chrono::steady_clock::now();
  auto take_over = two.window().find_with_text("[data-testid='study'] button", "Resume");
  ASSERT_TRUE(take_over) << two.page_text();
  two.window().click(*take_over);
  for (int card = 0; card < 5 && !two.window().find("[data-testid='completion']"); ++card) {
    ASSERT_TRUE(two.wait_for("[data-testid='review-card'][data-phase='front'], [data-testid='completion']"))
        << two.page_text();
    if (two.window().find("[data-testid='completion']")) break;
    if (auto typed = two.window().find("[data-testid='review-card'][data-mode='type'] ~ div form input")) {
      two.window().type(*typed, std::string("zzzz") + ENTER);
      ASSERT_TRUE(two.wait_for("[data-testid='verdict']")) << two.page_text();
      two.window().type(*typed, ENTER);
    } else {
      auto show = two.wait_for("[data-testid='study'] button.bg-primary");
      ASSERT_TRUE(show) << two.page_text();
      two.window().click(*show);
      auto knew = two.wait_for("[data-testid='study'] button.bg-success");
      ASSERT_TRUE(knew) << two.page_text();
      two.window().click(*knew);
    }
    e2e::eventually([&] {
      return two.window().find("[data-testid='completion']") ||
             two.window().find("[data-testid='review-card'][data-phase='front']");
    }, 10s);
  }
  ASSERT_TRUE(two.wait_for("[data-testid='completion'][data-ended-by='drained']")) << two.page_text();
  // Two finished this long after one's heartbeat; past ONE_HEARTBEAT, one's
  // next heartbeat may have found the session taken rather than ended.
  const auto hand_over = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               hand_over_started);
  std::printf("hand-over: %lld ms against one's heartbeat of %lld ms\n", static_cast<long long>(hand_over.count()),
              static_cast<long long>(ONE_HEARTBEAT.count()));
  two.screenshot("06-two-finished");
  ASSERT_TRUE(one().wait_for("[data-testid='completion'][data-ended-by='elsewhere']", 45s))
      << "the hand-over took " << hand_over.count() << " ms against one's heartbeat of " << ONE_HEARTBEAT.count()
      << " ms\n"
      << one().page_text() << "\n" << one().log();
  // The figures a screen shows under `where`: its heading and its tiles.
  const auto tiles = [](Device& device, const std::string& where) {
    return device.window()
        .execute(R"(const t = document.querySelector(arguments[0]);
                    if (!t) return null;
                    const head = t.querySelector('span.font-medium');
                    return (head ? head.innerText.trim() + ': ' : '') + [...t.querySelectorAll('[data-stat]')]
                      .map((d) => d.dataset.stat + ' ' + d.querySelector('dd').innerText.trim()).join(', ');)",
                 nlohmann::json::array({where}))
        .dump();
  };
  const std::string result = "[data-testid='completion']";
  EXPECT_TRUE(e2e::eventually([&] { return tiles(one(), result).find("cards 3,") != std::string::npos; }, 60s))
      << tiles(one(), result);
  EXPECT_TRUE(one().window().find_with_text("[data-testid='completion'] p", "Finished on another device"));
  one().screenshot("06-one-finished-elsewhere");
  // One session, one set of figures: the device that finished shows the
  // stored session's, the other device's time in it, as device one does.
  std::string on_two_result;
  EXPECT_TRUE(e2e::eventually([&] {
    on_two_result = tiles(two, result);
    return on_two_result.find("cards 3,") != std::string::npos && on_two_result == tiles(one(), result);
  }, 60s)) << "device one: " << tiles(one(), result) << "\ndevice two: " << on_two_result;
  std::printf("results after the hand-over: one %s, two %s\n", tiles(one(), result).c_str(), on_two_result.c_str());
  two.screenshot("06-two-finished-the-sessions-figures");

  // Home on both: the day's figures of each device, alike once both synced
  // (a focus brings each window's catch-up).
  ASSERT_NO_FATAL_FAILURE(go(one(), "/home"));
  ASSERT_NO_FATAL_FAILURE(go(two, "/home"));
  const std::string today = "[data-today='complete']";
  std::string on_one, on_two;
  const bool alike = e2e::eventually([&] {
    for (Device* device : {&one(), &two}) {
      if (auto pid = device->window_process()) e2e::focus_window_of(*pid);
    }
    on_one = tiles(one(), today);
    on_two = tiles(two, today);
    return on_one != "null" && on_one == on_two && on_one.find("cards 3,") != std::string::npos;
  }, 90s);
  one().screenshot("06-one-home-after-handoff");
  two.screenshot("06-two-home-after-handoff");
  std::printf("home after the hand-over: one %s, two %s\n", on_one.c_str(), on_two.c_str());
  EXPECT_TRUE(alike) << "device one: " << on_one << "\ndevice two: " << on_two;
}

// The wordbook row of `word`'s card on `device`.
std::optional<std::string> wordbook_row(Device& device, const std::string& word) {
  std::optional<std::string> row;
  e2e::eventually([&] {
    return (row = device.window().find_with_text("[data-screen='wordbook'] li[data-card]", word)).has_value();
  }, 30s);
  return row;
}

// The cards due on the review screen: none when it says so, else the count
// of its "Everything" choice; -1 while it shows neither.
int due_on_review(Device& device) {
  return device.window()
      .execute(R"(
        const s = document.querySelector('[data-screen="review"] [data-status]');
        if (!s) return -1;
        if (s.dataset.status === 'empty') return 0;
        const all = document.querySelector('[data-testid="picker"] [role="radio"][value="null"]');
        const n = all && /(\d+)/.exec(all.textContent);
        return n ? Number(n[1]) : -1;)")
      .get<int>();
}

// The note `notes` stands in the device's own store.
bool stored_note(const Device& device, const std::string& notes) {
  auto store = kavren::db::init_device(device.data_dir(), 1);
  if (!store) return false;
  auto conn = store->get();
  if (!conn) return false;
  auto n = (*conn)->query_one<int64_t>("SELECT count(*) FROM cards WHERE notes = ?", notes);
  return n && *n > 0;
}

// The cards in the device's own store, deleted or not.
int64_t stored_cards(const Device& device) {
  auto store = kavren::db::init_device(device.data_dir(), 1);
  if (!store) return -1;
  auto conn = store->get();
  if (!conn) return -1;
  auto n = (*conn)->query_one<int64_t>("SELECT count(*) FROM cards");
  return n ? *n : -1;
}

// Opens the note form of `word`'s wordbook row; its field.
std::optional<std::string> open_note_form(Device& device, const std::string& word) {
  if (!wordbook_row(device, word)) return std::nullopt;
  device.window().execute(R"(
    const li = [...document.querySelectorAll("[data-screen='wordbook'] li[data-card]")].find((li) => li.innerText.includes(arguments[0]));
    const b = li && li.querySelector("button[aria-expanded='false']");
    if (b) b.click();)", nlohmann::json::array({word}));
  std::optional<std::string> field;
  e2e::eventually([&] {
    return (field = device.window().find_with_text("[data-screen='wordbook'] li[data-card]", word))
               .has_value() &&
           (field = device.window().find_in(*field, "form textarea")).has_value();
  }, 10s);
  return field;
}

// Saves the note form's text of `word`'s row.
void save_note(Device& device, const std::string& word, const std::string& text) {
  auto field = open_note_form(device, word);
  ASSERT_TRUE(field) << device.page_text();
  device.window().clear(*field);
  device.window().type(*field, text);
  auto row = wordbook_row(device, word);
  ASSERT_TRUE(row);
  auto save = device.window().find_in(*row, "form button[type='submit']");
  ASSERT_TRUE(save) << device.page_text();
  device.window().click(*save);
}

// The text of `word`'s wordbook row.
std::string row_text(Device& device, const std::string& word) {
  return device.window().execute(R"(
    const li = [...document.querySelectorAll("[data-screen='wordbook'] li[data-card]")].find((li) => li.innerText.includes(arguments[0]));
    return li ? li.innerText : '';)", nlohmann::json::array({word})).get<std::string>();
}

// Device two's open screens follow what device one saves, with no step of
// its user's; and a save typed on device two over a note device one changed
// meanwhile never replaces it, even while device two's page has not read the
// change yet (the page's hearing of the store's changes held).
TEST_F(FirstHour, Step06BOpenScreensFollowSyncAndASaveNeverReplacesANoteItHasNotSeen) {
  NEEDS("commands");
  NEEDS("session");
  Device& two = *world->two;
  ASSERT_TRUE(two.window_open());
  if (!one().window_open()) one().open_window();
  const auto synced_within = 4 * e2e::AGENT_PERIOD;

  // The review screen, left open, counts a card saved on device one.
  ASSERT_NO_FATAL_FAILURE(go(two, "/review"));
  int before = -1;
  ASSERT_TRUE(e2e::eventually([&] { return (before = due_on_review(two)) >= 0; }, 30s)) << two.page_text();
  two.screenshot("06b-two-review-before");
  const int64_t stored = stored_cards(two) + 1;
  std::string result;
  ASSERT_NO_FATAL_FAILURE(search(one(), "本", "本", result));
  ASSERT_TRUE(e2e::eventually([&] {
    return one().window().execute(R"(
      const li = [...document.querySelectorAll('li[data-result]')].find((li) => li.querySelector('h2')?.textContent === '本');
      if (!li) return false;
      const save = li.querySelector("button[aria-label='Save']");
      if (save) save.click();
      return !save;)") == true;
  }, 20s)) << one().page_text();
  const auto saved_at = std::chrono::steady_clock::now();
  const auto since = [](std::chrono::steady_clock::time_point t) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
  };
  int after = -1;
  long long arrived_ms = -1;
  EXPECT_TRUE(e2e::eventually([&] {
    if (arrived_ms < 0 && stored_cards(two) >= stored) arrived_ms = since(saved_at);
    // More than before: a card answered wrong earlier may fall due too, and
    // the screen reads the due list again only when it hears of a write.
    return arrived_ms >= 0 && (after = due_on_review(two)) > before;
  }, synced_within)) << before << " due before, " << after << " after\n" << two.page_text() << "\n" << two.log();
  std::printf("review on device two: %d due, then %d; in its store %lld ms after the save on device one, shown at %lld ms\n",
              before, after, arrived_ms, since(saved_at));
  two.screenshot("06b-two-review-follows-the-sync");

  // The wordbook, left open, shows a note saved on device one.
  const std::string first = "a book (saved on one)";
  ASSERT_NO_FATAL_FAILURE(go(two, "/wordbook"));
  ASSERT_TRUE(wordbook_row(two, "本")) << two.page_text();
  ASSERT_NO_FATAL_FAILURE(go(one(), "/wordbook"));
  ASSERT_NO_FATAL_FAILURE(save_note(one(), "本", first));
  ASSERT_TRUE(e2e::eventually([&] { return row_text(one(), "本").find(first) != std::string::npos; }, 20s))
      << one().page_text();
  EXPECT_TRUE(e2e::eventually([&] { return row_text(two, "本").find(first) != std::string::npos; }, synced_within))
      << row_text(two, "本") << "\n" << two.log();
  two.screenshot("06b-two-wordbook-follows-the-sync");

  // A draft typed on device two over that note; the page then hears of no
  // change of the store, as in the moment between a sync's write and the
  // page's next read.
  const std::string draft = "paper (typed on two)";
  const std::string newer = "a thick book (saved on one, later)";
  auto field = open_note_form(two, "本");
  ASSERT_TRUE(field) << two.page_text();
  two.window().clear(*field);
  two.window().type(*field, draft);
  two.window().execute(R"(
    window.__heard = window.__meklo_emit;
    window.__meklo_emit = (name, payload) => {
      if (name !== 'db_changed' && name !== 'cards_sync_completed') window.__heard(name, payload);
    };)");
  two.screenshot("06b-two-draft-typed");
  ASSERT_NO_FATAL_FAILURE(save_note(one(), "本", newer));
  ASSERT_TRUE(e2e::eventually([&] { return stored_note(two, newer); }, synced_within))
      << "device two's store never got the newer note\n" << two.log();
  EXPECT_EQ(row_text(two, "本").find(newer), std::string::npos) << "the page was to know nothing of it yet";
  two.screenshot("06b-two-synced-unseen");

  // Saved on device two: nothing is written over the newer note, which the
  // page now shows with the draft offered beside it.
  auto row = wordbook_row(two, "本");
  ASSERT_TRUE(row);
  auto save = two.window().find_in(*row, "form button[type='submit']");
  ASSERT_TRUE(save) << two.page_text();
  two.window().click(*save);
  EXPECT_TRUE(e2e::eventually([&] {
    const std::string text = row_text(two, "本");
    return two.window().find("[data-screen='wordbook'] [data-testid='offered-draft']") &&
           text.find(draft) != std::string::npos;
  }, 20s)) << row_text(two, "本") << "\n" << two.log();
  EXPECT_EQ(two.window().execute(R"(
    const li = [...document.querySelectorAll("[data-screen='wordbook'] li[data-card]")].find((li) => li.innerText.includes('本'));
    const f = li && li.querySelector('form textarea');
    return f ? f.value : null;)").dump(), nlohmann::json(newer).dump());
  two.screenshot("06b-two-draft-offered-beside-the-newer-note");
  EXPECT_TRUE(two.logged("response:update_card kept")) << two.log();
  const auto cards = on_server("cards", two.token());
  EXPECT_TRUE(std::any_of(cards.begin(), cards.end(), [&](const nlohmann::json& c) {
    return c.value("notes", nlohmann::json()) == newer;
  })) << nlohmann::json(cards).dump();
  EXPECT_TRUE(stored_note(one(), newer));
  EXPECT_TRUE(stored_note(two, newer));

  // Left as the learner would: the page hears again, the draft dropped.
  two.window().execute("window.__meklo_emit = window.__heard;");
  if (auto drop = two.window().find_with_text("[data-testid='offered-draft'] button", "Discard draft")) {
    two.window().click(*drop);
  }
  if (auto open = wordbook_row(two, "本")) {
    if (auto cancel = two.window().find_in(*open, "form button[type='button']")) two.window().click(*cancel);
  }
  ASSERT_TRUE(e2e::eventually([&] { return !two.window().find("[data-screen='wordbook'] li[data-card] textarea"); }, 10s))
      << two.page_text();
  ASSERT_NO_FATAL_FAILURE(go(two, "/home"));
}

TEST_F(FirstHour, Step07TheAgentOutlivesTheWindowAndTheNextWindowSeesItsTick) {
  NEEDS("agent");
  if (!one().window_open()) one().open_window();
  ASSERT_TRUE(e2e::eventually([&] { return one().logged("setup complete"); }, 60s)) << one().log();
  const fs::path entry =
      one().home() / ".config/autostart" / (std::string(meklo_lib::autostart::AUTOSTART_ID) + ".desktop");
  EXPECT_TRUE(fs::exists(entry)) << entry;
  ASSERT_TRUE(e2e::eventually([&] { return one().agents().size() == 1; }, 30s)) << one().agents().size() << " agents";
  const pid_t agent = one().agents().front();

  one().close_window();
  ASSERT_TRUE(e2e::eventually([&] { return one().agents().size() == 1; }, 10s));
  EXPECT_EQ(one().agents().front(), agent);
  // The agent's next tick stamps the store, and the reopened window hears of it.
  auto store = kavren::db::init_device(one().data_dir(), 1);
  ASSERT_TRUE(store) << store.error().full();
  auto stamp = [&] { return kavren::settings::get(*store, "agent_synced_at").value_or(std::nullopt).value_or(""); };
  const std::string before = stamp();
  one().open_window();
  std::string after;
  ASSERT_TRUE(e2e::eventually([&] {
    after = stamp();
    return after != before && one().logged(fmt::format("db_changed (agent synced at Some(\"{}\"))", after));
  }, 3 * e2e::AGENT_PERIOD)) << one().log();
  EXPECT_EQ(one().agents().size(), 1u);
  one().screenshot("07-reopened");
}

TEST_F(FirstHour, Step08SigningOutHidesTheCardsAndSigningInRecoversThem) {
  NEEDS("session");
  if (!one().window_open()) one().open_window();
  // A note draft typed and left, kept by the page in the view's storage.
  const std::string typed = "zephyrquokka unsaved words";
  ASSERT_NO_FATAL_FAILURE(go(one(), "/wordbook"));
  auto field = open_note_form(one(), "飲む");
  ASSERT_TRUE(field) << one().page_text();
  one().window().clear(*field);
  one().window().type(*field, typed);
  ASSERT_TRUE(e2e::eventually([&] {
    return one().window().execute("return Object.keys(localStorage).some((k) => localStorage.getItem(k).includes('zephyrquokka'));") == true;
  }, 10s));
  ASSERT_NO_FATAL_FAILURE(go(one(), "/account"));
  auto log_out = one().window().find_with_text("[data-screen='account'] button", "Log out");
  ASSERT_TRUE(log_out) << one().page_text();
  one().window().click(*log_out);
  auto sign_out = one().wait_for("[role='dialog'] button.bg-destructive");
  ASSERT_TRUE(sign_out) << one().page_text();
  one().screenshot("08-sign-out");
  one().window().click(*sign_out);
  ASSERT_TRUE(one().wait_for("[data-screen='account'] [data-block='sign-in']")) << one().page_text() << one().log();
  EXPECT_TRUE(one().token().empty());
  // Nothing of the account's typing is left readable on disk, in the text
  // forms the view writes (UTF-8, UTF-16), its storage's log included; and
  // every file the program and its view wrote is the user's alone.
  std::string wide;
  for (char c : std::string("zephyrquokka")) wide += std::string{c, '\0'};
  const auto found = e2e::files_holding({one().home()}, {{"draft", "zephyrquokka"}, {"draft in UTF-16", wide}});
  EXPECT_TRUE(found.empty()) << fmt::format("{}", fmt::join(found, "\n"));
  std::vector<std::string> open_to_others;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(one().data_dir(), ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec || !it->is_regular_file(ec)) continue;
    const auto perms = it->status(ec).permissions();
    if ((perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) open_to_others.push_back(it->path().string());
  }
  EXPECT_TRUE(open_to_others.empty()) << fmt::format("{}", fmt::join(open_to_others, "\n"));
  ASSERT_NO_FATAL_FAILURE(go(one(), "/wordbook"));
  EXPECT_TRUE(learning_count_is(one(), "0")) << one().page_text();
  for (const std::string word : {"食べる", "飲む", "水"}) EXPECT_EQ(one().page_text().find(word), std::string::npos) << word;
  one().screenshot("08-signed-out-wordbook");

  ASSERT_NO_FATAL_FAILURE(sign_in(one()));
  ASSERT_NO_FATAL_FAILURE(go(one(), "/wordbook"));
  // The three of the first steps and the one device one saved beside
  // device two's open screens.
  EXPECT_TRUE(learning_count_is(one(), "4")) << one().page_text() << one().log();
  for (const std::string word : {"食べる", "飲む", "水", "本"}) {
    EXPECT_TRUE(one().wait_for_text("[data-screen='wordbook'] li[data-card]", word)) << word;
  }
  one().screenshot("08-signed-in-again");
}

// Saves `word` from its search result and studies it in type mode: `typed`
// is its answer, which must be judged right (`shot` is the picture of the
// verdict). The cards before it (of a session left open, or new ones) are
// answered as they come.
void typed_answer_is_right(const std::string& word, const std::string& typed, const std::string& shot) {
  if (!world->one->window_open()) world->one->open_window();
  Device& device = *world->one;
  auto& window = device.window();
  std::string result;
  ASSERT_NO_FATAL_FAILURE(search(device, word, word, result));
  // The result whose headword is the word itself; saved once its button
  // has given way to the saved card's controls.
  ASSERT_TRUE(e2e::eventually([&] {
    return window.execute(R"(
      const li = [...document.querySelectorAll('li[data-result]')].find((li) => li.querySelector('h2')?.textContent === arguments[0]);
      if (!li) return false;
      const save = li.querySelector("button[aria-label='Save']");
      if (save) save.click();
      return !save;)", nlohmann::json::array({word})) == true;
  }, 20s)) << device.page_text();
  ASSERT_NO_FATAL_FAILURE(go(device, "/review"));

  const auto state = [&] {
    return window.execute(R"(
      if (document.querySelector('[data-testid="completion"]')) return 'complete';
      if (document.querySelector('[data-testid="paused-panel"]')) return 'paused';
      if (document.querySelector('[data-testid="picker"]')) return 'picker';
      const card = document.querySelector('[data-testid="review-card"]');
      const word = document.querySelector('[data-testid="headword"]');
      if (!card) return 'none';
      return [card.dataset.mode, card.dataset.phase, word ? word.textContent : ''].join(':');)")
        .get<std::string>();
  };
  const std::string input = "[data-testid='review-card'][data-mode='type'] ~ div form input";
  std::vector<std::string> states;
  bool judged = false;
  for (int turn = 0; turn < 16 && !judged; ++turn) {
    std::string now;
    ASSERT_TRUE(e2e::eventually([&] { return (now = state()) != "none"; }, 20s)) << device.page_text();
    states.push_back(now);
    const auto click = [&](const std::string& css) {
      auto el = device.wait_for(css, 10s);
      ASSERT_TRUE(el) << css << "\n" << device.page_text();
      window.click(*el);
    };
    if (now == "picker") {
      ASSERT_NO_FATAL_FAILURE(click("[data-testid='picker'] button[role='radio'][value='type']"));
      ASSERT_NO_FATAL_FAILURE(click("[data-testid='picker'] > button"));
    } else if (now == "complete") {
      ASSERT_NO_FATAL_FAILURE(click("[data-testid='completion'] button"));
      ASSERT_NO_FATAL_FAILURE(go(device, "/review"));
    } else if (now == "paused") {
      auto resume = window.find_with_text("[data-testid='study'] button", "Resume");
      ASSERT_TRUE(resume) << device.page_text();
      window.click(*resume);
    } else if (now == "flip:front:" + word) {
      ASSERT_NO_FATAL_FAILURE(click("[data-testid='study'] button[aria-label='Type answers']"));
    } else if (now == "type:front:" + word) {
      auto field = device.wait_for(input);
      ASSERT_TRUE(field) << device.page_text();
      window.type(*field, typed + ENTER);
      ASSERT_TRUE(device.wait_for("[data-testid='verdict']")) << device.page_text();
      EXPECT_TRUE(window.find("[data-testid='verdict'][data-verdict='correct']")) << device.page_text();
      device.screenshot(shot);
      judged = true;
    } else if (now.starts_with("type:front:")) {
      auto field = device.wait_for(input);
      ASSERT_TRUE(field) << device.page_text();
      window.type(*field, std::string("zzzz") + ENTER);
    } else if (now.starts_with("type:revealed:")) {
      auto field = device.wait_for(input);
      ASSERT_TRUE(field) << device.page_text();
      window.type(*field, ENTER);
    } else if (now.starts_with("flip:front:")) {
      ASSERT_NO_FATAL_FAILURE(click("[data-testid='study'] button.bg-primary"));
    } else if (now.starts_with("flip:revealed:")) {
      ASSERT_NO_FATAL_FAILURE(click("[data-testid='study'] button.bg-success"));
    }
    if (!judged) e2e::eventually([&] { return state() != now; }, 10s);
  }
  ASSERT_TRUE(judged) << fmt::format("{}", fmt::join(states, " | "));
}

// A typed answer to 犬, whose gloss "dog (Canis (lupus) familiaris)" holds a
// remark within a remark: "dog" is right.
TEST_F(FirstHour, Step08ATypedAnswerToAGlossWithANestedRemarkIsRight) {
  NEEDS("commands");
  NEEDS("session");
  typed_answer_is_right("犬", "dog", "08-typed-dog-for-a-nested-remark");
}

// A remark with a ";" inside is one remark, and optional: "Children's Day"
// is right for "Children's Day (national holiday; May 5)".
TEST_F(FirstHour, Step08BATypedAnswerToAGlossWhoseRemarkHoldsASemicolonIsRight) {
  NEEDS("commands");
  NEEDS("session");
  typed_answer_is_right("こどもの日", "Children's Day", "08b-typed-childrens-day-for-a-remark-with-a-semicolon");
}

// A note draft left on device one while device two changes the stored note:
// back in device one's wordbook the newer note shows, with the draft offered
// beside it, and nothing is saved over it.
TEST_F(FirstHour, Step08CANoteDraftNeverHidesANewerNote) {
  NEEDS("session");
  if (!one().window_open()) one().open_window();
  Device& two = *world->two;
  ASSERT_TRUE(two.window_open());
  const std::string draft = "red, and sw";
  const std::string newer = "green (changed on the phone)";
  const auto note_of = [](Device& device, const std::string& word) {
    return device.window().execute(R"(
      const li = [...document.querySelectorAll("[data-screen='wordbook'] li[data-card]")].find((li) => li.innerText.includes(arguments[0]));
      return li ? li.innerText : '';)", nlohmann::json::array({word})).get<std::string>();
  };

  // Typed on device one and left unsaved.
  ASSERT_NO_FATAL_FAILURE(go(one(), "/wordbook"));
  auto row = wordbook_row(one(), "水");
  ASSERT_TRUE(row) << one().page_text();
  ASSERT_TRUE(one().window().execute(R"(
    const li = [...document.querySelectorAll("[data-screen='wordbook'] li[data-card]")].find((li) => li.innerText.includes('水'));
    const b = li && li.querySelector("button[aria-label='Add note'], button[aria-label='Edit note']");
    if (b) b.click();
    return !!b;)") == true) << one().page_text();
  auto field = one().wait_for("[data-screen='wordbook'] li[data-card] textarea");
  ASSERT_TRUE(field) << one().page_text();
  one().window().clear(*field);
  one().window().type(*field, draft);
  one().screenshot("08c-one-draft-typed");
  ASSERT_NO_FATAL_FAILURE(go(one(), "/home"));

  // Changed and saved on device two.
  ASSERT_NO_FATAL_FAILURE(go(two, "/wordbook"));
  ASSERT_TRUE(wordbook_row(two, "水")) << two.page_text();
  ASSERT_TRUE(two.window().execute(R"(
    const li = [...document.querySelectorAll("[data-screen='wordbook'] li[data-card]")].find((li) => li.innerText.includes('水'));
    const b = li && li.querySelector("button[aria-label='Add note'], button[aria-label='Edit note']");
    if (b) b.click();
    return !!b;)") == true) << two.page_text();
  auto other = two.wait_for("[data-screen='wordbook'] li[data-card] textarea");
  ASSERT_TRUE(other) << two.page_text();
  two.window().clear(*other);
  two.window().type(*other, newer);
  auto save = two.window().find_with_text("[data-screen='wordbook'] li[data-card] form button", "Save");
  ASSERT_TRUE(save) << two.page_text();
  two.window().click(*save);
  ASSERT_TRUE(e2e::eventually([&] { return note_of(two, "水").find(newer) != std::string::npos; }, 20s))
      << two.page_text();

  // Back on device one once its agent has brought the note over.
  ASSERT_NO_FATAL_FAILURE(go(one(), "/wordbook"));
  ASSERT_TRUE(e2e::eventually([&] {
    const std::string text = note_of(one(), "水");
    return text.find(newer) != std::string::npos && one().window().find("[data-screen='wordbook'] [data-testid='offered-draft']") &&
           text.find(draft) != std::string::npos;
  }, 4 * e2e::AGENT_PERIOD)) << one().page_text() << "\n" << one().log();
  one().screenshot("08c-draft-beside-a-newer-note");
  // Not saved over it: the server still holds the newer note.
  const auto cards = on_server("cards", one().token());
  const auto stored = std::find_if(cards.begin(), cards.end(), [&](const nlohmann::json& c) {
    return c.value("notes", nlohmann::json()).is_string() && c["notes"] == newer;
  });
  EXPECT_NE(stored, cards.end()) << nlohmann::json(cards).dump();

  // Dropped with a word: the newer note stays, the offer goes.
  auto drop = one().window().find_with_text("[data-testid='offered-draft'] button", "Discard draft");
  ASSERT_TRUE(drop) << one().page_text();
  one().window().click(*drop);
  ASSERT_TRUE(e2e::eventually([&] { return !one().window().find("[data-testid='offered-draft']"); }, 10s));
  EXPECT_NE(note_of(one(), "水").find(newer), std::string::npos) << one().page_text();
}

// The inode of the file at `path` (for /proc/PID/exe: of the program that
// process runs, even once its path names another file).
ino_t inode(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A sign-out cut short after the window cleared its storage and before the
// page wrote its preferences back (the write-back never comes, then the
// program is killed): the next start has them, from the program's copy.
TEST_F(FirstHour, Step08DAPreferenceOutlivesASignOutKilledBeforeItsWriteBack) {
  NEEDS("session");
  if (!one().window_open()) one().open_window();
  auto& window = one().window();
  const auto dark = [&] { return window.execute("return document.body.classList.contains('dark');") == true; };
  if (!dark()) {
    auto toggle = one().wait_for("aside button[aria-label='Toggle dark mode']");
    ASSERT_TRUE(toggle) << one().page_text();
    window.click(*toggle);
  }
  ASSERT_TRUE(e2e::eventually(dark, 10s));
  const fs::path kept = one().data_dir() / "page-preferences.json";
  ASSERT_TRUE(e2e::eventually([&] { return e2e::read_text(kept).find(R"("theme":"dark")") != std::string::npos; }, 10s))
      << e2e::read_text(kept);
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // From the clear on, the page is as good as dead: it writes nothing back,
  // to its storage or to the program's copy.
  EXPECT_EQ(window.execute(R"(
    Storage.prototype.setItem = function () {};
    const h = window.webkit.messageHandlers.meklo, post = h.postMessage.bind(h);
    h.postMessage = (m) => m.cmd === 'keep_page_preferences' ? Promise.resolve('null') : post(m);
    return h.postMessage !== post;)"), true);
  ASSERT_NO_FATAL_FAILURE(go(one(), "/account"));
  auto log_out = window.find_with_text("[data-screen='account'] button", "Log out");
  ASSERT_TRUE(log_out) << one().page_text();
  window.click(*log_out);
  auto sign_out = one().wait_for("[role='dialog'] button.bg-destructive");
  ASSERT_TRUE(sign_out) << one().page_text();
  window.click(*sign_out);
  ASSERT_TRUE(one().wait_for("[data-screen='account'] [data-block='sign-in']")) << one().page_text() << one().log();
  EXPECT_EQ(window.execute("return localStorage.getItem('theme');"), nullptr) << "the storage was cleared";
  const auto pid = one().window_process();
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGKILL);
  one().lose_window();
  auto& again = one().open_window();
  ASSERT_TRUE(e2e::eventually([&] { return again.execute("return document.body.classList.contains('dark');") == true; },
                              30s))
      << one().page_text();
  EXPECT_TRUE(e2e::eventually([&] { return again.execute("return localStorage.getItem('theme');") == "dark"; }, 10s));
  one().screenshot("08d-dark-after-a-killed-sign-out");
  auto toggle = one().wait_for("aside button[aria-label='Toggle dark mode']");
  ASSERT_TRUE(toggle) << one().page_text();
  again.click(*toggle);
  ASSERT_NO_FATAL_FAILURE(sign_in(one()));
}

// An update on a device of its own, running a copy of the program that the
// install replaces (never the build's), against a server of its own that
// offers the release: the run's server offers none, so no other step sees an
// update, and this step needs none of the account's steps before it.
TEST_F(FirstHour, Step09AnOfferedUpdateInstallsAndTheProgramRestartsAtTheNewVersion) {
  NEEDS("updater");
  NEEDS("commands");  // the onboarding leads into the frame, where the offer shows
  NEEDS("session");
  const fs::path root = world->root.path();
  const std::string next = e2e::next_version_of_same_length(meklo_lib::config::version());
  const fs::path bundle = root / "releases" / next / "meklo";
  e2e::program_at_version(bundle, next);
  world->feed = std::make_unique<DevServer>(root / "feed", e2e::sample_edict(root / "feed-edict", 20'000, {}), false,
                                            std::vector<std::string>{"--release", next, "--bundle", bundle.string()});
  const fs::path exe = e2e::program_copy(root / "programs/three/meklo");
  world->updating = std::make_unique<Device>(
      "three", root, *world->server, fs::path(MEKLO_ARTIFACTS),
      e2e::DeviceOptions{.executable = exe,
                         .env = {"MEKLO_UPDATE_ENDPOINT=" + world->feed->address() +
                                 "/releases/desktop/{{target}}/{{arch}}/{{current_version}}"}});
  Device& three = *world->updating;

  // A newcomer's first start, through the onboarding to the home screen; a
  // held download left for the first step (when it did not run) holds no
  // other.
  ASSERT_EQ(world->server->del("/_dev/faults"), 204);
  three.open_window();
  ASSERT_TRUE(e2e::eventually(
      [&] { return provisioned(three); },
      world->full ? 600s : 120s))
      << three.log();
  ASSERT_TRUE(three.wait_for("[data-screen='onboard-locale'], [data-screen='home']", 30s)) << three.page_text();
  if (three.window().find("[data-screen='onboard-locale']")) {
    ASSERT_NO_FATAL_FAILURE(onboard(three, "onboard-locale", "a[href='/onboard/dictionaries']"));
    ASSERT_NO_FATAL_FAILURE(onboard(three, "onboard-dictionaries", "button[type='submit']"));
    ASSERT_NO_FATAL_FAILURE(onboard(three, "onboard-login", "a[href='/home']"));
  }
  ASSERT_TRUE(three.wait_for("[data-screen='home']", 30s)) << three.page_text();

  // The offer, once the bundle is downloaded and verified.
  std::optional<std::string> offer;
  ASSERT_TRUE(e2e::eventually(
      [&] { return (offer = three.window().find_with_text("[role='status'] button", next)).has_value(); }, 120s))
      << three.page_text() << three.log();
  three.screenshot("09-update-offered");
  ASSERT_TRUE(e2e::eventually([&] { return three.agents().size() == 1; }, 30s)) << three.agents().size() << " agents";
  const pid_t agent = three.agents().front();
  const auto windows = three.windows();
  ASSERT_EQ(windows.size(), 1u);
  const pid_t window = windows.front();
  const ino_t old_program = inode(exe);

  three.window().click(*offer);
  // The same process now runs the new file, which the copy's path names.
  const fs::path running = fs::path("/proc") / std::to_string(window) / "exe";
  ASSERT_TRUE(e2e::eventually([&] { return inode(exe) != old_program && inode(running) == inode(exe); }, 60s))
      << three.log();
  EXPECT_EQ(fs::file_size(exe), fs::file_size(bundle));
  EXPECT_TRUE(e2e::read_text(exe) == e2e::read_text(bundle)) << "the installed program is not the bundle";
  // Its log: the install, then the new version's start, which finds itself
  // current. `started` is what the log holds after the new version's `n`th
  // start.
  const std::string installed = fmt::format("update {} installed; restarting", next);
  const std::string start = fmt::format("meklo v{}-linux gui starting", next);
  auto started = [&](size_t n) {
    const std::string log = three.log();
    size_t at = std::string::npos;
    for (size_t i = 0; i < n; ++i) {
      at = log.find(start, at == std::string::npos ? 0 : at + 1);
      if (at == std::string::npos) return std::string();
    }
    return log.substr(at);
  };
  auto current = [&](size_t n) {
    const std::string log = started(n);
    return log.find("setup complete") != std::string::npos && log.find("update check: up to date") != std::string::npos;
  };
  ASSERT_TRUE(e2e::eventually([&] { return current(1); }, 60s)) << three.log();
  EXPECT_LT(three.log().find(installed), three.log().find(start)) << three.log();
  // The install stopped the old program's agent; the new one started its own.
  ASSERT_TRUE(e2e::eventually([&] {
    const auto agents = three.agents();
    return agents.size() == 1 && agents.front() != agent;
  }, 30s)) << three.agents().size() << " agents";
  // The restarted window, as the display shows it: no driver holds it now.
  e2e::screenshot_display(fs::path(MEKLO_ARTIFACTS) / "09-restarted.png");

  // A new window through the driver, on the new file: the program names its
  // version to the driver, and the feed offers it nothing more.
  three.lose_window();
  ASSERT_TRUE(e2e::eventually([&] { return three.windows().empty(); }, 10s)) << three.windows().size() << " windows";
  auto& reopened = three.open_window();
  // The driver leaves a third part of 0 out ("0.3" for 0.3.0).
  const std::string named = reopened.capabilities().value("browserVersion", "");
  EXPECT_EQ(support::compare_versions(std::ranges::count(named, '.') == 1 ? named + ".0" : named, next), 0)
      << reopened.capabilities().dump();
  ASSERT_TRUE(three.wait_for("[data-screen='home']", 30s)) << three.page_text();
  ASSERT_TRUE(e2e::eventually([&] { return current(2); }, 30s)) << three.log();
  EXPECT_FALSE(three.window().find("[role='status'] button")) << three.page_text();
  three.screenshot("09-new-version");
}

// Last: nothing the run wrote may hold a secret.
TEST_F(FirstHour, Step10NothingWrittenHoldsASecret) {
  std::vector<std::pair<std::string, std::string>> secrets;
  {
    const support::ClearSecret db(meklo::build_settings::DATABASE_KEY_MASKED, meklo::build_settings::DATABASE_KEY_PAD);
    const support::ClearSecret payload(meklo::build_settings::PAYLOAD_KEY_MASKED, meklo::build_settings::PAYLOAD_KEY_PAD);
    secrets = {{"database key", std::string(db.view())}, {"payload key", std::string(payload.view())}};
  }
  for (Device* d : {world->one.get(), world->two.get()}) {
    if (auto token = d->token(); !token.empty()) secrets.emplace_back("token", token);
  }
  // Every sign-in of the run, signed out ones included, as the server saw it.
  const auto sign_ins = world->server->get("/_dev/sign-ins", "");
  ASSERT_TRUE(sign_ins.is_object()) << "the server lists no sign-ins";
  for (const auto& s : sign_ins["sign_ins"]) {
    secrets.emplace_back("login code", s["code"].get<std::string>());
    secrets.emplace_back("verifier", s["verifier"].get<std::string>());
    secrets.emplace_back("token", s["token"].get<std::string>());
  }
  if (with("session") && !broken) {
    EXPECT_GE(sign_ins["sign_ins"].size(), 3u) << "device one twice, device two once";
  }
  const auto found = e2e::files_holding(world->written(), secrets);
  EXPECT_TRUE(found.empty()) << fmt::format("{}", fmt::join(found, "\n"));
}

}  // namespace
