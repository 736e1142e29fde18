/*
 * Works out the data directory from the environment, and the version and release name from the
 * embedded configuration. The parameterised functions take their source as an argument; the
 * process-wide ones feed in the real environment or configuration.
 */
#include "meklo_lib/config.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "meklo/app_config.hpp"
#include "support/log.hpp"
#include "support/print.hpp"

namespace meklo_lib::config {

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::filesystem::path> user_data_dir(const EnvLookup& env) {
  // A relative or empty value is ignored: with "data" here the result comes from HOME.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg);
  }
  auto home = env("HOME");
  if (home && !home->empty()) return std::filesystem::path(*home) / ".local/share";
  return std::nullopt;
}

support::Result<std::filesystem::path> try_app_data_dir(const EnvLookup& env) {
  auto base = user_data_dir(env);
  if (!base) return support::Error("Could not determine data dir");
  return *base / "meklo";
}

std::filesystem::path app_data_dir() {
  auto dir = try_app_data_dir(process_env());
  if (!dir) {
    LOG_ERROR("meklo_lib::config", "{}", dir.error().display());
    support::print_line(stderr, dir.error().display());
    // Ends the process at once, without running destructors or atexit handlers.
    std::_Exit(101);
  }
  return *dir;
}

std::string version_from(std::string_view app_config) {
  // With exceptions off, malformed text gives a discarded value, which is not an object, so the
  // result is empty.
  auto doc = nlohmann::json::parse(app_config, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    if (auto it = doc.find("version"); it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

std::string version() {
  static const std::string text = version_from(meklo::embedded::APP_CONFIG);
  return text;
}

// Version 1.2.3 gives "v1.2.3-linux"; an empty version gives "v-linux".
std::string release_from(std::string_view app_config) { return fmt::format("v{}-linux", version_from(app_config)); }

std::string release() {
  static const std::string name = release_from(meklo::embedded::APP_CONFIG);
  return name;
}

}  // namespace meklo_lib::config
