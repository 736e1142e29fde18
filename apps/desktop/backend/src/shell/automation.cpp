/*
 * Lets a WebDriver session take over the window's existing view and report the program's name and
 * version. Setting it up allocates one record, which the handlers for session start and view
 * creation both read. The context's signal connection owns that record and frees it when the
 * connection goes. The view may go earlier, so the record holds it through a GObject weak pointer.
 */
#include "meklo_lib/shell/automation.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "meklo/build_settings.hpp"
#include "support/log.hpp"

namespace meklo_lib::shell {
namespace {

constexpr std::string_view AUTOMATION_TARGET = "meklo_lib::shell::automation";

// Allocated once per allow_automation call and passed to the callbacks as their user data.
struct Target {
  // Cleared by GObject when the view goes.
  WebKitWebView* view = nullptr;
  std::string name;
  std::array<guint64, 3> version{};
};

// "1.2.3" into its three numbers; missing or bad parts are 0.
std::array<guint64, 3> version_parts(std::string_view text) {
  // Starting from zeros matters, as from_chars leaves its target alone when it finds no number.
  // "1.2" gives 1, 2, 0, and "1.2-beta.3" gives 1, 2, 3, since reading stops at the first
  // non-digit.
  std::array<guint64, 3> parts{};
  for (auto& part : parts) {
    const auto dot = text.find('.');
    const auto piece = text.substr(0, dot);
    std::from_chars(piece.data(), piece.data() + piece.size(), part);
    // Without a further dot the piece was the rest of the text; the parts not reached keep their
    // 0.
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

bool automation_built_in() { return meklo::build_settings::AUTOMATION; }

bool automation_requested(const std::vector<std::string>& args) {
  return automation_built_in() && std::ranges::find(args, AUTOMATION_ARGUMENT) != args.end();
}

void allow_automation(WebKitWebContext* context, WebKitWebView* view, std::string_view product_name,
                      std::string_view version) {
  // In a build without automation this does nothing, even if the caller did not ask
  // automation_requested first.
  if (!automation_built_in() || !context || !view) return;
  auto* target = new Target{view, std::string(product_name), version_parts(version)};
  // GObject writes null into the record's field when the view is destroyed, so the record must
  // stay at the same address until the weak pointer is removed.
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&target->view));
  webkit_web_context_set_automation_allowed(context, TRUE);
  // The driver's "close window" asks the view to close: the window goes as
  // when the user closes it.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView* closing, gpointer) {
                     GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(closing));
                     // For a view that is in no window, GTK returns the topmost widget it finds,
                     // which may be the view itself; the test keeps that from being destroyed.
                     if (gtk_widget_is_toplevel(top)) gtk_widget_destroy(top);
                   }),
                   nullptr);
  // The long form of connect is used for its destroy callback, which runs when the connection ends
  // and releases the record.
  g_signal_connect_data(
      context, "automation-started",
      G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        auto* target = static_cast<Target*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, target->name.c_str());
        webkit_application_info_set_version(info, target->version[0], target->version[1], target->version[2]);
        webkit_automation_session_set_application_info(session, info);
        // The session holds its own reference to the info, so the one made here is given back.
        webkit_application_info_unref(info);
        LOG_INFO(AUTOMATION_TARGET, "automation session started");
        // The driver's browsing context is the window itself: the program
        // has one window and opens no other.
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                           // Null once the view has gone.
                           return static_cast<Target*>(data)->view;
                         }),
                         target);
      }),
      target,
      +[](gpointer data, GClosure*) {
        auto* target = static_cast<Target*>(data);
        // While the view lives, GObject still knows the field's address and would write to freed
        // memory later, so it is unregistered before the delete. A null view has already been
        // unregistered.
        if (target->view) g_object_remove_weak_pointer(G_OBJECT(target->view), reinterpret_cast<gpointer*>(&target->view));
        delete target;
      },
      G_CONNECT_DEFAULT);
}

}  // namespace meklo_lib::shell
