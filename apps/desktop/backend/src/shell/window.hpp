// The window: a GTK window holding one web view that shows the embedded page
// from the app's own scheme, with the command bridge and the event channel.
// Everything here runs on the main thread except emit.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "meklo_lib/shell/assets.hpp"
#include "meklo_lib/shell/bridge.hpp"
#include "meklo_lib/shell/context.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace meklo_lib::shell {

struct WindowOptions {
  WindowConfig config;
  AssetTable assets;
  Dispatcher dispatch;
  // Called on the main thread whenever the window gains focus.
  std::function<void()> on_focus;
  // Which top-level and frame addresses the view may go to; the app's own
  // origin when unset.
  std::function<bool(std::string_view uri)> allow_navigation;
  // The product's name and version, for the shell's app queries.
  std::string product_name;
  std::string version;
  std::string identifier;
  // A WebDriver session may drive the view (the program was started for it).
  bool automation = false;
  // Where the page's crash-report client sends; empty leaves it off.
  std::string crash_report_dsn;
  // The page's review heartbeat interval in milliseconds; unset keeps its own.
  std::optional<int> heartbeat_ms;
  // Commands whose success ends an account's session here: the view's local
  // storage (the page's drafts among it) is cleared through the engine, its
  // files with it, before the page hears the answer.
  std::vector<std::string> sign_out_commands;
};

class PendingReply;

class Window final : public EventSink, public std::enable_shared_from_this<Window> {
 public:
  // Creates the window and its view (not yet loading). `app` may be null.
  static std::shared_ptr<Window> create(GtkApplication* app, WindowOptions options);
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Starts loading the configured page.
  void load();
  // From hold_page() to serve_page() the page's requests wait unanswered:
  // the load, and with it the web process, can start while the set-up runs,
  // and the page shows only once the set-up has succeeded. Main thread only.
  void hold_page();
  void serve_page();
  [[nodiscard]] std::size_t held_requests() const;

  support::Result<void> emit(std::string_view event, const EventPayload& payload) override;
  // Raises the window and gives it the input focus; callable from any thread.
  void present();
  // The window is on the screen (not yet destroyed). Main thread only.
  [[nodiscard]] bool open() const { return window_ != nullptr; }

  [[nodiscard]] GtkWindow* gtk_window() const { return window_; }
  [[nodiscard]] WebKitWebView* view() const { return view_; }
  [[nodiscard]] const WindowConfig& config() const { return options_.config; }

  struct Impl;

 private:
  explicit Window(WindowOptions options);
  void deliver_events();
  void serve_request(WebKitURISchemeRequest* request);
  void handle(Invocation call, std::shared_ptr<PendingReply> reply);
  void handle_shell(const Invocation& call, const std::shared_ptr<PendingReply>& reply);
  // Clears the view's local storage, then calls `done` (on the main thread).
  void clear_local_storage(std::function<void()> done);
  void popup_menu(const nlohmann::json& items, const std::shared_ptr<PendingReply>& reply);

  WindowOptions options_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<Impl> impl_;

  std::mutex events_mutex_;
  std::vector<std::pair<std::string, EventPayload>> pending_events_;
  bool delivery_scheduled_ = false;
};

}  // namespace meklo_lib::shell
