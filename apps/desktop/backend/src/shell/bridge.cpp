/*
 * Builds and reads the texts that pass between page, program and a second launch, without touching
 * any window. Incoming calls have broken surrogates mended, are parsed, and are checked into an
 * Invocation. Outgoing events and settings become JavaScript whose values are written as JSON, so
 * quotes in them cannot end the literal. The functions keep no state, and malformed input comes
 * back as an error, an empty optional or a replacement character.
 */
#include "meklo_lib/shell/bridge.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace meklo_lib::shell {
namespace {

// Only quotes and backslashes are escaped; control characters go through as they are.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Changes ASCII letters alone, whatever the locale, and leaves the bytes of longer UTF-8
// characters untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// Compact output with non-ASCII text left as it is. The replace handler turns invalid UTF-8 into
// U+FFFD, where the default would throw.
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
  // The size test comes first so that the index is in range. Only the argument is lowered, so the
  // scheme must be given in lower case.
  return arg.size() > scheme.size() && arg[scheme.size()] == ':' && lower(arg.substr(0, scheme.size())) == scheme;
}

std::string second_instance_line(const std::vector<std::string>& args, std::string_view scheme) {
  std::string list;
  for (const auto& a : args) {
    if (is_scheme_url(a, scheme)) continue;
    // The list is tested, not the position, because skipped URLs would otherwise leave stray
    // commas.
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

namespace {

// The code unit of a "\uXXXX" escape at `at` (the backslash), if it is one.
std::optional<unsigned> escape_at(std::string_view text, size_t at) {
  // The length is tested first, so `at` may lie beyond the end, as it can when the caller looks
  // for a second escape.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    unit <<= 4;
    if (c >= '0' && c <= '9') unit |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') unit |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') unit |= static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
  }
  return unit;
}

// A character beyond U+FFFF is written in UTF-16 as a high unit followed directly by a low one;
// either alone is a lone surrogate.
bool is_high(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string mend_lone_surrogates(std::string_view text) {
  constexpr std::string_view ESCAPED_REPLACEMENT = "\\ufffd";
  constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      if (auto unit = escape_at(text, i)) {
        if (is_high(*unit)) {
          // The pair is consumed whole, all twelve characters. After a high unit without its
          // partner only six are passed, so in high, high, low the first is replaced and the other
          // two still pair.
          if (auto next = escape_at(text, i + 6); next && is_low(*next)) {
            out.append(text.substr(i, 12));
            i += 12;
            continue;
          }
          out.append(ESCAPED_REPLACEMENT);
          i += 6;
          continue;
        }
        // A low unit met here has no high one before it, since a proper pair was taken in one step
        // above.
        if (is_low(*unit)) {
          out.append(ESCAPED_REPLACEMENT);
          i += 6;
          continue;
        }
        out.append(text.substr(i, 6));
        i += 6;
        continue;
      }
      // Any other escape: its two characters as they are (an escaped
      // backslash must not start an escape of its own).
      out.append(text.substr(i, std::min<size_t>(2, text.size() - i)));
      // If the text ends in a single backslash this steps one past the end, which the loop's test
      // still stops at.
      i += 2;
      continue;
    }
    // A surrogate written out in three bytes (ED A0..BF xx), paired or not.
    if (c == 0xED && i + 2 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0xA0) {
      // The second byte decides: ED 80..9F begins ordinary characters and is copied below. Each
      // three-byte half is replaced on its own, so a pair written this way becomes two U+FFFD.
      out.append(REPLACEMENT);
      i += 3;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

support::Result<Invocation> read_invocation(std::string_view raw) {
  const std::string text = mend_lone_surrogates(raw);
  // With exceptions off, bad JSON yields a discarded value, which is no object and so fails the
  // next check.
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return support::Error("invalid invocation: not an object");
  auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string()) return support::Error("invalid invocation: no command name");
  Invocation call{cmd->get<std::string>(), nlohmann::json::object()};
  // Missing and null arguments both leave the empty object set above.
  if (auto args = doc.find("args"); args != doc.end() && !args->is_null()) {
    if (!args->is_object()) return support::Error("invalid invocation: arguments are not an object");
    call.args = *args;
  }
  // A "text" member that is not a boolean is ignored, not refused.
  if (auto text = doc.find("text"); text != doc.end() && text->is_boolean()) call.as_text = text->get<bool>();
  return call;
}

std::string event_script(std::string_view event, const EventPayload& payload) {
  // The guard makes the script do nothing while the page has not yet defined its hook.
  return fmt::format("window.__meklo_emit && window.__meklo_emit({}, {});", json_text(EventPayload(std::string(event))),
                     json_text(payload));
}

std::string page_settings_script(std::string_view platform, std::string_view crash_report_dsn,
                                 std::optional<int> heartbeat_ms) {
  std::string script =
      fmt::format("window.__MEKLO_PLATFORM__ = {}; window.__MEKLO_CRASH_REPORT_DSN__ = {};",
                  json_text(EventPayload(std::string(platform))), json_text(EventPayload(std::string(crash_report_dsn))));
  // Without an interval the variable is not set at all, so the page finds it undefined.
  if (heartbeat_ms) script += fmt::format(" window.__MEKLO_HEARTBEAT_MS__ = {};", *heartbeat_ms);
  return script;
}

std::optional<int> page_heartbeat_ms(bool automation, const char* variable) {
  if (!automation || !variable) return std::nullopt;
  const std::string_view text(variable);
  // Signs, blanks and units rule the text out: "-5" and "5s" give no interval.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int ms = 0;
  // Digits alone: the only failure left is a number too large for an int.
  if (std::from_chars(text.data(), text.data() + text.size(), ms).ec != std::errc()) return MAX_HEARTBEAT_MS;
  // "200" gives 1000 and "5000" stays as it is; a number too large for an int was answered above
  // with the maximum.
  return std::clamp(ms, MIN_HEARTBEAT_MS, MAX_HEARTBEAT_MS);
}

}  // namespace meklo_lib::shell
