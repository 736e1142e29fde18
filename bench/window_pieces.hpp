// The window of the program with a page of the benchmark's choosing: the
// empty page from the program's scheme is the floor of every figure that
// waits for the page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "fixtures.hpp"
#include "page_script.hpp"
#include "meklo_lib/shell/context.hpp"
#include "meklo_lib/shell/window.hpp"
#include "support_testing/must.hpp"

namespace bench {

// WebKit needs a display and a session bus: without a display, runs this
// program again under a virtual one with a bus of its own (and never returns).
inline void in_session(int argc, char** argv) {
  if (std::getenv("DISPLAY")) return;
  std::vector<char*> args{const_cast<char*>(MEKLO_RUN_IN_SESSION), argv[0]};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(MEKLO_RUN_IN_SESSION, args.data());
  std::perror("run-in-session");
  std::exit(1);
}

// Timings spin the main loop without a pause.
inline bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  return meklo_test::spin_until(done, limit, std::chrono::milliseconds(0));
}

inline meklo_lib::shell::WindowOptions window_options(meklo_lib::shell::AssetTable assets,
                                                      meklo_lib::shell::Dispatcher dispatch) {
  auto context = support_testing::must(meklo_lib::shell::build_context());
  return {
      .config = context.config.window,
      .assets = assets,
      .dispatch = std::move(dispatch),
      .on_focus = {},
      .allow_navigation = {},
      .product_name = context.config.product_name,
      .version = context.config.version,
      .identifier = context.config.identifier,
  };
}

inline meklo_test::AssetFixture empty_page() {
  meklo_test::AssetFixture fixture;
  fixture.add("/index.html", "<!doctype html><html><head><title>meklo</title></head><body></body></html>");
  return fixture;
}

// A window with `assets` and no dispatcher, once its page has loaded; null
// when it did not load.
inline std::shared_ptr<meklo_lib::shell::Window> loaded_window(meklo_lib::shell::AssetTable assets) {
  auto window = meklo_lib::shell::Window::create(nullptr, window_options(assets, {}));
  window->load();
  bool loaded = false;
  const gulong handler = g_signal_connect(window->view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
                     if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                   }),
                   &loaded);
  const bool done = spin_until([&] { return loaded; });
  g_signal_handler_disconnect(window->view(), handler);
  if (!done) return nullptr;
  return window;
}

}  // namespace bench
