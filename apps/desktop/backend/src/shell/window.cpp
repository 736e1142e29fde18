/*
 * Builds a GTK window around a WebKit view, serves the page's files from the asset table and
 * answers the messages the page posts. A message is read into an Invocation and passed to handle,
 * which sends granted shell commands to handle_shell and the others to the dispatch callback,
 * while a PendingReply carries the answer back. Events go the other way: emit queues them under a
 * mutex and a main-loop callback runs them as script in the page. Work that may start on another
 * thread reaches GTK through invoke_on_main and holds the window weakly, using the self pointer
 * set in create.
 */
#include "meklo_lib/shell/window.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "meklo_lib/shell/automation.hpp"
#include "meklo_lib/shell/capability.hpp"
#include "meklo_lib/shell/opener.hpp"
#include "support/log.hpp"

namespace meklo_lib::shell {
namespace {

constexpr std::string_view WINDOW_TARGET = "meklo_lib::shell";
// The same name stands in the "script-message-with-reply-received::meklo" signal and in
// DRAG_SCRIPT's messageHandlers.meklo; a rename has to reach all three or messages stop arriving.
constexpr const char* HANDLER = "meklo";

// Turns a press on a marked drag region into a window drag; a double press
// toggles maximisation.
constexpr const char* DRAG_SCRIPT = R"js((() => {
  const CLICKABLE = 'a,button,input,select,textarea,label,summary,[contenteditable]:not([contenteditable="false"])';
  const ROLES = new Set(["button", "link", "menuitem", "tab", "checkbox", "radio", "switch", "option"]);
  const clickable = (el) => {
    if (el.matches(CLICKABLE)) return true;
    const tab = el.getAttribute("tabindex");
    if (tab !== null && tab !== "-1") return true;
    const role = el.getAttribute("role");
    return role !== null && ROLES.has(role);
  };
  const drags = (pressed) => {
    for (let el = pressed; el && el.nodeType === 1; el = el.parentElement) {
      const mark = el.getAttribute("data-drag-region");
      if (mark !== null) {
        if (mark === "deep") return true;
        if (mark === "" || mark === "true") return el === pressed;
        return false;
      }
      if (clickable(el)) return false;
    }
    return false;
  };
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !drags(e.target)) return;
    e.preventDefault();
    const cmd = e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    window.webkit.messageHandlers.meklo.postMessage({ cmd, args: {} }).catch(() => undefined);
  }, true);
})();)js";

constexpr std::string_view PLATFORM = "linux";

// Always through the main loop, never run on the calling thread: a worker
// that happens to acquire the default context must not touch GTK.
void invoke_on_main(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  // An idle source starts at a lower priority than ordinary events; at the default priority,
  // answers and events do not wait for the loop to run out of other work.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // The source owns the heap copy of fn. Its destroy notify deletes the copy after the single run,
  // or when the source is dropped without running.
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace

namespace {

// Takes the first variable that names a real locale, in the order the C library gives them. Empty,
// "C" and "POSIX" values are passed over. With only LANG set to "de_DE.UTF-8", the cut at "."
// leaves "de_DE" and the result is "de-DE"; with no usable variable it is "en-US".
std::string os_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = g_getenv(name);
    if (!v || !*v || std::string_view(v) == "C" || std::string_view(v) == "POSIX") continue;
    std::string locale(v);
    locale = locale.substr(0, locale.find_first_of(".@"));
    for (char& c : locale) c = c == '_' ? '-' : c;
    return locale;
  }
  return "en-US";
}

}  // namespace

