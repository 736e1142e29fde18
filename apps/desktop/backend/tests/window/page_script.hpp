// Driving a web view from a test or a benchmark: the main loop spun until a
// condition holds, and a script run in the page for its answer.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace meklo_test {

// Spins the main loop until `done` or a generous deadline; `pause` between
// turns (none for timings).
inline bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30),
                       std::chrono::milliseconds pause = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return true;
}

// Runs an async function body in the page; its answer as JSON, or "error: …".
inline std::string run_js(WebKitWebView* view, const std::string& body,
                          std::chrono::milliseconds pause = std::chrono::milliseconds(1)) {
  struct Out {
    bool done = false;
    std::string text;
  } out;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          o->text = std::string("error: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        } else {
          char* json = jsc_value_to_json(value, 0);
          o->text = json ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        }
        o->done = true;
      },
      &out);
  if (!spin_until([&] { return out.done; }, std::chrono::seconds(60), pause)) return "error: no answer in time";
  return out.text;
}

}  // namespace meklo_test
