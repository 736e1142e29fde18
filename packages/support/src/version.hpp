// Release versions as the update feed and the program compare them.
#pragma once

#include <optional>
#include <string_view>

namespace support {

// Semantic versions: major.minor.patch, an optional pre-release after "-"
// (before its release; pre-releases compare as text) and build metadata after
// "+" (ignored). Negative, zero or positive as `a` is older, the same or
// newer; nothing when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace support
