// Uploading the usage-event spool: encrypted batches of at most 500 rows in
// id order, each deleted once the server has accepted it, the spool trimmed
// to its newest 5,000 rows before every batch.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "kavren/pool.hpp"
#include "kavren/store_health.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "zintral/host_breaker.hpp"

namespace kavren::track {

inline constexpr int64_t SPOOL_KEEP = 5000;
inline constexpr int64_t BATCH_ROWS = 500;

// Waits for any other flush of this process, then uploads every row present
// at its start; the number of rows uploaded and deleted. `health` keeps the
// rows the server took whose deletion failed, so none is sent again. Its
// requests go through `breaker` (a pass's; none outside one) on `clock`.
support::Result<uint64_t> flush(const KavrenPool& pool, StoreHealth& health, zintral::HostBreaker* breaker = nullptr,
                                const support::Clock& clock = support::system_clock());
// The same for the rows with id up to `mark`.
support::Result<uint64_t> flush_through(const KavrenPool& pool, StoreHealth& health, int64_t mark,
                                        zintral::HostBreaker* breaker = nullptr,
                                        const support::Clock& clock = support::system_clock());
// The batch context: install id, os, dictionary schema and client version.
nlohmann::json context(const KavrenPool& pool);

}  // namespace kavren::track
