/*
 * Shapes a command's failure for the page.
 */
#include "meklo_lib/error.hpp"

#include "support/json.hpp"

namespace meklo_lib::error {

std::string Error::json() const {
  if (const auto* coded = inner_.find<Coded>()) {
    nlohmann::json failure = coded->fields();
    // Set after the copy, so fields named code or message cannot override these two.
    failure["code"] = coded->code();
    failure["message"] = text();
    return failure.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  support::json::Writer w;
  w.string(text());
  return std::move(w).take();
}

}  // namespace meklo_lib::error
