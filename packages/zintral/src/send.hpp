// The send pipeline: the two routes to the server, the preferred route that
// learns from a fallback that worked, one retry on the other route, and the
// first reading of an answer into a record or into the client's error model.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/error.hpp"
#include "support/json.hpp"
#include "support/time.hpp"
#include "zintral/caller.hpp"
#include "zintral/http.hpp"

namespace zintral {

// Every wait for the host, and every error-body read.
inline constexpr std::chrono::seconds SILENCE_WINDOW{30};
// A success body has no deadline of its own, but a stalled one must not hang
// its caller for ever.
inline constexpr std::chrono::minutes SUCCESS_BODY_IDLE_BOUND{5};
// Of an error body only this much is read.
inline constexpr size_t ERROR_BODY_MAX = 1024 * 1024;
// A larger success body is refused: a broken server or proxy must not
// exhaust memory. The artifact streams and has no such bound.
inline constexpr size_t SUCCESS_BODY_MAX = 64 * 1024 * 1024;

// True: a call tries the IPv4 route first.
extern std::atomic<bool> PREFER_IPV4;

// The shared client of each route, created on first use.
const Client& default_client();
const Client& ipv4_client();
const Client& client_for(bool ipv4);

// The API base: the server's origin, no path, no trailing slash.
std::string api_url();

// Returns the complete request for one client; every call gives the same one.
using RequestBuilder = std::function<Request(const Client&)>;

// The answer whatever its status, or the error chain. With the caller's
// breaker, a host it holds is not asked, and the outcome is charged to the
// host that gave it.
support::Result<Response> send_request(const Caller& caller, const RequestBuilder& build);
support::Result<Response> send_within(const Caller& caller, std::chrono::nanoseconds window,
                                      const RequestBuilder& build);

inline bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

// The error body as JSON: the document, or the text "non-json body: …".
// Never fails.
nlohmann::json parse_json_error(Response response);
// The answer as a CendraError with its status and error body.
support::Error cendra_error(Response response);
// The seconds of a usable Retry-After header on a 429.
std::optional<uint32_t> retry_after(const Response& response);
std::optional<uint32_t> retry_after(uint16_t status, const HeaderMap& headers);
// The header's first value when it is only visible ASCII and tabs.
std::optional<std::string> header_text(const HeaderMap& headers, std::string_view name);

// A copyable GET on a valid URL.
bool only_reads(const Request& request);
// The outermost layer is an HTTP-client error that arose while connecting.
bool never_reached(const support::Error& error);
// The outermost layer is Silent.
bool unheard(const support::Error& error);

// The success body whole, bounded by the idle bound between bytes and by
// SUCCESS_BODY_MAX.
support::Result<std::string> read_success_body(Response& response);

// A success body decoded as T, or the HTTP client's decoding error over the
// JSON reader's.
template <class T>
support::Result<T> decode_body(std::string_view body) {
  auto decoded = support::json::read<T>(body);
  if (!decoded) {
    return std::move(decoded.error())
        .context_cause(HttpError(HttpErrorKind::Decode, false, "error decoding response body"));
  }
  return std::move(*decoded);
}

// A non-success answer as the error chain: CendraError, under RetryAfter for
// a 429 with a usable Retry-After header.
support::Error error_response(Response response);

// 200 to 299: the body decoded as T; anything else: error_response.
template <class T>
support::Result<T> handle_response(Response response) {
  if (!is_success(response.status())) return error_response(std::move(response));
  auto body = TRY(read_success_body(response));
  return decode_body<T>(body);
}

using QueryPairs = std::span<const std::pair<std::string, std::string>>;
// The pairs appended to the URL as application/x-www-form-urlencoded.
std::string with_query(std::string url, QueryPairs pairs);
std::string form_encode(std::string_view text);
// A relative reference resolved against the API base; the URL parser's error
// when the base is no absolute URL.
support::Result<std::string> resolve_on_api(std::string_view reference);

// Text helpers of the error-body reading, exposed for their tests.
namespace detail {
// Invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The text as the Content-Type's charset names it, UTF-8 when it names none.
std::string decode_text(std::string_view bytes, std::optional<std::string_view> content_type);
// The JSON value of a non-success body's text.
nlohmann::json error_body_value(std::string_view text);
}  // namespace detail

}  // namespace zintral
