/*
 * Renders an instant as query text by delegating to the shared RFC 3339 formatter.
 */
#include "zintral/date.hpp"

namespace zintral::date {

std::string to_iso8601(support::Instant instant) { return support::to_rfc3339_z(instant); }

}  // namespace zintral::date
