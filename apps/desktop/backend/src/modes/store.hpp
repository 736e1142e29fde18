// Opening the store at the start of a mode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "kavren/db.hpp"
#include "support/error.hpp"

namespace meklo_lib::modes {

// Creates the data directory when missing and opens the store in it. A
// failure ends the mode: it is said in one line ("cannot open the store at
// …: …") on standard error as well as in the log, which may not exist.
support::Result<kavren::OpenedStore> open_store(const std::filesystem::path& data_dir, uint32_t pool_size,
                                                std::string_view target);

}  // namespace meklo_lib::modes