// One call of the page waiting for its answer; answered once, on the main thread.
class PendingReply {
 public:
  // The answer may come long after the signal handler has returned, so the reply and the script
  // context are referenced here. The context is needed later to build the answer's value.
  PendingReply(WebKitScriptMessageReply* reply, JSCValue* message)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}
  // A call let go without an answer is rejected here, so the page's promise does not hang. After
  // give has run, reply_ is null and nothing more is sent.
  ~PendingReply() {
    if (reply_) webkit_script_message_reply_return_error_message(reply_, "the window closed");
    release();
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Chooses how give hands over a successful answer: {"a":1} arrives as an object by default and
  // as the string of that JSON when set. It has to be set before the answer is given.
  void answer_as_text(bool as_text) { as_text_ = as_text; }

  void answer(const CommandOutcome& outcome) {
    if (!outcome) return give(CommandAnswer(std::unexpected(outcome.error())));
    // Bytes that are not valid UTF-8 become replacement characters; the default handler would
    // throw out of a main-loop callback.
    give(CommandAnswer(outcome->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  }
  // An answer already in JSON text.
  void give(const CommandAnswer& outcome) {
    // The first answer wins. If dispatch answers at once and then throws, the second give from
    // handle's catch block ends here.
    if (!reply_) return;
    if (outcome) {
      JSCValue* value = as_text_ ? jsc_value_new_string(context_, outcome->c_str())
                                 : jsc_value_new_from_json(context_, outcome->c_str());
      webkit_script_message_reply_return_value(reply_, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply_, outcome.error().c_str());
    }
    release();
  }

 private:
  // The null pointers left behind mark the call as answered for both give and the destructor.
  void release() {
    if (reply_) webkit_script_message_reply_unref(reply_);
    if (context_) g_object_unref(context_);
    reply_ = nullptr;
    context_ = nullptr;
  }
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool as_text_ = false;
};

struct Window::Impl {
  // Listener ids by event name. There is no lock, so this map belongs to the main thread; emit,
  // which may run elsewhere, leaves it alone and deliver_events looks names up later.
  std::map<std::string, std::set<int64_t>, std::less<>> listeners;
  // Not reset when a new document clears the listeners, so a late unlisten from the old page
  // cannot remove an id given to the new one.
  int64_t next_listener = 1;
  // The last primary press on the view, where a drag starts from.
  struct Press {
    // 0 means there has been no primary press yet; start_dragging then passes button 1.
    guint button = 0;
    gint x_root = 0, y_root = 0;
    guint32 time = 0;
  } press;
  // A copy of the last press of any button: the event a context menu opens for.
  GdkEvent* last_press = nullptr;
  WebKitWebContext* context = nullptr;
  std::weak_ptr<Window> self;
  // The page's requests wait here while the page is held.
  bool holding = false;
  // Each entry carries its own reference, released by serve_page or by the destructor once the
  // request has been finished.
  std::vector<WebKitURISchemeRequest*> held;
};

namespace {

Window* window_of(gpointer data) { return static_cast<Window*>(data); }

}  // namespace

Window::Window(WindowOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  // With a default in place, the decide-policy handler can call allow_navigation without testing
  // for an empty function.
  if (!options_.allow_navigation) options_.allow_navigation = [](std::string_view uri) { return is_app_origin(uri); };
}

Window::~Window() {
  // Destroying the widget runs the "destroy" handler, which still uses this object, so it comes
  // first. When the window was closed earlier, window_ is already null.
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  // The view is gone: the page that waited is never shown.
  for (WebKitURISchemeRequest* request : impl_->held) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the window closed");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_object_unref(request);
  }
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->last_press) gdk_event_free(impl_->last_press);
}

