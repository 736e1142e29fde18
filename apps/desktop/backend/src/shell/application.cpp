#include "meklo_lib/shell/application.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <thread>
#include <utility>

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include "meklo/build_settings.hpp"
#include "meklo/icon.hpp"
#include "meklo_lib/config.hpp"
#include "meklo_lib/shell/automation.hpp"
#include "support/log.hpp"

namespace meklo_lib::shell {
namespace {

constexpr std::string_view APPLICATION_TARGET = "meklo_lib::shell";

// An argument of a desktop entry's Exec key, quoted where it must be.
std::string exec_argument(std::string_view arg) {
  if (arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`=%") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  // The key's value is itself a string with backslash escapes.
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

// Lets the application's name on the session bus go, so that a launch from
// now on finds no owner and starts as the primary.
void release_bus_name(GApplication* g) {
  GDBusConnection* bus = g_application_get_dbus_connection(g);
  const char* id = g_application_get_application_id(g);
  if (bus == nullptr || id == nullptr) return;
  GVariant* released = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", id),
                                                   G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (released) g_variant_unref(released);
}

std::filesystem::path own_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("meklo") : exe;
}

support::Result<void> write_file_atomically(const std::filesystem::path& path, const std::string& text) {
  const auto temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return support::Error(fmt::format("cannot write {}", temp));
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) return support::Error(fmt::format("cannot write {}: {}", path.string(), ec.message()));
  return support::ok();
}

support::Result<void> install_icon(std::string_view identifier) {
  auto base = config::user_data_dir(config::process_env());
  if (!base) return support::Error("Could not determine data dir");
  const auto dir = *base / "icons" / "hicolor" / "scalable" / "apps";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return support::Error(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  return write_file_atomically(dir / (std::string(identifier) + ".svg"), std::string(icon_svg()));
}

GdkPixbuf* decode_icon(std::span<const uint8_t> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  const bool read = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = read && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf != nullptr) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

// The set-up's failure as the user sees it before the program ends: the
// window never showed the page, and a line on standard error reaches no one
// who started the program from the desktop. Waits until it is closed.
// True when the user took the dialog's way out.
bool show_message(const std::string& title, GtkMessageType type, const std::string& headline, const std::string& text,
                  const std::string& action) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_CLOSE, "%s", headline.c_str());
  if (!text.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  if (!action.empty()) gtk_dialog_add_button(GTK_DIALOG(dialog), action.c_str(), GTK_RESPONSE_ACCEPT);
  // The texts name files: they can be selected and copied.
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* l = labels; l != nullptr; l = l->next) {
    if (GTK_IS_LABEL(l->data)) gtk_label_set_selectable(GTK_LABEL(l->data), TRUE);
  }
  g_list_free(labels);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  const bool taken = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT;
  gtk_widget_destroy(dialog);
  return taken;
}

// True when the dialog's way out was taken and worked: the program starts again.
bool show_setup_failure(const std::string& title, const std::string& text, const SetupFailureDialog& dialog) {
  const std::string headline = dialog.headline.empty() ? text : dialog.headline;
  std::string beneath = dialog.advice;
  if (!dialog.headline.empty()) beneath += (beneath.empty() ? "" : "\n\n") + text;
  const bool taken = show_message(title, GTK_MESSAGE_ERROR, headline, beneath, dialog.act ? dialog.action : "");
  if (!taken || !dialog.act) return false;
  auto done = dialog.act();
  if (!done) {
    LOG_ERROR(APPLICATION_TARGET, "set-up failure's way out: {}", done.error().full());
    show_message(title, GTK_MESSAGE_ERROR, fmt::format(fmt::runtime(dialog.action_failed), done.error().full()), "",
                 "");
    return false;
  }
  show_message(title, GTK_MESSAGE_INFO, *done, "", "");
  return true;
}

}  // namespace

std::string desktop_entry(std::string_view name, std::string_view exe, const std::vector<std::string>& schemes,
                          std::string_view icon) {
  std::string mime;
  for (const auto& s : schemes) mime += fmt::format("x-scheme-handler/{};", s);
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={} %u\nIcon={}\nTerminal=false\nNoDisplay=true\nMimeType={}\n",
      name, exec_argument(exe), icon, mime);
}

std::string link_handler_id(std::string_view identifier) { return fmt::format("{}.links", identifier); }

std::string_view icon_svg() { return meklo::embedded::ICON_SVG; }

void while_main_loop_runs(const std::function<void()>& work) {
  std::atomic<bool> done = false;
  GMainContext* main = g_main_context_default();
  std::thread worker([&] {
    work();
    done = true;
    g_main_context_wakeup(main);
  });
  while (!done) g_main_context_iteration(main, TRUE);
  worker.join();
}

Application::Application(ApplicationOptions options) : options_(std::move(options)) {
  if (!options_.state) options_.state = std::make_shared<StateRegistry>();
}

support::Result<void> Application::emit(std::string_view event, const EventPayload& payload) {
  std::shared_ptr<Window> window;
  {
    std::lock_guard lock(mutex_);
    window = window_;
  }
  if (!window) return support::ok();
  return window->emit(event, payload);
}

support::Result<void> Application::focus_window(std::string_view label) {
  std::shared_ptr<Window> window;
  {
    std::lock_guard lock(mutex_);
    window = window_;
  }
  if (!window || window->config().label != label) return support::Error(fmt::format("no window labelled {}", label));
  window->present();
  return support::ok();
}

void Application::set_opened_url_listener(OpenedUrlListener listener) {
  std::lock_guard lock(mutex_);
  url_listener_ = std::move(listener);
}

support::Result<void> Application::register_url_schemes() {
  const auto& config = options_.context.config;
  auto base = config::user_data_dir(config::process_env());
  if (!base) return support::Error("Could not determine data dir");
  const auto dir = *base / "applications";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return support::Error(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  // Earlier builds wrote the handler under the program's own id, hiding a
  // packaged entry of that id: such a file of ours goes.
  const auto old_entry = dir / (config.identifier + ".desktop");
  if (std::ifstream in(old_entry); in) {
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    if (text.find("NoDisplay=true\n") != std::string::npos && text.find("MimeType=x-scheme-handler/") != std::string::npos) {
      std::filesystem::remove(old_entry, ec);
    }
  }
  const std::string id = link_handler_id(config.identifier) + ".desktop";
  TRY(write_file_atomically(dir / id, desktop_entry(config.product_name, own_executable().string(), config.schemes,
                                                    config.identifier)));

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename((dir / id).c_str());
  if (!info) return support::Error(fmt::format("the desktop entry {} does not load", id));
  for (const auto& scheme : config.schemes) {
    GError* error = nullptr;
    // Named by its id, so that the default names this entry, not a copy.
    GDesktopAppInfo* by_id = g_desktop_app_info_new(id.c_str());
    GAppInfo* app = G_APP_INFO(by_id ? by_id : info);
    const std::string type = fmt::format("x-scheme-handler/{}", scheme);
    const bool ok = g_app_info_set_as_default_for_type(app, type.c_str(), &error);
    if (by_id) g_object_unref(by_id);
    if (!ok) {
      std::string why = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      g_object_unref(info);
      return support::Error(fmt::format("cannot register the {} scheme: {}", scheme, why));
    }
  }
  g_object_unref(info);
  return support::ok();
}

int Application::on_command_line(void* gapp, const std::vector<std::string>& args, bool remote) {
  if (remote) {
    OpenedUrlListener listener;
    {
      std::lock_guard lock(mutex_);
      listener = url_listener_;
    }
    for (const auto& s : options_.context.config.schemes) {
      if (auto payload = opened_urls_payload(args, s); payload && listener) listener(*payload);
    }
    if (options_.on_second_instance) options_.on_second_instance(*this, args);
    std::shared_ptr<Window> window;
    {
      std::lock_guard lock(mutex_);
      window = window_;
    }
    // The window closed and this instance is ending: the launch opens one
    // of its own instead.
    if (!window || !window->open()) return LAUNCH_AGAIN;
    window->present();
    return 0;
  }
  if (window_) return 0;

  const bool automation = automation_requested(args);
  WindowOptions window_options{
      .config = options_.context.config.window,
      .assets = options_.context.assets,
      .dispatch = options_.dispatch,
      .on_focus = [this] {
        if (in_setup_) {
          focused_in_setup_ = true;
        } else if (options_.on_focus) {
          options_.on_focus(*this);
        }
      },
      .allow_navigation = {},
      .product_name = options_.context.config.product_name,
      .version = options_.context.config.version,
      .identifier = options_.context.config.identifier,
      .automation = automation,
      .crash_report_dsn = std::string(meklo::build_settings::SENTRY_DSN),
      .heartbeat_ms = page_heartbeat_ms(
          automation, meklo::build_settings::ADDRESS_OVERRIDES ? std::getenv(HEARTBEAT_MS_VARIABLE) : nullptr),
      .sign_out_commands = {"logout"},
  };
  // The theme's icon is there before the window, for the desktop entry and
  // the desktop's own look-ups by the program's identifier; the window shows
  // the embedded one, which no theme can be missing.
  if (auto installed = install_icon(options_.context.config.identifier); !installed) {
    // Before the set-up the log file is not open yet.
    std::fprintf(stderr, "the icon was not installed: %s\n", installed.error().full().c_str());
  }
  if (GdkPixbuf* icon = decode_icon(options_.context.window_icon_png)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  } else {
    gtk_window_set_default_icon_name(options_.context.config.identifier.c_str());
  }
  auto window = Window::create(GTK_APPLICATION(gapp), std::move(window_options));
  // Once the last window is gone this instance only ends: its name on the
  // bus goes at once, so that a launch from now on starts an instance of
  // its own rather than handing itself to this one.
  g_signal_connect(gapp, "window-removed", G_CALLBACK(+[](GtkApplication* g, GtkWindow*, gpointer) {
                     if (gtk_application_get_windows(g) == nullptr) release_bus_name(G_APPLICATION(g));
                   }),
                   nullptr);
  {
    std::lock_guard lock(mutex_);
    window_ = window;
  }
  // The page's load, and so the web process, start before the set-up: the
  // page's own requests are answered once it has succeeded, so that the page
  // reaches no command before then and never shows when it fails.
  window->hold_page();
  window->load();
  if (options_.setup) {
    in_setup_ = true;
    auto ready = options_.setup(*this);
    in_setup_ = false;
    if (!ready) {
      const std::string text =
          fmt::format("Failed to setup app: error encountered during setup hook: {}", ready.error().display());
      LOG_ERROR(APPLICATION_TARGET, "{}", text);
      std::fprintf(stderr, "%s\n", text.c_str());
      std::fflush(stderr);
      exit_status_ = 1;
      {
        std::lock_guard lock(mutex_);
        window_.reset();
      }
      // The dialog alone: the window never shows the page.
      gtk_widget_hide(GTK_WIDGET(window->gtk_window()));
      const SetupFailureDialog dialog =
          options_.setup_dialog ? options_.setup_dialog(ready.error()) : SetupFailureDialog{};
      if (show_setup_failure(options_.context.config.product_name, text, dialog)) exit_status_ = LAUNCH_AGAIN;
      g_application_quit(G_APPLICATION(gapp));
      return 1;
    }
  }
  window->serve_page();
  if (std::exchange(focused_in_setup_, false) && options_.on_focus) options_.on_focus(*this);
  return 0;
}

int Application::run(ApplicationOptions options, int argc, char** argv) {
  Application app(std::move(options));
  GtkApplication* gapp =
      gtk_application_new(app.options_.context.config.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(gapp, "command-line",
                   G_CALLBACK(+[](GApplication* g, GApplicationCommandLine* line, gpointer data) -> int {
                     gchar** argv = g_application_command_line_get_arguments(line, nullptr);
                     std::vector<std::string> args;
                     for (gchar** a = argv; a && *a; ++a) args.emplace_back(*a);
                     g_strfreev(argv);
                     auto* self = static_cast<Application*>(data);
                     if (!g_application_command_line_get_is_remote(line)) return self->on_command_line(g, args, false);
                     // Answered once the events already queued are handled: a
                     // close that came just before the launch is seen first,
                     // and the launch then opens a window of its own.
                     struct Pending {
                       Application* self;
                       GApplication* g;
                       GApplicationCommandLine* line;
                       std::vector<std::string> args;
                     };
                     g_application_hold(g);
                     g_idle_add_full(
                         G_PRIORITY_LOW,
                         +[](gpointer p) -> gboolean {
                           auto* pending = static_cast<Pending*>(p);
                           g_application_command_line_set_exit_status(
                               pending->line, pending->self->on_command_line(pending->g, pending->args, true));
                           return G_SOURCE_REMOVE;
                         },
                         new Pending{self, g, G_APPLICATION_COMMAND_LINE(g_object_ref(line)), std::move(args)},
                         +[](gpointer p) {
                           auto* pending = static_cast<Pending*>(p);
                           g_object_unref(pending->line);
                           g_application_release(pending->g);
                           delete pending;
                         });
                     return 0;
                   }),
                   &app);
  // However the primary ends, its name goes before its objects leave the
  // bus: a launch either finds no owner or reaches an instance that answers.
  g_signal_connect(gapp, "shutdown", G_CALLBACK(+[](GApplication* g, gpointer) {
                     if (!g_application_get_is_remote(g)) release_bus_name(g);
                   }),
                   nullptr);
  // Registered here rather than inside the run: a launch that finds the
  // name of an ending instance, which then lets it go before taking the
  // call ("ServiceUnknown"), fails to register and starts again, as the
  // primary once the name is free.
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(gapp), nullptr, &error)) {
    LOG_WARN(APPLICATION_TARGET, "the application did not register: {}", error ? error->message : "unknown error");
    if (error) g_error_free(error);
    g_object_unref(gapp);
    return LAUNCH_AGAIN;
  }
  // The primary answers a handed-over launch with 0 once it has shown its
  // window; anything else (it was ending, or it left the bus between the
  // look-up and the call: "ServiceUnknown", "UnknownMethod") opened nothing.
  const bool handed_over = g_application_get_is_remote(G_APPLICATION(gapp));
  const int status = g_application_run(G_APPLICATION(gapp), argc, argv);
  if (app.options_.on_exit) app.options_.on_exit(app);
  {
    std::lock_guard lock(app.mutex_);
    app.window_.reset();
  }
  g_object_unref(gapp);
  if (handed_over && status != 0) return LAUNCH_AGAIN;
  return app.exit_status_ ? app.exit_status_ : status;
}

}  // namespace meklo_lib::shell
