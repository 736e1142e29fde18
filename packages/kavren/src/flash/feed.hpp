// The walk of one server change feed shared by the three pulls: pages from
// `since`, each continued by its `after`, until a page carries none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/time.hpp"
#include "zintral/endpoints.hpp"
#include "zintral/send.hpp"

namespace kavren::flash::feed {

// Calls `apply(page)` for each page in order. A page whose `after` repeats
// the one just sent would ask for itself forever: that ends the walk with an
// error.
template <class Page, class Apply>
support::Result<void> walk(std::string_view path, std::string_view token, std::optional<support::Instant> since,
                           Apply&& apply) {
  std::optional<std::string> after;
  for (;;) {
    const std::string url = TRY(zintral::feed_url(path, since, after));
    auto response = TRY(zintral::get_card_modifications(url, token));
    Page page = TRY(zintral::handle_response<Page>(std::move(response)));
    TRY(apply(page));
    if (!page.metadata.after) return support::ok();
    if (after && *page.metadata.after == *after) {
      return support::Error(fmt::format("{} repeated the page marker {}", path, *after));
    }
    after = std::move(page.metadata.after);
  }
}

// Raises `cursor` to `at` when absent or earlier.
inline void raise(std::optional<support::Instant>& cursor, support::Instant at) {
  if (!cursor || *cursor < at) cursor = at;
}

}  // namespace kavren::flash::feed
