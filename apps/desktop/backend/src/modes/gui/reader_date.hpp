// The reader's local calendar date as the page sends it.
#pragma once

#include <string_view>

#include "support/error.hpp"
#include "support/time.hpp"

namespace meklo_lib::modes::gui {

// "2025-03-07" names 7 March 2025; anything else fails with
// "reader_local_date: " and what is wrong with it.
support::Result<support::Date> parse_reader_date(std::string_view text);

}  // namespace meklo_lib::modes::gui
