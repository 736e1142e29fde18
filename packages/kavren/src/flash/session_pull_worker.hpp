// Walks the server's review-session feed from the cursor and merges every
// session into the local rows.
#pragma once

#include <optional>
#include <string_view>

#include "kavren/pool.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace kavren::flash::session_pull_worker {

// The largest `server_updated_at` received; none when nothing came, or when
// a session could not be merged here, so that the next pass reads it again.
support::Result<std::optional<support::Instant>> run(const KavrenPool& pool, std::string_view token,
                                                     std::optional<support::Instant> since);

}  // namespace kavren::flash::session_pull_worker