std::shared_ptr<Window> Window::create(GtkApplication* app, WindowOptions options) {
  std::shared_ptr<Window> self(new Window(std::move(options)));
  // emit and present copy this weak pointer into their callbacks; a callback that runs after the
  // window is gone fails to lock it and does nothing.
  self->impl_->self = self;
  const WindowConfig& cfg = self->options_.config;
  Window* w = self.get();

  GtkWidget* win = app ? gtk_application_window_new(app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window_ = GTK_WINDOW(win);
  gtk_window_set_title(w->window_, cfg.title.c_str());
  gtk_window_set_default_size(w->window_, cfg.width, cfg.height);
  gtk_window_set_resizable(w->window_, cfg.resizable);
  // One minimum may be given alone. The other side then gets 0, which sets no limit of its own: a
  // minWidth of 400 gives 400 by 0.
  if (cfg.min_width || cfg.min_height) {
    GdkGeometry hints{};
    hints.min_width = cfg.min_width.value_or(0);
    hints.min_height = cfg.min_height.value_or(0);
    gtk_window_set_geometry_hints(w->window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  // The page's files come from memory under the app's own scheme.
  w->impl_->context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      w->impl_->context, std::string(APP_SCHEME).c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        Window* self = window_of(data);
        if (self->impl_->holding) {
          // WebKit's reference lasts only for this callback, so a request that waits needs one of
          // its own.
          self->impl_->held.push_back(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
          return;
        }
        self->serve_request(request);
      },
      w, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(w->impl_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(APP_SCHEME).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(APP_SCHEME).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string page_settings = page_settings_script(PLATFORM, w->options_.crash_report_dsn, w->options_.heartbeat_ms);
  // Both scripts run before the page's own code, settings first, and in the top frame only; an
  // embedded frame gets neither.
  for (const char* source : {page_settings.c_str(), DRAG_SCRIPT}) {
    WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content, HANDLER, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::meklo",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     Window* self = window_of(data);
                     // From here the PendingReply owns the duty to answer, and TRUE tells WebKit
                     // that the reply is dealt with. Each early exit below answers first, so the
                     // page learns the reason.
                     auto pending = std::make_shared<PendingReply>(reply, message);
                     // Only the app's own page reaches a command.
                     const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
                     if (!uri || !is_app_origin(uri)) {
                       LOG_WARN(WINDOW_TARGET, "command refused: the page is not the app's own");
                       pending->answer(std::unexpected(std::string("command refused: not the app's page")));
                       return TRUE;
                     }
                     // The returned text is ours to free. It may be null, in which case
                     // read_invocation gets empty text.
                     char* text = jsc_value_to_json(message, 0);
                     auto call = read_invocation(text ? text : "");
                     g_free(text);
                     if (!call) {
                       pending->answer(std::unexpected(call.error().display()));
                       return TRUE;
                     }
                     // Set before handle, which may answer before it returns.
                     pending->answer_as_text(call->as_text);
                     self->handle(std::move(*call), std::move(pending));
                     return TRUE;
                   }),
                   w);

  const gboolean automated = self->options_.automation ? TRUE : FALSE;
  // The web context, content manager and automation flag can only be given at construction, hence
  // g_object_new. The view keeps its own reference to the content manager, so the local one is
  // dropped.
  w->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", w->impl_->context, "user-content-manager",
                                          content, "is-controlled-by-automation", automated, nullptr));
  g_object_unref(content);
  if (automated) {
    allow_automation(w->impl_->context, w->view_, self->options_.product_name, self->options_.version);
  }
  WebKitSettings* settings = webkit_web_view_get_settings(w->view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  g_signal_connect(w->view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     Window* self = window_of(data);
                     // Response decisions are left to WebKit. They are also a different type, and
                     // the cast below holds only for the navigation and new-window kinds.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       LOG_WARN(WINDOW_TARGET, "new window refused");
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     // Returning FALSE lets WebKit go on with the load; TRUE after ignore means it
                     // was refused here.
                     if (uri && (self->options_.allow_navigation(uri) || std::string_view(uri) == "about:blank")) {
                       // A document outside the app's origin must never start
                       // with the clipboard open: the setting goes before the
                       // navigation, not once the new document has committed.
                       if (!is_app_origin(uri)) {
                         webkit_settings_set_javascript_can_access_clipboard(
                             webkit_web_view_get_settings(self->view_), FALSE);
                       }
                       return FALSE;
                     }
                     // Only the part before the first colon is logged, so "mailto:someone" appears
                     // as "mailto" and the rest of the address stays out of the log.
                     auto scheme = std::string_view(uri ? uri : "").substr(0, std::string_view(uri ? uri : "").find(':'));
                     LOG_WARN(WINDOW_TARGET, "navigation refused: a {} address outside the app", scheme);
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   w);
  g_signal_connect(w->view_, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     // The page's Copy writes the clipboard once the native menu
                     // has answered, after the click's gesture: the engine allows
                     // that only with this setting, which the app's pages alone
                     // get. Closed at every start, opened once the app's page
                     // has committed.
                     const char* uri = webkit_web_view_get_uri(view);
                     // A start towards the app's own origin leaves the setting as it was; the
                     // commit below is the one place that opens it.
                     const bool own = uri && is_app_origin(uri);
                     if (event == WEBKIT_LOAD_STARTED && !own) {
                       webkit_settings_set_javascript_can_access_clipboard(webkit_web_view_get_settings(view), FALSE);
                     }
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     // A new document has subscribed to nothing yet.
                     window_of(data)->impl_->listeners.clear();
                     webkit_settings_set_javascript_can_access_clipboard(webkit_web_view_get_settings(view),
                                                                         own ? TRUE : FALSE);
                   }),
                   w);
  g_signal_connect(w->view_, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
                     auto& impl = *window_of(data)->impl_;
                     if (impl.last_press) gdk_event_free(impl.last_press);
                     // The event is valid only during this handler, so the menu needs a copy. Each
                     // press replaces the last copy.
                     impl.last_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
                     // Other buttons update last_press but not press, so a right click does not
                     // move the point a drag starts from. FALSE lets the view handle the press as
                     // well.
                     if (event->button != 1) return FALSE;
                     impl.press.button = event->button;
                     impl.press.x_root = static_cast<gint>(event->x_root);
                     impl.press.y_root = static_cast<gint>(event->y_root);
                     impl.press.time = event->time;
                     return FALSE;
                   }),
                   w);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view_));

  g_signal_connect(win, "notify::is-active", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
                     Window* self = window_of(data);
                     const bool active = gtk_window_is_active(GTK_WINDOW(object));
                     (void)self->emit(active ? "window_focus" : "window_blur", nullptr);
                     if (active && self->options_.on_focus) self->options_.on_focus();
                   }),
                   w);
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     Window* self = window_of(data);
                     // Closing the window destroys the widgets while this object may live on. Code
                     // that runs later tests these pointers for null before it touches GTK.
                     self->window_ = nullptr;
                     self->view_ = nullptr;
                   }),
                   w);

  if (cfg.fullscreen) gtk_window_fullscreen(w->window_);
  gtk_widget_show_all(win);
  // show_all also shows the window itself, so a window configured as invisible is hidden again.
  // Its children stay shown, and present later has only the window to bring up.
  if (!cfg.visible) gtk_widget_hide(win);
  return self;
}

