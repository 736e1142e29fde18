// Opening the store of one process: the pool built, the user database
// migrated, the dictionary given a usable schema.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kavren/pool.hpp"
#include "kavren/store_health.hpp"
#include "sqlite/failure.hpp"
#include "sqlite/native.hpp"
#include "support/error.hpp"

namespace kavren::db {

// Opens the store in the application data directory: "user.db" and
// "dictionary.db" there, `pool_size` connections at most. A new user
// database takes neither the logs nor the damage record of the file that
// was moved away from its path (health::prepare_new_user_database).
// The store comes with the process's marks about it (OpenedStore): each open
// makes marks of its own, which its caller owns and hands on.
support::Result<OpenedStore> init_device(const std::filesystem::path& data_dir, uint32_t pool_size,
                                         sqlite::native::PoolTiming timing = {});

// Builds the pool, applies the pending migrations, makes sure the
// dictionary has a usable schema.
support::Result<OpenedStore> init(const std::string& user_path, const std::string& dictionary_path, uint32_t pool_size,
                                  sqlite::native::PoolTiming timing = {});

// Creates the application data directory (and missing parents) owner-only;
// an existing directory is left as it is.
support::Result<void> create_data_dir(const std::filesystem::path& data_dir);

}  // namespace kavren::db
