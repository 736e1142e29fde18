// The embedded migrations of the user database, in the order they apply.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "sqlite/native/connection.hpp"
#include "support/error.hpp"

namespace kavren::migrations {

struct Migration {
  std::string_view name;  // "2026-08-15-000001_user_db_init"
  std::string_view sql;   // run as one batch

  // The part of the name before the first underscore, hyphens removed.
  [[nodiscard]] std::string version() const;
};

std::span<const Migration> user_db();

// Applies those of user_db() that have not run on this database yet, each
// in a transaction of its own with its record.
support::Result<void> apply_pending(sqlite::native::Connection& conn);

}  // namespace kavren::migrations
