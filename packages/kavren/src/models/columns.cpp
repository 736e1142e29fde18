/*
 * Converts instants to and from store text and finds columns by name, so that row readers share
 * one format and failures name the column.
 */
#include "kavren/models/columns.hpp"

#include <fmt/format.h>

namespace kavren::models {

std::string store_text(support::Instant instant) { return support::to_store_text(instant); }

std::optional<std::string> store_text(const std::optional<support::Instant>& instant) {
  if (!instant) return std::nullopt;
  return support::to_store_text(*instant);
}

support::Result<support::Instant> read_instant(const sqlite::native::Statement& st, int index) {
  auto text = TRY(st.column<std::string>(index));
  return support::parse_store_text(text).with_context(
      [&] { return fmt::format("column {}", st.column_name(index)); });
}

support::Result<std::optional<support::Instant>> read_optional_instant(const sqlite::native::Statement& st,
                                                                      int index) {
  // NULL has to be caught first, since read_instant asks for a plain string; text that is present
  // but malformed is still an error, not an absent value.
  if (st.column_type(index) == sqlite::native::ColumnType::Null) return std::optional<support::Instant>();
  return std::optional<support::Instant>(TRY(read_instant(st, index)));
}

support::Result<int> column_index(const sqlite::native::Statement& st, std::string_view name) {
  for (int i = 0; i < st.column_count(); ++i) {
    // When a name occurs twice, the leftmost column wins.
    if (st.column_name(i) == name) return i;
  }
  return support::Error(fmt::format("no column named {}", name));
}

}  // namespace kavren::models