// Finishes the request exactly once, with an error or with a response; a request that is never
// finished would leave the page waiting for the file.
void Window::serve_request(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto fail = [&](const std::string& why) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  if (!is_app_origin(uri)) return fail("not the app's origin");
  auto asset = serve(options_.assets, webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    LOG_WARN(WINDOW_TARGET, "asset request {}: {}", webkit_uri_scheme_request_get_path(request),
             asset.error().full());
    return fail(asset.error().display());
  }
  // WebKit reads the body after this function has returned, so the bytes move to a heap string
  // owned by the GBytes, which deletes it with the last reference. The references dropped at the
  // end are only the local ones.
  auto* held = new std::string(std::move(asset->bytes));
  GBytes* bytes =
      g_bytes_new_with_free_func(held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Only requests that arrive after this call are parked, so it has to come before load to hold back
// the page's first document.
void Window::hold_page() { impl_->holding = true; }

void Window::serve_page() {
  impl_->holding = false;
  // holding is cleared first, so requests that come in from now on are served directly. Emptying
  // the list before serving keeps the destructor from finishing the same requests again. They are
  // served in order of arrival.
  auto held = std::exchange(impl_->held, {});
  for (WebKitURISchemeRequest* request : held) {
    serve_request(request);
    g_object_unref(request);
  }
}

std::size_t Window::held_requests() const { return impl_->held.size(); }

void Window::load() {
  // The document is the page of every route: its own name would be a route
  // the page does not know.
  const std::string& page = options_.config.url;
  // "index.html" becomes an empty path and so loads the origin's root; any other configured url is
  // passed on as it is.
  if (view_) webkit_web_view_load_uri(view_, app_url(page == "index.html" ? "" : page).c_str());
}

support::Result<void> Window::emit(std::string_view event, const EventPayload& payload) {
  {
    std::lock_guard lock(events_mutex_);
    pending_events_.emplace_back(std::string(event), payload);
    // One callback serves a whole batch: three events emitted before the loop runs schedule it
    // once and are delivered together in order. Success means queued, not received by the page.
    if (delivery_scheduled_) return support::ok();
    delivery_scheduled_ = true;
  }
  std::weak_ptr<Window> weak = impl_->self;
  invoke_on_main([weak] {
    if (auto self = weak.lock()) self->deliver_events();
  });
  return support::ok();
}

void Window::present() {
  std::weak_ptr<Window> weak = impl_->self;
  invoke_on_main([weak] {
    // window_ is tested when the callback runs, since the window may have closed after present was
    // called.
    if (auto self = weak.lock(); self && self->window_) gtk_window_present(self->window_);
  });
}

void Window::deliver_events() {
  std::vector<std::pair<std::string, EventPayload>> events;
  {
    std::lock_guard lock(events_mutex_);
    // The swap and the flag change under one lock, so an event emitted after it schedules a new
    // callback and cannot be left in the queue. The scripts run outside the lock, so emit is not
    // blocked by them.
    events.swap(pending_events_);
    delivery_scheduled_ = false;
  }
  if (!view_) return;
  for (const auto& [name, payload] : events) {
    auto it = impl_->listeners.find(name);
    // An event nobody listens for at this moment is dropped; a listener added later does not get
    // it.
    if (it == impl_->listeners.end() || it->second.empty()) continue;
    const std::string script = event_script(name, payload);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

void Window::handle(Invocation call, std::shared_ptr<PendingReply> reply) {
  if (is_shell_command(call.cmd)) {
    // Only shell commands pass this check, made for the configured window label. The program's own
    // commands go straight to dispatch.
    if (auto allowed = check_shell_command(call.cmd, options_.config.label); !allowed) {
      reply->answer(std::unexpected(allowed.error().display()));
      return;
    }
    handle_shell(call, reply);
    return;
  }
  if (!options_.dispatch) {
    reply->give(CommandAnswer(std::unexpected(unknown_command_text(call.cmd))));
    return;
  }
  // handle runs on the main thread, so its id is what the answer callback compares with to find
  // out where it was called.
  const std::thread::id main = std::this_thread::get_id();
  const bool signs_out = std::find(options_.sign_out_commands.begin(), options_.sign_out_commands.end(), call.cmd) !=
                         options_.sign_out_commands.end();
  // When a sign-out command succeeds, local storage is cleared before the page hears of it, so the
  // page cannot go on with the old data in place. A failed command, or a window that is gone, gets
  // its answer directly. The weak pointer keeps a slow command from holding the window alive.
  auto give = [reply, signs_out, weak = weak_from_this()](CommandAnswer outcome) {
    auto self = weak.lock();
    if (!signs_out || !outcome || !self) return reply->give(outcome);
    self->clear_local_storage([reply, outcome = std::move(outcome)] { reply->give(outcome); });
  };
  auto answer = [give, main](CommandAnswer outcome) {
    // A command answered at once is answered here; the others come back
    // through the main loop.
    if (std::this_thread::get_id() == main) return give(std::move(outcome));
    invoke_on_main([give, outcome = std::move(outcome)] { give(outcome); });
  };
  CommandCall command{call.cmd, call.args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                      options_.config.label};
  bool known = false;
  try {
    // false means that dispatch does not know the name, and the page is told so below. For a known
    // command the answer callback replies, now or later.
    known = options_.dispatch(std::move(command), std::move(answer));
  } catch (const std::exception& e) {
    reply->give(CommandAnswer(std::unexpected(fmt::format("command {} failed: {}", call.cmd, e.what()))));
    return;
  }
  if (!known) reply->give(CommandAnswer(std::unexpected(unknown_command_text(call.cmd))));
}

// done runs on each path, with no manager, after a failed clear and after a good one, because the
// page's answer waits on it.
void Window::clear_local_storage(std::function<void()> done) {
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(impl_->context);
  if (!manager) return done();
  // A time span of 0 clears the data whatever its age.
  webkit_website_data_manager_clear(
      manager, WEBKIT_WEBSITE_DATA_LOCAL_STORAGE, 0, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the heap copy handed over as user data, so it is freed after the call below.
        std::unique_ptr<std::function<void()>> then(static_cast<std::function<void()>*>(data));
        GError* error = nullptr;
        // A failed clear is only logged; the sign-out itself has succeeded and its answer still
        // goes out.
        if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error)) {
          LOG_WARN(WINDOW_TARGET, "the view's local storage was not cleared: {}", error ? error->message : "?");
          g_clear_error(&error);
        }
        (*then)();
      },
      new std::function<void()>(std::move(done)));
}

void Window::handle_shell(const Invocation& call, const std::shared_ptr<PendingReply>& reply) {
  // Relies on handle having checked the "plugin:" prefix: "plugin:os|arch" becomes "os|arch".
  const std::string_view name = std::string_view(call.cmd).substr(std::string_view("plugin:").size());
  const auto& args = call.args;
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    // A missing argument and one that is not a string look the same to the callers, which answer
    // both with "invalid args".
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto fail = [&](std::string text) { reply->answer(std::unexpected(std::move(text))); };
  auto answer = [&](nlohmann::json value) { reply->answer(std::move(value)); };

  if (name == "event|listen") {
    auto event = text_arg("event");
    if (!event) return fail("invalid args `event` for command `listen`");
    const int64_t id = impl_->next_listener++;
    impl_->listeners[*event].insert(id);
    return answer(id);
  }
  if (name == "event|unlisten") {
    auto event = text_arg("event");
    auto id = args.find("id");
    if (event && id != args.end() && id->is_number_integer()) {
      // An unknown event or id is no error: the answer is null either way. The name may stay
      // behind with an empty set, which deliver_events treats as no listener.
      if (auto it = impl_->listeners.find(*event); it != impl_->listeners.end()) it->second.erase(id->get<int64_t>());
    }
    return answer(nullptr);
  }
  // Both names take the same path and a missing payload goes out as null. The event is queued, so
  // the page gets this answer without waiting for its delivery.
  if (name == "event|emit" || name == "event|emit_to") {
    auto event = text_arg("event");
    if (!event) return fail("invalid args `event` for command `emit`");
    (void)emit(*event, args.value("payload", nlohmann::json()));
    return answer(nullptr);
  }
  if (name == "menu|popup") {
    // No answer here: popup_menu keeps the reply and gives it once the menu has closed.
    popup_menu(args.value("items", nlohmann::json::array()), reply);
    return;
  }
  if (name == "opener|open_url") {
    auto url = text_arg("url");
    if (!url) return fail("invalid args `url` for command `open_url`");
    if (auto opened = open_url(*url); !opened) return fail(opened.error().display());
    return answer(nullptr);
  }
  if (name == "deep-link|get_current") return answer(nullptr);

  struct utsname uts {};
  ::uname(&uts);
  if (name == "os|platform" || name == "os|os_type") return answer("linux");
  if (name == "os|family") return answer("unix");
  if (name == "os|arch") return answer(uts.machine);
  if (name == "os|exe_extension") return answer("");
  if (name == "os|version") return answer(uts.release);
  if (name == "os|locale") return answer(os_locale());
  if (name == "app|name") return answer(options_.product_name);
  if (name == "app|version") return answer(options_.version);
  if (name == "app|identifier") return answer(options_.identifier);
  if (name == "app|shell_version") return answer(options_.version);

  // The commands above need no widget and still answer after the window has closed. Each one below
  // uses window_, so a new command that does must go after this test.
  if (!window_) return fail("the window closed");
  if (name == "window|start_dragging") {
    const auto& p = impl_->press;
    // The page's message arrives after the press has been handled, so the drag uses the recorded
    // button, position and time in place of a current event.
    gtk_window_begin_move_drag(window_, p.button ? p.button : 1, p.x_root, p.y_root, p.time);
    return answer(nullptr);
  }
  if (name == "window|internal_toggle_maximize") {
    if (gtk_window_is_maximized(window_)) {
      gtk_window_unmaximize(window_);
    } else {
      gtk_window_maximize(window_);
    }
    return answer(nullptr);
  }
  if (name == "window|title") return answer(gtk_window_get_title(window_) ? gtk_window_get_title(window_) : "");
  if (name == "window|is_focused") return answer(static_cast<bool>(gtk_window_is_active(window_)));
  if (name == "window|is_maximized") return answer(static_cast<bool>(gtk_window_is_maximized(window_)));
  if (name == "window|is_resizable") return answer(static_cast<bool>(gtk_window_get_resizable(window_)));
  if (name == "window|is_visible") return answer(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_))));
  if (name == "window|scale_factor") return answer(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
  if (name == "window|inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    return answer({{"width", width}, {"height", height}});
  }
  // A command that has a grant but no branch above ends here, so the page gets an error and not
  // silence.
  fail(fmt::format("Command {} is not supported on this platform", call.cmd));
}

