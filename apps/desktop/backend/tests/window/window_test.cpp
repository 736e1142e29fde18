// The real window and web view, in this process, over a small page.
#include "meklo_lib/shell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "page_script.hpp"
#include "kavren/db.hpp"
#include "kavren_testing/card_fixture.hpp"
#include "meklo_lib/commands/dispatcher.hpp"
#include "meklo_lib/modes/gui/deep_link.hpp"
#include "meklo_lib/modes/gui/shell_app.hpp"
#include "meklo_lib/shell/application.hpp"
#include "meklo_lib/shell/context.hpp"
#include "recording_events.hpp"

namespace {

using namespace meklo_lib::shell;
using Clock = std::chrono::steady_clock;

// A page that records every event it hears.
constexpr const char* PAGE = R"(<!doctype html><html><head><title>t</title><script>
window.got = [];
window.call = (cmd, args) => window.webkit.messageHandlers.meklo.postMessage({cmd, args: args || {}});
window.__meklo_emit = (name, payload) => window.got.push([name, payload]);
</script></head><body><div id="root" style="background:#6b4ee6;height:100vh">page</div></body></html>)";

using meklo_test::run_js;
using meklo_test::spin_until;

// Each test builds its window through create() or open(), then checks it from two sides: GTK and
// WebKit calls on window_, and scripts run in the page through js(). Spinning the main loop stands
// between the two, because loads and replies finish there.
class WindowTest : public ::testing::Test {
 protected:
  // GTK has to be initialised before the first window, and once is enough for the whole suite.
  // gtk_init ends the process when there is no display to open.
  static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }

  // The window over the small page; `dispatch` answers its program commands.
  void open(std::function<bool(std::string_view)> allow = {}, Dispatcher dispatch = {}) {
    create(std::move(allow), std::move(dispatch));
    window_->load();
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(window_->view()); }));
  }
  // The window over the small page, not yet loading.
  void create(std::function<bool(std::string_view)> allow = {}, Dispatcher dispatch = {}) {
    // The page goes into the fixture before table() is taken for the options below. A test with
    // further files likewise adds them before it calls create() or open().
    fixture_.add("/index.html", PAGE);
    auto context = build_context();
    ASSERT_TRUE(context);
    // A runtime that is already there is kept, so a test can share its own with its dispatcher and
    // a second create() reuses the first one. It must exist before scripted() runs, which copies
    // the pointer.
    if (!runtime_) runtime_ = support::Runtime::create().value();
    if (!dispatch) dispatch = scripted();
    WindowOptions options{
        .config = context->config.window,
        .assets = fixture_.table(),
        .dispatch = std::move(dispatch),
        .on_focus = {},
        .allow_navigation = std::move(allow),
        .product_name = "meklo",
        .version = "0.2.9",
        .identifier = "com.mirrowell.meklo",
    };
    // On a second create() the new window is made before the assignment lets go of the old one, so
    // for a moment both exist.
    window_ = Window::create(nullptr, std::move(options));
  }
  // A few commands: answered at once, from a task, or failing.
  Dispatcher scripted() {
    // The lambda holds its own reference to the runtime, so it stays usable however long the
    // window keeps the dispatcher.
    return [runtime = runtime_](CommandCall call, CommandReply reply) {
      // The reply and the arguments are copied into the task, because it may run after this call
      // has returned. What spawn returns becomes the answer to whether the command was taken.
      if (call.cmd == "echo") return runtime->spawn([reply, args = call.args_json] { reply(args); });
      if (call.cmd == "get_account") {
        reply("null");
      } else if (call.cmd == "label") {
        // Replies are JSON text, so the label is dumped with its quotes: main is sent as "main".
        reply(nlohmann::json(call.window_label).dump());
      } else if (call.cmd == "fails") {
        // An unexpected value turns into a rejected promise in the page, with this text as the
        // error's message.
        reply(std::unexpected(std::string("no pending browser login")));
      } else {
        // False means that the name is unknown and that reply was not called; the page then sees
        // "command nope not found".
        return false;
      }
      return true;
    };
  }
  void TearDown() override {
    // The window is let go before the runtime shuts down, so the page is not left sending commands
    // to a stopped runtime. The runtime is null if create() failed at its context check.
    window_.reset();
    if (runtime_) runtime_->shutdown();
  }

  // The body may use await and return. Its result comes back as JSON text, so a string keeps its
  // quotes ("\"t\"") and a number is bare ("46").
  std::string js(const std::string& body) { return run_js(window_->view(), body); }
  // The text a call with these arguments rejects with, or "resolved".
  std::string rejection(const std::string& call_args) {
    // The arguments are pasted in as JavaScript source, so a command name needs its own quotes:
    // "'nope'" becomes call('nope').
    return js("try { await call(" + call_args + "); return 'resolved'; } catch (e) { return e.message; }");
  }

  meklo_test::AssetFixture fixture_;
  std::shared_ptr<support::Runtime> runtime_;
  std::shared_ptr<Window> window_;
};

