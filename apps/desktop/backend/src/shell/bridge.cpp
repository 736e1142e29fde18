#include "meklo_lib/shell/bridge.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace meklo_lib::shell {
namespace {

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

template <class Json>
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string unknown_command_text(std::string_view cmd) { return fmt::format("command {} not found", cmd); }

std::string app_url(std::string_view path) {
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return fmt::format("{}://{}/{}", APP_SCHEME, APP_HOST, p);
}

bool is_app_origin(std::string_view uri) {
  auto url = boost::urls::parse_absolute_uri(uri);
  if (!url) return false;
  // No user, password or port can hide in front of or behind the host.
  return lower(url->scheme()) == APP_SCHEME && url->has_authority() && !url->has_userinfo() && !url->has_port() &&
         lower(url->encoded_host()) == APP_HOST;
}

bool is_scheme_url(std::string_view arg, std::string_view scheme) {
  return arg.size() > scheme.size() && arg[scheme.size()] == ':' && lower(arg.substr(0, scheme.size())) == scheme;
}

std::string second_instance_line(const std::vector<std::string>& args, std::string_view scheme) {
  std::string list;
  for (const auto& a : args) {
    if (is_scheme_url(a, scheme)) continue;
    if (!list.empty()) list += ", ";
    list += debug_quoted(a);
  }
  return fmt::format("a new app instance was opened with [{}]", list);
}

std::optional<std::string> opened_urls_payload(const std::vector<std::string>& args, std::string_view scheme) {
  nlohmann::json urls = nlohmann::json::array();
  // The first argument is the program itself.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (is_scheme_url(args[i], scheme)) urls.push_back(args[i]);
  }
  if (urls.empty()) return std::nullopt;
  return json_text(urls);
}

support::Result<Invocation> read_invocation(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return support::Error("invalid invocation: not an object");
  auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string()) return support::Error("invalid invocation: no command name");
  Invocation call{cmd->get<std::string>(), nlohmann::json::object()};
  if (auto args = doc.find("args"); args != doc.end() && !args->is_null()) {
    if (!args->is_object()) return support::Error("invalid invocation: arguments are not an object");
    call.args = *args;
  }
  if (auto text = doc.find("text"); text != doc.end() && text->is_boolean()) call.as_text = text->get<bool>();
  return call;
}

std::string event_script(std::string_view event, const EventPayload& payload) {
  return fmt::format("window.__meklo_emit && window.__meklo_emit({}, {});", json_text(EventPayload(std::string(event))),
                     json_text(payload));
}

}  // namespace meklo_lib::shell
