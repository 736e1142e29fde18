/*
 * Words the failures of talking to the server and answers questions about an error by walking its
 * layers. Each layer's cause is recognised by its dynamic type, and unknown causes are passed
 * over. The yes-or-no questions go on until some layer says yes, while classify lets the first
 * recognised layer decide, so the order of layers matters there. Nothing here changes the error or
 * keeps state between calls.
 */
#include "zintral/error.hpp"

#include <fmt/format.h>

#include "support/json.hpp"
#include "zintral/http.hpp"

namespace zintral::error {
namespace {

// An unlisted status gives an empty view, which status_text takes as the sign to use its own
// fallback. The views point at string literals and stay valid.
std::string_view reason_phrase(uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// Used for error texts, where an exception over invalid UTF-8 in a server's answer would hide the
// failure being reported; such bytes are replaced instead.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Null when the layer has no cause or one of another type, so callers can test the pointer and
// move on to the next layer.
const Error* api_error(const support::Error::Layer& layer) { return dynamic_cast<const Error*>(layer.cause.get()); }
const HttpError* http_error(const support::Error::Layer& layer) {
  return dynamic_cast<const HttpError*>(layer.cause.get());
}
bool json_error(const support::Error::Layer& layer) {
  return dynamic_cast<const support::json::ReadError*>(layer.cause.get()) != nullptr;
}

// Reads the code from a body such as {"errors":[{"code":"expired"}]}, which gives "expired". Only
// the first entry counts. Each shape is checked before it is used, since front() on an empty array
// is undefined and get on a wrong type throws; an empty list or a numeric code gives no value.
std::optional<std::string> error_code(const nlohmann::json& response) {
  if (!response.is_object()) return std::nullopt;
  auto errors = response.find("errors");
  if (errors == response.end() || !errors->is_array() || errors->empty()) return std::nullopt;
  const auto& first = errors->front();
  if (!first.is_object()) return std::nullopt;
  auto code = first.find("code");
  if (code == first.end() || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

}  // namespace

// 404 gives "404 Not Found" and 299 gives "299 <unknown status code>". Numbers below 100 are
// padded to three digits.
std::string status_text(uint16_t status) {
  auto phrase = reason_phrase(status);
  return fmt::format("{:03} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

// Splits the nanoseconds into whole seconds and a remainder: 30 seconds gives "30s", and
// 1,500,000,000 ns gives 1 and 500,000,000, shown as "1.5s".
std::string seconds_text(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  const auto whole = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  if (frac == 0) return fmt::format("{}s", whole);
  // The padding to nine digits keeps the place value: 50,000,000 ns becomes "050000000" and,
  // trimmed, "0.05s", where an unpadded 5 would read as half a second. The trimming stops because
  // a nonzero remainder has a nonzero digit.
  std::string digits = fmt::format("{:09}", frac);
  while (digits.back() == '0') digits.pop_back();
  return fmt::format("{}.{}s", whole, digits);
}

std::string Error::message() const {
  if (const auto* c = cendra()) return fmt::format("request failed with status {} {}", status_text(c->status), compact(c->response));
  // With no server answer the value must hold Silent, or std::get throws; debug relies on the same
  // rule.
  return fmt::format("the host sent nothing for {}", seconds_text(std::get<Silent>(value_).window));
}

std::string Error::debug() const {
  if (const auto* c = cendra()) return fmt::format("CendraError {{ response: {}, status: {} }}", compact(c->response), c->status);
  return fmt::format("Silent({})", seconds_text(std::get<Silent>(value_).window));
}

std::string RetryAfter::message() const { return fmt::format("rate limited, retry after {}s", seconds_); }

std::string ArtifactReplaced::message() const { return "the artifact was replaced while it downloaded"; }

std::string_view failure_kind_text(FailureKind kind) {
  switch (kind) {
    case FailureKind::Transport: return "transport";
    case FailureKind::Http: return "http";
    case FailureKind::Decode: return "decode";
    case FailureKind::Apply: return "apply";
  }
  // Reached only by a value outside the enumerators, which is then reported as "apply".
  return "apply";
}

// A layer that does not qualify does not settle the answer; a later one can still make the error
// transient.
bool is_transient(const support::Error& error) {
  for (const auto& layer : error.layers()) {
    if (const auto* h = http_error(layer)) {
      // A bad status or an undecodable body is an answer that did arrive, so those two kinds do
      // not count; the remaining kinds do.
      if (h->kind() != HttpErrorKind::Status && h->kind() != HttpErrorKind::Decode) return true;
    } else if (const auto* a = api_error(layer)) {
      // Has to precede the next line, because a silent error has no server answer for cendra() to
      // point at.
      if (a->silent()) return true;
      const auto s = a->cendra()->status;
      // Only these statuses qualify: a 503 is transient, a plain 500 is not.
      if (s == 429 || s == 502 || s == 503 || s == 504) return true;
    }
  }
  return false;
}

bool is_unauthorized(const support::Error& error) {
  for (const auto& layer : error.layers()) {
    // The status alone is not enough: a 401 whose bearer flag is unset does not count as the
    // account being unauthorized.
    if (const auto* a = api_error(layer); a && a->cendra() && a->cendra()->status == 401 && a->cendra()->bearer) {
      return true;
    }
  }
  return false;
}

bool artifact_replaced(const support::Error& error) { return error.find<ArtifactReplaced>() != nullptr; }

ErrorClass classify(const support::Error& error) {
  for (const auto& layer : error.layers()) {
    if (const auto* a = api_error(layer)) {
      if (a->silent()) return {FailureKind::Transport, std::nullopt, std::nullopt};
      // Only this branch fills in a status, and the code stays absent when the body does not have
      // the shape error_code expects.
      return {FailureKind::Http, a->cendra()->status, error_code(a->cendra()->response)};
    }
    if (const auto* h = http_error(layer)) {
      // Every kind but Decode falls under Transport, Status included, and no status number is
      // passed on.
      return {h->kind() == HttpErrorKind::Decode ? FailureKind::Decode : FailureKind::Transport, std::nullopt,
              std::nullopt};
    }
    if (json_error(layer)) return {FailureKind::Decode, std::nullopt, std::nullopt};
  }
  // No layer came from the transport, the server or JSON reading, so the failure is put down to
  // applying the data.
  return {FailureKind::Apply, std::nullopt, std::nullopt};
}

}  // namespace zintral::error