TEST_F(WindowTest, SizedAndTitledAsConfiguredAndNeverBelowItsMinimum) {
  open();
  EXPECT_STREQ(gtk_window_get_title(window_->gtk_window()), "meklo");
  int width = 0, height = 0;
  gtk_window_get_size(window_->gtk_window(), &width, &height);
  EXPECT_EQ(width, 736);
  EXPECT_EQ(height, 624);

  gtk_window_resize(window_->gtk_window(), 300, 200);
  // The predicate is never true, so this runs the main loop for the full second. A resize is only
  // a request, and the new size is known after the display has answered it.
  spin_until([] { return false; }, std::chrono::seconds(1));
  gtk_window_get_size(window_->gtk_window(), &width, &height);
  // The 300 by 200 asked for lies under the minimum of 700 by 500, so any size from the minimum up
  // is accepted here.
  EXPECT_GE(width, 700);
  EXPECT_GE(height, 500);
  // A size above the minimum has to be met exactly, which shows that the window does follow
  // resizes and did not just ignore the small one.
  gtk_window_resize(window_->gtk_window(), 1000, 800);
  spin_until([] { return false; }, std::chrono::seconds(1));
  gtk_window_get_size(window_->gtk_window(), &width, &height);
  EXPECT_EQ(width, 1000);
  EXPECT_EQ(height, 800);

  // A picture of the window for the artifacts.
  struct Shot {
    // Kept apart from the surface because a failed snapshot also finishes, with a null surface.
    // The two assertions below thus tell a timeout from a failure.
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      window_->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        // The finish call hands over ownership of the surface, which is destroyed at the end of
        // the test.
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        s->done = true;
      },
      &shot);
  ASSERT_TRUE(spin_until([&] { return shot.done; }));
  ASSERT_NE(shot.surface, nullptr);
  // Cairo does not create missing folders; a folder that already exists is no error here.
  std::filesystem::create_directories(MEKLO_ARTIFACTS);
  EXPECT_EQ(cairo_surface_write_to_png(shot.surface, MEKLO_ARTIFACTS "/window-page.png"), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(shot.surface);
}

// The load starts before the set-up; the page's own requests wait until it
// is done, and a window that goes meanwhile never shows the page.
TEST_F(WindowTest, AHeldPageLoadsOnlyOnceServed) {
  create();
  window_->hold_page();
  window_->load();
  // Waiting for a held request proves that the load really reached the page's assets, so the
  // checks below do not pass merely because nothing had started.
  ASSERT_TRUE(spin_until([&] { return window_->held_requests() > 0; }));
  EXPECT_TRUE(webkit_web_view_is_loading(window_->view()));
  // The title may still be null at this point, which also counts as different from "t".
  EXPECT_STRNE(webkit_web_view_get_title(window_->view()), "t");
  window_->serve_page();
  // Checked without spinning the loop in between: serve_page() has to release the held requests
  // before it returns.
  EXPECT_EQ(window_->held_requests(), 0U);
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(window_->view()); }));
  EXPECT_EQ(js("return document.title;"), "\"t\"");
  EXPECT_EQ(js("return await call('get_account', {});"), "null");

  // The second round drops a window while a request is still held. Nothing is asserted after the
  // reset; the destruction itself has to get through.
  create();
  window_->hold_page();
  window_->load();
  ASSERT_TRUE(spin_until([&] { return window_->held_requests() > 0; }));
  window_.reset();
}

