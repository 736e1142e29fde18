/*
 * Decides which shell commands the page may call and which URLs may be handed to the opener. A
 * command name has the form "plugin:area|command" and is looked up in fixed lists, one per area,
 * that are built into the program. What is not listed is refused, and so is a call from a window
 * other than the main one. The tables are constant, so the checks need no lock and no set-up.
 */
#include "meklo_lib/shell/capability.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

namespace meklo_lib::shell {
namespace {

// Holds only a view of a command list, which must therefore outlive it; the arrays below last as
// long as the program.
struct Area {
  std::string_view name;
  std::span<const std::string_view> commands;
};

// The last entry is the query of the shell's own version.
constexpr std::string_view APP[] = {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                                            "supports_multiple_windows", "version", "shell_version"};
constexpr std::string_view DEEP_LINK[] = {"get_current"};
constexpr std::string_view EVENT[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view IMAGE[] = {"from_bytes", "from_path", "new", "rgba", "size"};
// Lists are searched from front to back, so their order has no effect. Adding a name to a list is
// enough to grant it.
constexpr std::string_view MENU[] = {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items",
                                     "new", "popup", "prepend", "remove", "remove_at", "set_accelerator",
                                     "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
                                     "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                                     "set_text", "text"};
constexpr std::string_view OPENER[] = {"open_url", "reveal_item_in_dir"};
constexpr std::string_view OS[] = {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"};
constexpr std::string_view PATH[] = {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                                     "resolve_directory"};
constexpr std::string_view RESOURCES[] = {"close"};
constexpr std::string_view TRAY[] = {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                                     "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                                     "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
constexpr std::string_view WEBVIEW[] = {"get_all_webviews", "internal_toggle_devtools", "webview_position",
                                        "webview_size"};
constexpr std::string_view WINDOW[] = {
    "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
    "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
    "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
    "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
    "scene_identifier", "start_dragging", "theme", "title"};

// Ties each area name to its list. A new list grants nothing until it has an entry here, and the
// array's size must grow with it. Area names must stay distinct, because the search stops at the
// first that matches.
const std::array<Area, 12> GRANTS{{
    {"app", APP},
    {"deep-link", DEEP_LINK},
    {"event", EVENT},
    {"image", IMAGE},
    {"menu", MENU},
    {"opener", OPENER},
    {"os", OS},
    {"path", PATH},
    {"resources", RESOURCES},
    {"tray", TRAY},
    {"webview", WEBVIEW},
    {"window", WINDOW},
}};

// "plugin:os|arch" loses its prefix, is split into "os" and "arch", and is granted because the
// list for "os" holds "arch". The match is exact and case-sensitive.
bool granted(std::string_view name) {
  constexpr std::string_view PREFIX = "plugin:";
  if (!name.starts_with(PREFIX)) return false;
  name.remove_prefix(PREFIX.size());
  auto bar = name.find('|');
  // A name without a bar has no command part and is refused.
  if (bar == std::string_view::npos) return false;
  // The split is at the first bar, so a second one stays in the command, which then matches no
  // entry.
  const auto area = name.substr(0, bar), command = name.substr(bar + 1);
  for (const auto& a : GRANTS) {
    // The area found settles the answer: a command listed only under another area is still
    // refused.
    if (a.name == area) return std::ranges::find(a.commands, command) != a.commands.end();
  }
  return false;
}

}  // namespace

// Looks at the prefix alone and says nothing about permission: "plugin:os|nope" is a shell
// command, yet check_shell_command refuses it.
bool is_shell_command(std::string_view name) { return name.starts_with("plugin:"); }

support::Result<void> check_shell_command(std::string_view name, std::string_view window_label) {
  // Both conditions must hold. Another window is refused even a granted command, and the error
  // text is the same for either reason.
  if (window_label == MAIN_WINDOW && granted(name)) return support::ok();
  return support::Error(fmt::format("Command {} not allowed by ACL", name));
}

std::size_t grant_count() {
  std::size_t n = 0;
  // Counts entries, not distinct names: "version" is listed under both "app" and "os" and counts
  // twice.
  for (const auto& a : GRANTS) n += a.commands.size();
  return n;
}

bool opener_allows(std::string_view url) {
  constexpr std::array<std::string_view, 4> ALLOWED{"mailto:", "tel:", "http://", "https://"};
  return std::ranges::any_of(ALLOWED, [&](std::string_view p) {
    // The size test has to come first: this form of std::equal reads as many characters of the URL
    // as the prefix has, without checking where the URL ends.
    return url.size() >= p.size() && std::equal(p.begin(), p.end(), url.begin(), [](char a, char b) {
             return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
           });
  });
}

}  // namespace meklo_lib::shell
