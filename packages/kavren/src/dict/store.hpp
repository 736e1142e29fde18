// Writing entries from the server's change feed into the attached
// dictionary: the row, the compressed document, the four search surfaces.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kavren/models/entry.hpp"
#include "kavren/dict/load.hpp"  // what the store writes is read back there
#include "sqlite/native/connection.hpp"
#include "support/error.hpp"
#include "zintral/api/types/dictionary_entry.hpp"

namespace kavren::dict {

// An entry owns the surface ids (row id << 16) | 0 .. 65535 of each table.
inline constexpr std::size_t MAX_SURFACE_ROWS = 65'536;
// Above this, (row id << 16) no longer fits a signed 64-bit id.
inline constexpr int64_t MAX_ENTRY_ROW_ID = (int64_t{1} << 47) - 1;

// Pairs item i with the surface id (row id << 16) | i.
template <class T>
support::Result<std::vector<std::pair<int64_t, T>>> surface_rows(int64_t entry_row_id, std::vector<T> items) {
  if (items.size() > MAX_SURFACE_ROWS) {
    return support::Error(fmt::format("entry row {} has {} rows in one surface table", entry_row_id, items.size()));
  }
  if (entry_row_id < 0 || entry_row_id > MAX_ENTRY_ROW_ID) {
    return support::Error(fmt::format("entry row {} is beyond the range of surface ids", entry_row_id));
  }
  std::vector<std::pair<int64_t, T>> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    out.emplace_back((entry_row_id << 16) | static_cast<int64_t>(i), std::move(items[i]));
  }
  return out;
}

// Writes the entry. Runs in a savepoint of its own, so a failure leaves
// nothing of the entry behind, inside the caller's transaction or not.
support::Result<models::Entry> insert_entry_from_cendra_entry(sqlite::native::Connection& conn,
                                                              zintral::api::types::ModifiedDictionaryEntry entry);
// For an entry not stored yet: in a transaction (a savepoint inside the caller's).
support::Result<models::Entry> create_entry_from_cendra_entry(sqlite::native::Connection& conn,
                                                              zintral::api::types::ModifiedDictionaryEntry entry);
// Replaces the stored entry of the same UUID, if any, in one transaction.
support::Result<models::Entry> delete_and_create_entry_from_cendra_entry(
    sqlite::native::Connection& conn, zintral::api::types::ModifiedDictionaryEntry entry);

}  // namespace kavren::dict