TEST_F(WindowTest, CommandsAnswerAndRefuseWithTheirTexts) {
  open();
  EXPECT_EQ(js("return await call('get_account', {});"), "null");
  // Both sides are parsed, so spacing and member order do not matter. The null member has to
  // survive the round trip.
  EXPECT_EQ(nlohmann::json::parse(js("return await call('echo', {a: [1, 'two'], b: null});")),
            nlohmann::json::parse(R"({"a":[1,"two"],"b":null})"));
  EXPECT_EQ(js("return await call('label');"), "\"main\"");
  // The refusals have three sources: the dispatcher returning false, the dispatcher replying with
  // an error, and the window's own check. The scripted dispatcher returns false for plugin names
  // too, so the ACL text shows that its answer was not the one used.
  EXPECT_EQ(rejection("'nope'"), "\"command nope not found\"");
  EXPECT_EQ(rejection("'fails'"), "\"no pending browser login\"");
  EXPECT_EQ(rejection("'plugin:window|close'"), "\"Command plugin:window|close not allowed by ACL\"");
  EXPECT_EQ(rejection("'plugin:fs|read_text_file', {path: '/etc/passwd'}"),
            "\"Command plugin:fs|read_text_file not allowed by ACL\"");
  // The scripted dispatcher does not know this name, so the window answers it itself.
  EXPECT_EQ(js("return await call('plugin:os|platform');"), "\"linux\"");
  EXPECT_EQ(js("return window.__MEKLO_PLATFORM__;"), "\"linux\"");
}

TEST_F(WindowTest, EventsFromAnotherThreadArriveInOrderToListenersOnly) {
  open();
  // Listening comes first, since an event without a listener is dropped rather than kept for
  // later.
  EXPECT_EQ(js("return typeof (await call('plugin:event|listen', {event: 'tick'}));"), "\"number\"");
  // The join below blocks the main thread, so emit must not wait for the main loop; if it did, the
  // two threads would wait for each other.
  std::thread worker([&] {
    // Here i = 0, 10, 20, 30 and 40 go out as "unheard" and the other 45 as "tick". With "last"
    // the page hears 46 events.
    for (int i = 0; i < 50; ++i) (void)window_->emit(i % 10 == 0 ? "unheard" : "tick", i);
  });
  worker.join();
  (void)window_->emit("tick", "last");
  ASSERT_TRUE(spin_until([&] { return js("return window.got.length;") == "46"; }));
  nlohmann::json expected = nlohmann::json::array();
  for (int i = 0; i < 50; ++i) {
    if (i % 10 != 0) expected.push_back({"tick", i});
  }
  expected.push_back({"tick", "last"});
  // Compared as text, so a wrong order fails even when the right events arrived.
  EXPECT_EQ(js("return window.got;"), expected.dump());
}

