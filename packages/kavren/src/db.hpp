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
#include "sqlite/failure.hpp"
#include "sqlite/native.hpp"
#include "support/error.hpp"

namespace kavren::db {

// Opens the store in the application data directory: "user.db" and
// "dictionary.db" there, `pool_size` connections at most. A new user
// database takes neither the logs nor the damage record of the file that
// was moved away from its path (health::prepare_new_user_database).
support::Result<KavrenPool> init_device(const std::filesystem::path& data_dir, uint32_t pool_size,
                                        sqlite::native::PoolTiming timing = {});

// The identity of the file at `path`: its device, inode and time of
// creation (0 where the file system keeps none, or statx is refused), one
// line. Nothing when it cannot be read.
std::optional<std::string> file_identity(const std::string& path);
// Whether two identities are of one file; nothing when either is empty or
// unreadable (unknown, neither the same file nor another).
std::optional<bool> same_file(std::string_view a, std::string_view b);

// Builds the pool, applies the pending migrations, makes sure the
// dictionary has a usable schema.
support::Result<KavrenPool> init(const std::string& user_path, const std::string& dictionary_path,
                                 uint32_t pool_size, sqlite::native::PoolTiming timing = {});

// PRAGMA quick_check on the user database: nothing when it answers "ok",
// else an error with its findings (or with the read that failed). The user
// database is never replaced; a failure is only reported.
support::Result<void> quick_check(const KavrenPool& pool);
// The full check of the user database: it also compares every index with
// its table, which quick_check leaves out. Slower; for background checks.
support::Result<void> integrity_check(const KavrenPool& pool);
// The same check on the dictionary; its damage is the caller's to mark.
support::Result<void> dictionary_quick_check(const KavrenPool& pool);

// Applies the embedded migrations that have not run on this database yet.
support::Result<void> run_migrations(sqlite::native::Connection& conn);

// Creates the application data directory (and missing parents) owner-only;
// an existing directory is left as it is.
support::Result<void> create_data_dir(const std::filesystem::path& data_dir);

}  // namespace kavren::db