void Window::popup_menu(const nlohmann::json& items, const std::shared_ptr<PendingReply>& reply) {
  if (!view_ || !items.is_array()) return reply->answer(std::unexpected(std::string("invalid args `items` for command `popup`")));
  struct MenuState {
    std::shared_ptr<PendingReply> reply;
    std::optional<std::string> chosen;
    GtkWidget* menu = nullptr;
  };
  GtkWidget* menu = gtk_menu_new();
  // Lives on the heap because popup_menu returns while the menu is still open. The idle callback
  // after "deactivate" deletes it.
  auto* state = new MenuState{reply, std::nullopt, menu};
  for (const auto& item : items) {
    // An entry without a string id is left out, since a choice of it could not be reported. A text
    // that is not a string only gives an empty label.
    if (!item.is_object() || !item.value("id", nlohmann::json()).is_string()) continue;
    const std::string text = item.value("text", nlohmann::json("")).is_string() ? item.value("text", "") : "";
    GtkWidget* entry = gtk_menu_item_new_with_label(text.c_str());
    // The entry owns this copy of the id and frees it with itself; items may be gone by the time
    // one is chosen.
    g_object_set_data_full(G_OBJECT(entry), "meklo-id", g_strdup(item["id"].get<std::string>().c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer data) {
                       static_cast<MenuState*>(data)->chosen =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(chosen), "meklo-id"));
                     }),
                     state);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(view_), nullptr);
  // The chosen item's activation follows the menu's deactivation; answer
  // after both.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer data) {
                     g_idle_add(
                         +[](gpointer p) -> gboolean {
                           auto* s = static_cast<MenuState*>(p);
                           // The page gets the chosen id as a string, or null when the menu was
                           // closed without a choice.
                           s->reply->answer(s->chosen ? nlohmann::json(*s->chosen) : nlohmann::json());
                           // The entries' handlers point at the state, so the menu goes before the
                           // state is deleted.
                           gtk_widget_destroy(s->menu);
                           delete s;
                           return G_SOURCE_REMOVE;
                         },
                         data);
                   }),
                   state);
  // The recorded press gives GTK the event and position to open at. It may be null if no button
  // has been pressed yet; GTK then uses its current event.
  gtk_menu_popup_at_pointer(GTK_MENU(menu), impl_->last_press);
}

}  // namespace meklo_lib::shell
