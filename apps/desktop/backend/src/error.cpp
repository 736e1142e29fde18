#include "meklo_lib/error.hpp"

#include "support/json.hpp"

namespace meklo_lib::error {

std::string Error::json() const {
  support::json::Writer w;
  w.string(text());
  return std::move(w).take();
}

}  // namespace meklo_lib::error
