#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "meklo_lib/commands/bodies.hpp"
#include "meklo_lib/commands/body.hpp"
#include "meklo_lib/modes/gui/page_preferences.hpp"
#include "meklo_lib/modes/gui/sign_in.hpp"

namespace meklo_lib::commands {
namespace {

enum class LogLevel { Info, Error };

// "info" or "error" exactly, or an object holding just one of them with a null value.
support::Result<LogLevel> read_level(const Call& call, const Args& args) {
  const auto value = TRY(args.required<nlohmann::json>("level"));
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    text = value.begin().key();
  } else {
    return args.refuse("level", fmt::format("invalid type: {}, expected one of `info`, `error`", value.type_name()));
  }
  if (text == "info") return LogLevel::Info;
  if (text == "error") return LogLevel::Error;
  (void)call;
  return args.refuse("level", fmt::format("unknown variant `{}`, expected `info` or `error`", text));
}

// The opener's failure with every cause, as the page shows it.
error::Error opener_failure(const support::Error& e) { return error::Error(support::Error(e.debug())); }

// The failure's causes without the address, which a desktop's message may
// repeat: its state is what a callback must match.
std::string without_address(std::string text, std::string_view address, std::string_view shown) {
  for (auto at = text.find(address); at != std::string::npos; at = text.find(address, at + shown.size())) {
    text.replace(at, address.size(), shown);
  }
  return text;
}

// Only a path of the site itself: "//host" or "/\host" would leave it, and
// the joined address must keep the base's scheme and host.
support::Result<std::string> site_address(std::string_view base, std::string_view path) {
  const support::Error invalid("invalid path");
  if (!path.empty() && (path.front() != '/' || path.starts_with("//") || path.starts_with("/\\"))) return invalid;
  std::string address = std::string(base) + std::string(path);
  auto parsed_base = boost::urls::parse_uri(base);
  auto joined = boost::urls::parse_uri(address);
  if (!parsed_base || !joined) return invalid;
  if (joined->scheme() != parsed_base->scheme() || joined->encoded_host() != parsed_base->encoded_host() ||
      joined->port() != parsed_base->port() || joined->encoded_userinfo() != parsed_base->encoded_userinfo()) {
    return invalid;
  }
  return address;
}

}  // namespace

Answer get_update_status(const Call& call) {
  auto* handle = ARG(app(call));
  auto updater = handle->updater();
  if (!updater) return refused(unregistered(call, "AppUpdater"));
  return Answer::success(support::json::write(updater->status()));
}

Answer open_browser(const Call& call) {
  auto* handle = ARG(app(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  const auto path = ARG(args.required<std::string>("path"));
  auto address = site_address(call.services.web_base, path);
  if (!address) return Answer::failure(error::Error(std::move(address).error()));
  if (auto opened = handle->opener().open(*address); !opened) return Answer::failure(opener_failure(opened.error()));
  return Answer::success(std::string(NULL_JSON));
}

Answer start_browser_login(const Call& call) {
  auto* handle = ARG(app(call));
  auto pending = handle->pending_login();
  if (!pending) return refused(unregistered(call, "PendingLoginState"));
  LOG_DEBUG(TARGET, "request:start_browser_login");
  PendingLogin login;
  login.state = modes::gui::random_urlsafe(*call.services.random);
  login.verifier = modes::gui::random_urlsafe(*call.services.random);
  const std::string challenge = modes::gui::challenge_of(login.verifier);
  const std::string address =
      fmt::format("{}/authorize?state={}&challenge={}", call.services.web_base, login.state, challenge);
  pending->replace(std::move(login));
  // The address goes back to the page too: without a browser to open, the
  // user opens it by hand, and the sign-in it starts is the pending one.
  nlohmann::json answer{{"address", address}, {"opened", true}};
  if (auto opened = handle->opener().open(address); !opened) {
    // The page says that the browser did not open; the log says why.
    LOG_ERROR(TARGET, "error:start_browser_login the browser did not open: {}",
              without_address(opened.error().full(), address, call.services.web_base + "/authorize"));
    answer["opened"] = false;
    return Answer::success(answer.dump());
  }
  LOG_DEBUG(TARGET, "response:start_browser_login ok");
  return Answer::success(answer.dump());
}

Answer open_devtools(const Call& call) {
  if (!call.window) {
    return refused(support::Error(fmt::format("command {}: the calling window is not known", call.name)));
  }
  return Answer::success(std::string(NULL_JSON));
}

namespace {

// A dispatcher made without a data directory keeps nothing: a relative
// path would name the working directory.
support::Result<std::filesystem::path> page_preferences_dir(const Call& call) {
  if (call.services.data_dir.empty()) return support::Error(fmt::format("command {}: no data directory", call.name));
  return call.services.data_dir;
}

}  // namespace

Answer keep_page_preferences(const Call& call) {
  const auto dir = ARG(page_preferences_dir(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  const auto preferences = ARG(args.required<modes::gui::PagePreferences>("preferences"));
  if (auto kept = modes::gui::keep_page_preferences(dir, preferences); !kept) {
    return refused(kept.error());
  }
  return Answer::success(std::string(NULL_JSON));
}

Answer get_page_preferences(const Call& call) {
  const auto dir = ARG(page_preferences_dir(call));
  return Answer::success(nlohmann::json(modes::gui::read_page_preferences(dir))
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Answer log(const Call& call) {
  const auto args = ARG(Args::parse(call.name, call.args));
  const auto level = ARG(read_level(call, args));
  const auto data = ARG(args.required<nlohmann::json>("data"));
  std::string text;
  try {
    // Objects keep their members in byte order of the keys.
    text = data.dump();
  } catch (const std::exception&) {
    LOG_WARN(TARGET, "unable to parse log data");
    return Answer::success(std::string(NULL_JSON));
  }
  if (level == LogLevel::Error) {
    LOG_ERROR(TARGET, "js.log: {}", text);
  } else {
    LOG_INFO(TARGET, "js.log: {}", text);
  }
  return Answer::success(std::string(NULL_JSON));
}

}  // namespace meklo_lib::commands
