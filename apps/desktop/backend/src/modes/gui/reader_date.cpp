/*
 * Parses the page's date text and, on failure, puts the field's name before the parser's root
 * message.
 */
#include "meklo_lib/modes/gui/reader_date.hpp"

#include <fmt/format.h>

namespace meklo_lib::modes::gui {

support::Result<support::Date> parse_reader_date(std::string_view text) {
  auto date = support::parse_date(text);
  if (!date) return support::Error(fmt::format("reader_local_date: {}", date.error().root().message));
  return *date;
}

}  // namespace meklo_lib::modes::gui
