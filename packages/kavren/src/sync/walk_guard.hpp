// A server that answers its feed pages in a cycle (a, b, a, b…) would keep a
// walk going for ever: the guard ends it at the first marker seen twice, or
// after an upper bound of pages whatever the markers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

#include "support/error.hpp"

namespace kavren::sync {

// Keeps every `after` marker of one feed walk and bounds its pages.
class WalkGuard {
 public:
  static constexpr std::size_t MAX_PAGES = 100'000;
  explicit WalkGuard(std::string feed, std::size_t max_pages = MAX_PAGES);
  // An error when `after` was seen before in this walk or the page bound is reached.
  support::Result<void> next(std::string_view after);

 private:
  std::string feed_;
  std::size_t max_pages_;
  std::size_t pages_ = 0;
  std::unordered_set<std::string> seen_;
};

}  // namespace kavren::sync
