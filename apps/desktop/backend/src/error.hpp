// The error every page command fails with: the whole chain of causes for the
// log, the outermost message alone for the page.
#pragma once

#include <string>
#include <utility>

#include "support/error.hpp"

namespace meklo_lib::error {

class Error {
 public:
  // Unchanged: the chain is neither shortened nor extended.
  Error(support::Error inner) : inner_(std::move(inner)) {}  // NOLINT(google-explicit-constructor)

  // The outermost message, none of its causes.
  [[nodiscard]] const std::string& text() const { return inner_.display(); }
  // That text as one JSON string: what the page's call rejects with.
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
