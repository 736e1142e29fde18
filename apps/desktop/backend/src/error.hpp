// The error every page command fails with: the whole chain of causes for the
// log, the outermost message alone for the page.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace meklo_lib::error {

// A failure the page tells apart by its code (meklo/failure_codes.hpp), with
// the fields it shows beside the message.
class Coded final : public support::Cause {
 public:
  Coded(std::string_view code, std::string message, nlohmann::json fields = nlohmann::json::object())
      : code_(code), message_(std::move(message)), fields_(std::move(fields)) {}
  [[nodiscard]] std::string message() const override { return message_; }
  [[nodiscard]] const std::string& code() const { return code_; }
  [[nodiscard]] const nlohmann::json& fields() const { return fields_; }

 private:
  std::string code_;
  std::string message_;
  nlohmann::json fields_;
};

class Error {
 public:
  // Unchanged: the chain is neither shortened nor extended.
  Error(support::Error inner) : inner_(std::move(inner)) {}  // NOLINT(google-explicit-constructor)

  // The outermost message, none of its causes.
  [[nodiscard]] const std::string& text() const { return inner_.display(); }
  // What the page's call rejects with: that text as one JSON string, or,
  // for a Coded failure, {code, message, ...fields} with that text as message.
  [[nodiscard]] std::string json() const;
  [[nodiscard]] const support::Error& chain() const { return inner_; }

 private:
  support::Error inner_;
};

}  // namespace meklo_lib::error

template <>
struct fmt::formatter<meklo_lib::error::Error> : fmt::formatter<std::string_view> {
  auto format(const meklo_lib::error::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