TEST_F(WindowTest, OpenedUrlsReachThePageAsDeepLinks) {
  open();
  js("await call('plugin:event|listen', {event: 'deep_link'}); return null;");
  meklo_lib::modes::gui::on_opened_urls(R"(["meklo://some/route?x=1"])", *window_, {});
  ASSERT_TRUE(spin_until([&] { return js("return window.got.length;") == "1"; }));
  // The host becomes the first part of the path and the query is left out of it: some, /route and
  // ?x=1 give /some/route. The whole address stays in url.
  EXPECT_EQ(js("return window.got[0];"), R"(["deep_link",{"url":"meklo://some/route?x=1","path":"/some/route"}])");
}

TEST_F(WindowTest, NavigationAwayIsRefused) {
  open();
  const std::filesystem::path page = std::filesystem::temp_directory_path() / "meklo-foreign.html";
  // The file really exists, so staying away from it cannot be put down to a failed load.
  std::ofstream(page) << "<html><body>foreign</body></html>";
  js("location.href = 'file://" + page.string() + "'; return null;");
  js("const a = document.createElement('a'); a.href = 'http://127.0.0.1:9/'; document.body.append(a); a.click(); "
     "return null;");
  js("window.open('https://example.com/'); return null;");
  // A move inside the app comes after the refused ones and lands.
  js("location.href = 'meklo://localhost/second'; return null;");
  // Both conditions are needed: the address can change before the new document has finished
  // loading.
  ASSERT_TRUE(spin_until([&] {
    return std::string(webkit_web_view_get_uri(window_->view())) == "meklo://localhost/second" &&
           !webkit_web_view_is_loading(window_->view());
  }));
  // The test added just /index.html, yet call works on /second, so that path is served the same
  // page and the bridge still answers after a move.
  EXPECT_EQ(js("return await call('get_account');"), "null");
  std::filesystem::remove(page);
}

TEST_F(WindowTest, APageOfAnotherOriginReachesNoCommand) {
  // Let the view go anywhere, so that only the bridge's own check stands.
  open([](std::string_view) { return true; });
  const std::filesystem::path page = std::filesystem::temp_directory_path() / "meklo-foreign-call.html";
  // The foreign file is the same page, so it has call and can post messages; what differs is its
  // origin.
  std::ofstream(page) << PAGE;
  webkit_web_view_load_uri(window_->view(), ("file://" + page.string()).c_str());
  ASSERT_TRUE(spin_until([&] {
    return !webkit_web_view_is_loading(window_->view()) &&
           std::string_view(webkit_web_view_get_uri(window_->view())).starts_with("file:");
  }));
  EXPECT_EQ(js("try { await call('get_account'); return 'resolved'; } catch (e) { return e.message; }"),
            "\"command refused: not the app's page\"");
  // Listening works on the app's page, so this refusal too comes from the origin and not from the
  // command's name.
  EXPECT_EQ(js("try { await call('plugin:event|listen', {event: 'x'}); return 'resolved'; } catch (e) { return e.message; }"),
            "\"command refused: not the app's page\"");
  std::filesystem::remove(page);
}

// A page that writes its address's query to the clipboard from a timer
// of its own, as the page's Copy does after the native menu answers: outside
// any gesture (a script the test runs would count as one).
constexpr const char* COPY_PAGE = R"(<!doctype html><html><body><script>
window.copied = null;
setTimeout(() => navigator.clipboard.writeText(decodeURIComponent(location.search.slice(1)))
  .then(() => { window.copied = "ok"; }, (e) => { window.copied = e.name; }), 50);
</script></body></html>)";

// Loads `uri` and answers what its write gave and what the system
// clipboard then holds.
std::string copy_from(WebKitWebView* view, const std::string& uri) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // A known text is put in first, so a refused write shows as "before" still being there.
  gtk_clipboard_set_text(clipboard, "before", -1);
  webkit_web_view_load_uri(view, uri.c_str());
  const std::string document = uri.substr(0, uri.find('?'));
  std::string written;
  spin_until([&] {
    // Without the address check, the loop could read the result of the page that was there before
    // the new load took over.
    if (webkit_web_view_is_loading(view) || !std::string_view(webkit_web_view_get_uri(view)).starts_with(document)) {
      return false;
    }
    written = run_js(view, "return window.copied;");
    // The page holds null until its timer's write settles, so the loop goes on until there is "ok"
    // or an error name.
    return written != "null" && written != "undefined";
  });
  // The text is newly allocated and freed below; it is null when the clipboard holds no text.
  gchar* held = gtk_clipboard_wait_for_text(clipboard);
  std::string out = written + " " + (held ? held : "");
  g_free(held);
  return out;
}

TEST_F(WindowTest, OnlyTheAppsPageWritesTheClipboardAfterTheGesture) {
  fixture_.add("/copy.html", COPY_PAGE);
  open([](std::string_view) { return true; });
  // The query is the UTF-8 percent encoding of the character, which the page decodes before
  // writing. The quotes around ok come from the JSON result.
  EXPECT_EQ(copy_from(window_->view(), "meklo://localhost/copy.html?%E9%9B%A8"), "\"ok\" 雨");

  // A foreign page the app's page led to gets no such right.
  const std::filesystem::path page = std::filesystem::temp_directory_path() / "meklo-foreign-copy.html";
  std::ofstream(page) << COPY_PAGE;
  EXPECT_EQ(copy_from(window_->view(), "file://" + page.string() + "?secret"), "\"NotAllowedError\" before");
  // And the app's page, back again, has it again.
  EXPECT_EQ(copy_from(window_->view(), "meklo://localhost/copy.html?%E6%B0%B4"), "\"ok\" 水");
  std::filesystem::remove(page);
}

