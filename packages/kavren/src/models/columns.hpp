// Instants in store columns: written as the canonical store text (SQL compares
// these texts), read back tolerantly, with the column named on failure.
#pragma once

#include <optional>
#include <string>

#include "sqlite/native/connection.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace kavren::models {

std::string store_text(support::Instant instant);
std::optional<std::string> store_text(const std::optional<support::Instant>& instant);

support::Result<support::Instant> read_instant(const sqlite::native::Statement& st, int index);
support::Result<std::optional<support::Instant>> read_optional_instant(const sqlite::native::Statement& st,
                                                                      int index);

// The index of the column called `name` in the current row, or an error naming it.
support::Result<int> column_index(const sqlite::native::Statement& st, std::string_view name);

}  // namespace kavren::models
