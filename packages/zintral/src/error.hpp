// What the server API client puts into an error chain, and the four questions
// the rest of the program asks of any chain.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace zintral::error {

// The server answered with a status outside 200 to 299.
struct CendraError {
  // The error body as parse_json_error read it: the parsed document, or a
  // JSON text standing for a body that was not JSON.
  nlohmann::json response;
  uint16_t status = 0;
  // The refused request carried the bearer token: only then is a 401 a
  // refusal of the device's token.
  bool bearer = false;
  bool operator==(const CendraError&) const = default;
};

// The host sent nothing within the silence window.
struct Silent {
  std::chrono::nanoseconds window{};
  bool operator==(const Silent&) const = default;
};

// The client's own error; always the innermost layer of its chain.
class Error final : public support::Cause {
 public:
  explicit Error(CendraError e) : value_(std::move(e)) {}
  explicit Error(Silent e) : value_(e) {}

  [[nodiscard]] std::string message() const override;
  [[nodiscard]] std::string debug() const override;

  [[nodiscard]] const CendraError* cendra() const { return std::get_if<CendraError>(&value_); }
  [[nodiscard]] const Silent* silent() const { return std::get_if<Silent>(&value_); }

 private:
  std::variant<CendraError, Silent> value_;
};

// Over a 429 whose answer carried a usable Retry-After header.
class RetryAfter final : public support::Cause {
 public:
  explicit RetryAfter(uint32_t seconds) : seconds_(seconds) {}
  [[nodiscard]] std::string message() const override;
  [[nodiscard]] uint32_t seconds() const { return seconds_; }

 private:
  uint32_t seconds_;
};

// A resumed artifact answer showed that the artifact changed or is gone.
class ArtifactReplaced final : public support::Cause {
 public:
  [[nodiscard]] std::string message() const override;
};

// The class of a sync failure, in the usage event's order and texts.
enum class FailureKind { Transport, Http, Decode, Apply };
std::string_view failure_kind_text(FailureKind kind);

struct ErrorClass {
  FailureKind kind = FailureKind::Apply;
  std::optional<uint16_t> status;    // only with Http
  std::optional<std::string> code;   // only with Http, when the body had one
  bool operator==(const ErrorClass&) const = default;
};

// The chain holds a failure worth trying again later.
bool is_transient(const support::Error& error);
// The server refused the device's token: a 401 to a request that carried
// it (403 does not count, nor a 401 to a request without the token).
bool is_unauthorized(const support::Error& error);
// The dictionary artifact changed while it downloaded.
bool artifact_replaced(const support::Error& error);
// Decided by the outermost recognised layer.
ErrorClass classify(const support::Error& error);

// "200 OK", "503 Service Unavailable", "599 <unknown status code>".
std::string status_text(uint16_t status);
// "30s", "1.5s": a duration in seconds with the fraction it needs.
std::string seconds_text(std::chrono::nanoseconds d);

}  // namespace zintral::error
