// Walks the server's review feed from the cursor and stores every review not
// yet stored here; a stored review is never changed.
#pragma once

#include <optional>
#include <string_view>

#include "kavren/pool.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace kavren::flash::review_pull_worker {

// The largest `updated_at` received; none when nothing came.
support::Result<std::optional<support::Instant>> run(const KavrenPool& pool, std::string_view token,
                                                     std::optional<support::Instant> since);

}  // namespace kavren::flash::review_pull_worker
