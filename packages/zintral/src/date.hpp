// The dates the server's queries carry.
#pragma once

#include <string>

#include "support/time.hpp"

namespace zintral::date {

// "%Y-%m-%dT%H:%M:%S%.fZ": a fraction of 3, 6 or 9 digits only when needed.
std::string to_iso8601(support::Instant instant);

}  // namespace zintral::date