TEST_F(WindowTest, TheProgramsCommandsAnswerThePage) {
  kavren::testing::TempDir dir;
  auto store = kavren::testing::open_store(dir, 2);
  {
    // The inner block gives the connection up before the commands start using the store.
    auto conn = kavren::testing::must(store.get());
    kavren::testing::must(kavren::dict::create_entry_from_cendra_entry(*conn, kavren::testing::small_entry(1, "食べる")));
  }
  // Made here rather than in create(), so that the dispatcher and the window share one runtime.
  runtime_ = support::Runtime::create().value();
  auto state = std::make_shared<StateRegistry>();
  auto app = std::make_shared<meklo_lib::modes::gui::ShellApp>(state);
  // The services take a plain pointer to it, so it has to outlive the tasks that commands start.
  kavren::testing::RecordingReplicator replicator;
  auto dispatcher = std::make_shared<const meklo_lib::commands::CommandDispatcher>(meklo_lib::commands::Services{
      .app = app, .runtime = runtime_, .web_base = "http://web.test", .replicator = &replicator});
  open({}, meklo_lib::modes::gui::command_dispatcher(dispatcher));
  app->page_events().attach(*window_);

  // Before the set-up hook registers the store, commands say so.
  EXPECT_EQ(rejection("'count_cards'"), "\"command count_cards: state KavrenPool is not registered\"");
  // The app shares this registry, so the open window's commands find the store from now on without
  // being rebuilt.
  state->manage(std::make_shared<kavren::OpenedStore>(store));

  auto found = nlohmann::json::parse(js("return await call('paginate_entries', {lang: 'jpn', q: '食べる', refresh: true});"));
  ASSERT_EQ(found["entries"].size(), 1u) << found;
  EXPECT_EQ(found["entries"][0]["id"], kavren::testing::entry_uuid(1));
  auto card = nlohmann::json::parse(
      js("return await call('create_card', {entryId: '" + kavren::testing::entry_uuid(1) + "', targetLang: 'eng'});"));
  EXPECT_EQ(card["status"], "learning") << card;
  EXPECT_EQ(nlohmann::json::parse(js("return await call('count_cards', {});")),
            nlohmann::json::parse(R"({"learning":1,"later":0,"known":0})"));
  // A failure is its text alone; an unknown name is the shell's refusal.
  EXPECT_EQ(rejection("'paginate_entries', {lang: 'jpn'}"), "\"command paginate_entries: missing required argument `q`\"");
  // Registering the store does not satisfy commands that need another state; the error names the
  // one that is absent.
  EXPECT_EQ(rejection("'get_dictionary_sync_status'"),
            "\"command get_dictionary_sync_status: state DictionarySync is not registered\"");
  EXPECT_EQ(rejection("'no_such_command'"), "\"command no_such_command not found\"");
  // The feedback report's refusals are worded as the page expects.
  EXPECT_EQ(rejection("'create_feedback_report', {}"),
            "\"invalid args `feedbackReport` for command `create_feedback_report`: command create_feedback_report "
            "missing required key feedbackReport\"");
  // With the outer key present the check moves on to the fields, and the missing one is named
  // instead.
  EXPECT_EQ(rejection("'create_feedback_report', {feedbackReport: {entry_id: '" + kavren::testing::entry_uuid(1) +
                      "'}}"),
            "\"invalid args `feedbackReport` for command `create_feedback_report`: missing field `issue`\"");
  // A lone surrogate in a string the page sends still reads.
  EXPECT_EQ(js("return await call('log', {level: 'info', data: 'a\\ud800b'});"), "null");

  // The program's events reach the page's listener with their members in order.
  js("await call('plugin:event|listen', {event: 'dictionary_sync_status'}); return null;");
  // The members are deliberately not in alphabetical order: parsing and dumping them with
  // nlohmann::json would put downloaded_mb first and fail the comparison below.
  app->events().emit("dictionary_sync_status", R"({"provisioned":false,"phase":"downloading","downloaded_mb":3})");
  ASSERT_TRUE(spin_until([&] { return js("return window.got.length;") == "1"; }));
  EXPECT_EQ(js("return JSON.stringify(window.got[0]);"),
            R"("[\"dictionary_sync_status\",{\"provisioned\":false,\"phase\":\"downloading\",\"downloaded_mb\":3}]")");
  // Tasks still running may use the store and the replicator, which are destroyed at the end of
  // this test, before TearDown shuts the runtime down.
  runtime_->wait_idle();
}

}  // namespace
