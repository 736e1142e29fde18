// The crash-report client: error events and crash reports sent to the
// error-tracking service as envelopes, on a sending thread of its own.
//
// Crashes (fatal signals, std::terminate) are written to a spool directory
// from inside the dying process and sent by the next process that starts the
// client; a terminate also tries to send its report at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace meklo_lib::crash_report {

inline constexpr std::size_t MAX_BREADCRUMBS = 100;
inline constexpr std::chrono::milliseconds SHUTDOWN_TIMEOUT{2000};

// The service address: "<scheme>://<public_key>@<host>[:<port>][/<path>]/<project_id>".
struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string host;  // IPv6 literals keep their brackets
  std::optional<uint16_t> port;
  std::string path;  // "" or a prefix such as "/ingest"
  std::string project_id;

  // "<scheme>://<host>[:<port>][<path>]/api/<project_id>/envelope/"
  [[nodiscard]] std::string envelope_url() const;
  friend bool operator==(const Dsn&, const Dsn&) = default;
};

support::Result<Dsn> parse_dsn(std::string_view text);

// The value of the "X-Sentry-Auth" header for this client.
std::string auth_header(const Dsn& dsn);

struct Options {
  std::string dsn;  // empty: reporting is off and nothing is started
  std::string release;
  // Where crash reports wait for the next start; without it crashes are not reported.
  std::optional<std::filesystem::path> spool_dir;
  std::chrono::milliseconds shutdown_timeout = SHUTDOWN_TIMEOUT;
  bool install_crash_handlers = true;
  // How long a dying process may spend naming the frames of its stack.
  unsigned crash_watchdog_seconds = 5;
};

// The build's service address (in a development build, $MEKLO_CRASH_REPORT_DSN
// when set) and "crash-reports" in the application data directory (when
// there is one).
Options default_options(std::string release);

// Keeps the client running; dropping it sends what is pending for at most the
// shutdown timeout, then stops the client and removes the crash handlers.
class [[nodiscard]] Guard {
 public:
  Guard() = default;
  Guard(Guard&& other) noexcept;
  Guard& operator=(Guard&& other) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();

  [[nodiscard]] bool active() const { return active_; }

 private:
  friend Guard init(Options options);
  explicit Guard(bool active) : active_(active) {}
  void release();
  bool active_ = false;
};

// Starts the client. Never fails: an empty or malformed address (the latter
// logged), or a client already running, gives an inactive guard.
Guard init(Options options);

// Kept in a ring of MAX_BREADCRUMBS and sent with every later event.
void add_breadcrumb(std::string_view category, std::string_view message);

using Tags = std::map<std::string, std::string, std::less<>>;

// Sends the error chain as one error event, innermost cause first, with the
// tags on this event only. Fire-and-forget; nothing happens without a client.
void capture_error(const support::Error& error, const Tags& tags = {});

// Waits until what was captured is sent, at most `timeout`: for a process
// about to end without dropping its guard.
void flush(std::chrono::milliseconds timeout = SHUTDOWN_TIMEOUT);

}  // namespace meklo_lib::crash_report
