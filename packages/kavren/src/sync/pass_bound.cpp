/*
 * Sorts a request's error: one that was held back is logged and answers true, any other gives
 * false unlogged and stays the caller's to handle.
 */
#include "kavren/sync/pass_bound.hpp"

#include "support/log.hpp"
#include "zintral/host_breaker.hpp"

namespace kavren::sync {

bool left_for_next_pass(std::string_view target, std::string_view what, size_t left, std::string_view noun,
                        const support::Error& error) {
  if (!zintral::held_back(error)) return false;
  LOG_WARN(target, "{}: {} {}{} left for the next pass: {}", what, left, noun, left == 1 ? "" : "s",
           error.display());
  return true;
}

}  // namespace kavren::sync
