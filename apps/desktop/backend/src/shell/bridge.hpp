// What the page and the program say to each other through the window, free
// of the window itself: the program's dispatcher, the event channel, the
// app origin and the second-instance line.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace meklo_lib::shell {

// A shell command's answer, or the text its failure shows the page.
using CommandOutcome = std::expected<nlohmann::json, std::string>;

// One call of a program command, as the page made it.
struct CommandCall {
  std::string cmd;
  // The JSON text of the argument object.
  std::string args_json;
  // The window the page that called is in.
  std::string window_label;
};

// A program command's answer as JSON text, or the text its failure shows the
// page.
using CommandAnswer = std::expected<std::string, std::string>;
// Takes the one answer of a call; callable from any thread.
using CommandReply = std::function<void(CommandAnswer)>;

// The program's commands. Called on the main thread, where it must not wait:
// false, with `reply` never called, when it does not know the name (the shell
// then refuses the call itself); otherwise true, and `reply` is called
// exactly once, at once or later from another thread.
using Dispatcher = std::function<bool(CommandCall call, CommandReply reply)>;

// The shell's text for a command nobody knows.
std::string unknown_command_text(std::string_view cmd);

// Event payloads keep their members in the order they were written.
using EventPayload = nlohmann::ordered_json;

// Sends an event with a JSON payload to every listener of the page; callable
// from any thread, delivered on the main thread in the order of the calls.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual support::Result<void> emit(std::string_view event, const EventPayload& payload) = 0;
};

// The page's own origin: the "meklo" scheme on the host "localhost".
inline constexpr std::string_view APP_SCHEME = "meklo";
inline constexpr std::string_view APP_HOST = "localhost";
std::string app_url(std::string_view path);
bool is_app_origin(std::string_view uri);

// An argument that is a URL of the scheme (letter case of the scheme ignored).
bool is_scheme_url(std::string_view arg, std::string_view scheme);

// "a new app instance was opened with [\"…\", …]" of a second launch's
// arguments, leaving out the URLs of the scheme.
std::string second_instance_line(const std::vector<std::string>& args, std::string_view scheme);

// The URLs of the scheme among the arguments, as the JSON array that the
// opened-URL listener takes; none when there are none.
std::optional<std::string> opened_urls_payload(const std::vector<std::string>& args, std::string_view scheme);

// The page's call: {cmd, args}. Fails on anything else.
struct Invocation {
  std::string cmd;
  nlohmann::json args;
  // The page asked for the answer as its JSON text, which it parses itself:
  // a string crosses to the web process at once, where a value built here
  // would be copied over member by member.
  bool as_text = false;
};
// The page's text with each lone UTF-16 surrogate (an unpaired "\uD800"
// escape, or its three-byte form) replaced by U+FFFD: JavaScript strings may
// hold them, JSON readers refuse them.
std::string mend_lone_surrogates(std::string_view json_text);
support::Result<Invocation> read_invocation(std::string_view json_text);

// The script that delivers one event to the page's hook.
std::string event_script(std::string_view event, const EventPayload& payload);

// The script placed in the page before its own: the operating system's
// platform name, the address its crash-report client sends to (the
// program's own crash-report setting; empty leaves the client off), and,
// when given, the review session's heartbeat interval in milliseconds.
std::string page_settings_script(std::string_view platform, std::string_view crash_report_dsn,
                                 std::optional<int> heartbeat_ms = std::nullopt);

// The variable through which a test harness shortens the page's heartbeats.
inline constexpr char HEARTBEAT_MS_VARIABLE[] = "MEKLO_HEARTBEAT_MS";
inline constexpr int MIN_HEARTBEAT_MS = 1'000;
inline constexpr int MAX_HEARTBEAT_MS = 30'000;

// The heartbeat interval a launch gives the page: only an automation launch
// takes one, from `variable` (the text of HEARTBEAT_MS_VARIABLE, null when
// unset), a whole number of milliseconds clamped to the range above; any
// other text is ignored. Without one the page keeps its own interval.
std::optional<int> page_heartbeat_ms(bool automation, const char* variable);

}  // namespace meklo_lib::shell
