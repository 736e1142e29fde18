/*
 * Feeds page markers to a WalkGuard until it refuses one, then checks how many were accepted and
 * the message. A marker already seen ends the walk even when others came between.
 */
#include "kavren/sync/walk_guard.hpp"

#include <gtest/gtest.h>

namespace kavren::sync {
namespace {

TEST(WalkGuard, EndsAtARepeatedMarkerOrThePageBound) {
  struct Case {
    const char* name;
    std::vector<std::string> markers;
    std::size_t max_pages;
    size_t accepted;  // markers followed before the error; all of them: no error
    const char* error;
  };
  const Case cases[] = {
      {"distinct markers", {"a", "b", "c"}, WalkGuard::MAX_PAGES, 3, nullptr},
      {"a marker one step back", {"a", "a"}, WalkGuard::MAX_PAGES, 1, "feed repeated the page marker a"},
      {"a cycle of two", {"a", "b", "a"}, WalkGuard::MAX_PAGES, 2, "feed repeated the page marker a"},
      {"the page bound", {"a", "b", "c", "d"}, 3, 2, "feed went on for more than 3 pages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a limit of 3, a and b are accepted and c is refused: the first page needs no marker, so
    // c would lead to a fourth.
    WalkGuard guard("feed", c.max_pages);
    size_t accepted = 0;
    std::optional<std::string> error;
    for (const auto& m : c.markers) {
      auto step = guard.next(m);
      if (!step.has_value()) {
        error = step.error().display();
        break;
      }
      ++accepted;
    }
    EXPECT_EQ(accepted, c.accepted);
    // A null expectation becomes nullopt first, since a std::string must not be built from a null
    // pointer.
    EXPECT_EQ(error, c.error ? std::optional<std::string>(c.error) : std::nullopt);
  }
}

}  // namespace
}  // namespace kavren::sync
