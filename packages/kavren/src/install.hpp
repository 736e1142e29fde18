// The record of the program version that last started.
#pragma once

#include <string_view>

#include "kavren/pool.hpp"
#include "support/error.hpp"

namespace kavren::install {

// Stores `current_version` as "client_version"; when another version was
// stored before, records the usage event "app.update" from it.
support::Result<void> record_version(const KavrenPool& pool, std::string_view current_version);

}  // namespace kavren::install
