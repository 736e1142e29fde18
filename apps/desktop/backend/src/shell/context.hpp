// The application context the graphical mode starts from: the embedded
// configuration read into records, and the asset table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meklo_lib/shell/assets.hpp"
#include "support/error.hpp"

namespace meklo_lib::shell {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  int32_t width = 800;
  int32_t height = 600;
  std::optional<int32_t> min_width;
  std::optional<int32_t> min_height;
  bool visible = true;
  bool fullscreen = false;
  bool resizable = true;

  bool operator==(const WindowConfig&) const = default;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;
  WindowConfig window;
  std::vector<std::string> schemes;
  std::vector<std::string> updater_endpoints;
  std::string updater_pubkey;

  bool operator==(const AppConfig&) const = default;
};

// Reads the configuration's JSON text. Fails on text that is not the
// configuration: no object, no window, a value of the wrong type, a
// development address that is not a URL.
support::Result<AppConfig> parse_app_config(std::string_view json_text);

struct Context {
  AppConfig config;
  AssetTable assets;
  // The window's default icon (PNG), shown whatever the desktop's theme holds.
  std::span<const uint8_t> window_icon_png;
};

// The context from what the executable carries.
support::Result<Context> build_context();

// build_context on a thread of its own with an 8 MiB stack, joined before
// returning. `failed_to_start` is set when the thread could not be made.
support::Result<Context> build_context_on_own_thread(bool& failed_to_start);

}  // namespace meklo_lib::shell
