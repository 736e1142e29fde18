/*
 * Turns JSON text into an AppConfig and joins it with the embedded assets and window icon in a
 * Context. parse_app_config walks the document section by section and stops at the first error, so
 * a caller gets a full record or none. A missing optional member takes a default, while one of the
 * wrong type is an error. build_context feeds it the embedded text, and
 * build_context_on_own_thread runs that on a joined thread with its own stack size.
 */
#include "meklo_lib/shell/context.hpp"

#include <pthread.h>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "meklo/app_config.hpp"
#include "meklo/icon.hpp"

namespace meklo_lib::shell {
namespace {

using nlohmann::json;

// 8 * 1024 * 1024 is 8388608 bytes. The error text in build_context_on_own_thread spells the size
// out, so the two change together.
constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;

// A member that must be there and of the given kind.
template <class T>
support::Result<T> member(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return support::Error(fmt::format("configuration: missing \"{}\"", key));
  try {
    return it->get<T>();
  } catch (const json::exception&) {
    return support::Error(fmt::format("configuration: \"{}\" has the wrong type", key));
  }
}

// Only an absent key counts as missing. A key that is present goes through member, so a string
// given as null is an error and not an empty optional.
template <class T>
support::Result<std::optional<T>> optional_member(const json& object, std::string_view key) {
  if (!object.contains(key)) return std::optional<T>();
  return std::optional<T>(TRY(member<T>(object, key)));
}

support::Result<WindowConfig> parse_window(const json& w) {
  if (!w.is_object()) return support::Error("configuration: a window is not an object");
  WindowConfig window;
  // The records' own initialisers are the defaults: a member is overwritten only when its key is
  // there, so a window without "width" stays 800 wide.
  if (auto v = TRY(optional_member<std::string>(w, "label"))) window.label = *v;
  if (auto v = TRY(optional_member<std::string>(w, "url"))) window.url = *v;
  if (auto v = TRY(optional_member<std::string>(w, "title"))) window.title = *v;
  if (auto v = TRY(optional_member<int32_t>(w, "width"))) window.width = *v;
  if (auto v = TRY(optional_member<int32_t>(w, "height"))) window.height = *v;
  window.min_width = TRY(optional_member<int32_t>(w, "minWidth"));
  window.min_height = TRY(optional_member<int32_t>(w, "minHeight"));
  if (auto v = TRY(optional_member<bool>(w, "visible"))) window.visible = *v;
  if (auto v = TRY(optional_member<bool>(w, "fullscreen"))) window.fullscreen = *v;
  if (auto v = TRY(optional_member<bool>(w, "resizable"))) window.resizable = *v;
  // The label is matched against grants as a pattern of plain letters.
  if (window.label.empty() || window.label.find_first_of("*?[]") != std::string::npos) {
    return support::Error(fmt::format("configuration: bad window label \"{}\"", window.label));
  }
  return window;
}

}  // namespace

support::Result<AppConfig> parse_app_config(std::string_view json_text) {
  // With exceptions off, broken JSON yields a discarded value, which is not an object either; both
  // cases end in the error below.
  json doc = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return support::Error("configuration: not a JSON object");
  AppConfig config;
  config.product_name = TRY(member<std::string>(doc, "productName"));
  config.version = TRY(optional_member<std::string>(doc, "version")).value_or("");
  config.identifier = TRY(member<std::string>(doc, "identifier"));

  if (auto build = doc.find("build"); build != doc.end() && build->is_object()) {
    config.dev_url = TRY(optional_member<std::string>(*build, "devUrl")).value_or("");
    // An empty devUrl counts as none and is not checked. Any other text must parse with a scheme,
    // so "/dev" is refused.
    if (!config.dev_url.empty() && !boost::urls::parse_absolute_uri(config.dev_url)) {
      return support::Error(fmt::format("configuration: devUrl is not a URL: {}", config.dev_url));
    }
  }

  const json* windows = nullptr;
  if (auto app = doc.find("app"); app != doc.end() && app->is_object()) {
    if (auto w = app->find("windows"); w != app->end()) windows = &*w;
  }
  // A missing "app", a missing or non-array "windows", an empty list and a list of two all end
  // here, which makes front() below valid.
  if (!windows || !windows->is_array() || windows->size() != 1) {
    return support::Error("configuration: exactly one window is expected");
  }
  config.window = TRY(parse_window(windows->front()));

  // A plugin section that is absent or not an object is passed over and leaves its fields empty; a
  // wrong type inside a section that is read still fails the whole parse.
  if (auto plugins = doc.find("plugins"); plugins != doc.end() && plugins->is_object()) {
    if (auto updater = plugins->find("updater"); updater != plugins->end() && updater->is_object()) {
      config.updater_pubkey = TRY(optional_member<std::string>(*updater, "pubkey")).value_or("");
      config.updater_endpoints =
          TRY(optional_member<std::vector<std::string>>(*updater, "endpoints")).value_or(std::vector<std::string>{});
    }
    if (auto link = plugins->find("deep-link"); link != plugins->end() && link->is_object()) {
      if (auto desktop = link->find("desktop"); desktop != link->end() && desktop->is_object()) {
        config.schemes =
            TRY(optional_member<std::vector<std::string>>(*desktop, "schemes")).value_or(std::vector<std::string>{});
      }
    }
  }
  return config;
}

support::Result<Context> build_context() {
  auto config = TRY(parse_app_config(meklo::embedded::APP_CONFIG));
  return Context{std::move(config), embedded_assets(), meklo::embedded::WINDOW_ICON_PNG};
}

support::Result<Context> build_context_on_own_thread(bool& failed_to_start) {
  failed_to_start = false;
  // The thread writes into this stack frame, so the function must not return before the join. The
  // optional is there because no result exists until the thread has run.
  struct Job {
    std::optional<support::Result<Context>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_STACK_BYTES);
  pthread_t thread{};
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        static_cast<Job*>(arg)->result = build_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // Both failures come back as an Error; this flag is how the caller tells a thread that never
    // started from a bad configuration.
    failed_to_start = true;
    return support::Error("unable to create thread with 8MiB stack");
  }
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace meklo_lib::shell
