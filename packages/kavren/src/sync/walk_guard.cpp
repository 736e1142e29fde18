#include "kavren/sync/walk_guard.hpp"

#include <fmt/format.h>

namespace kavren::sync {

WalkGuard::WalkGuard(std::string feed, std::size_t max_pages) : feed_(std::move(feed)), max_pages_(max_pages) {}

support::Result<void> WalkGuard::next(std::string_view after) {
  // The page just read counts, so a bound of n allows n pages.
  if (++pages_ >= max_pages_) {
    return support::Error(fmt::format("{} went on for more than {} pages", feed_, max_pages_));
  }
  if (!seen_.emplace(after).second) {
    return support::Error(fmt::format("{} repeated the page marker {}", feed_, after));
  }
  return support::ok();
}

}  // namespace kavren::sync
