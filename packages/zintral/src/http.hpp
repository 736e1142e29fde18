// The HTTP client under the send pipeline: libcurl, driven one transfer at a
// time so that the answer's head and each piece of its body are pulled by the
// caller, every wait bounded by a silence window on our own clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "zintral/caller.hpp"

namespace zintral {

// The kinds of failure the HTTP client reports.
enum class HttpErrorKind { Builder, Request, Redirect, Status, Body, Decode, Upgrade };

// What a failed transfer says about its host: a sync pass stops asking a
// host that could not be reached, broke the connection, went quiet or sent a
// body beyond the bound.
enum class HostFault { None, Unreachable, Reset, Slow, TooLarge };

// An error of the HTTP client. Its inner causes (libcurl's own text, a JSON
// reader's error) are the layers under it.
class HttpError final : public support::Cause {
 public:
  HttpError(HttpErrorKind kind, bool connect, std::string message, HostFault fault = HostFault::None)
      : kind_(kind), connect_(connect), fault_(connect ? HostFault::Unreachable : fault), message_(std::move(message)) {}
  [[nodiscard]] std::string message() const override { return message_; }
  [[nodiscard]] HttpErrorKind kind() const { return kind_; }
  // It arose while connecting to the host, so the request never reached it.
  [[nodiscard]] bool is_connect() const { return connect_; }
  [[nodiscard]] HostFault host_fault() const { return fault_; }

 private:
  HttpErrorKind kind_;
  bool connect_;
  HostFault fault_;
  std::string message_;
};

// A body that has begun must keep coming at least this fast: a trickle of a
// byte now and then would otherwise hold its caller without end.
inline constexpr size_t BODY_FLOOR_BYTES = 1024;
inline constexpr std::chrono::seconds BODY_FLOOR_WINDOW{30};

struct Header {
  std::string name;
  std::string value;
  // Never written anywhere: no log line, no error text.
  bool sensitive = false;
  bool operator==(const Header&) const = default;
};

// Answer headers in arrival order; names compare without case.
class HeaderMap {
 public:
  void add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  void clear() { entries_.clear(); }
  // The first value of the named header.
  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // buffered; none sends no body
};

// One of the process's two routes. Connections, resolved names and TLS
// sessions are shared by every request of the route.
class Client {
 public:
  explicit Client(bool ipv4);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] bool ipv4() const { return ipv4_; }

  struct Shared;
  [[nodiscard]] Shared& shared() const { return *shared_; }

 private:
  bool ipv4_;
  std::unique_ptr<Shared> shared_;
};

// An answer whose head has arrived; the body is pulled by the caller or
// dropped unread with the answer (which closes the connection when the body
// was not read to its end).
class Response {
 public:
  struct Transfer;
  explicit Response(std::unique_ptr<Transfer> transfer);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  [[nodiscard]] uint16_t status() const;
  [[nodiscard]] const HeaderMap& headers() const;
  // The URL of the final answer, after redirects.
  [[nodiscard]] const std::string& final_url() const;
  // The answer came through the IPv4 route.
  [[nodiscard]] bool ipv4_route() const;
  // The request carried an Authorization header.
  [[nodiscard]] bool carried_bearer() const;
  // The breaker of the pass that asked, which a failure of the body is
  // charged to; none outside a pass.
  [[nodiscard]] HostBreaker* breaker() const;

  // The next piece of the body within `window` of silence: a chunk (valid
  // until the next call), nothing at the end of the body, Silent when the
  // host sent nothing for the window, or the HTTP client's body error (also
  // when the body came slower than the floor).
  support::Result<std::optional<std::span<const uint8_t>>> next_chunk(std::chrono::nanoseconds window);

  // The whole body, waiting as long as bytes keep coming: a gap of
  // `idle_bound` between two bytes, a body slower than the floor, or a body
  // beyond `max_bytes` (counted as it arrives), is a body error.
  support::Result<std::string> read_all(std::chrono::nanoseconds idle_bound, size_t max_bytes);

  // At most `max_bytes` of the body, all within `window` from now; the rest
  // is left unread. Silent when the window runs out first.
  support::Result<std::string> read_within(std::chrono::nanoseconds window, size_t max_bytes);

 private:
  std::unique_ptr<Transfer> transfer_;
};

// Hands the request to the client and waits for the answer's head within the
// window on the caller's clock: the answer, the HTTP client's error, or
// Silent carrying the window.
// On a failure `reached`, when given, is the URL the transfer had got to: a
// redirect's target fails as itself, not as the address first asked.
support::Result<Response> answered(const Client& client, const Request& request, std::chrono::nanoseconds window,
                                   const Caller& caller, std::string* reached = nullptr);

// The network's bounds as this build runs them. A development build takes
// MEKLO_NET_BOUNDS_DIVISOR, a whole factor, by which every window, grace and
// allowance of the client is shorter and every floor's rate higher, so that a
// process test sees a 30 s window end in 3 s; what a window must bring stays
// the same, and every clock stays the machine's.
struct NetBounds {
  uint32_t divisor = 1;
  [[nodiscard]] std::chrono::nanoseconds of(std::chrono::nanoseconds nominal) const { return nominal / divisor; }
  [[nodiscard]] uint64_t rate(uint64_t nominal) const { return nominal * divisor; }
};
const NetBounds& net_bounds();

// The schemes a request to `url` may be redirected to: never from https down
// to plain http (a signed storage URL would travel in the clear), while a
// plain-http request (the development server) may follow plain-http links.
std::string_view redirect_protocols(std::string_view url);

}  // namespace zintral
