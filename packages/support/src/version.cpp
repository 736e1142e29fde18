/*
 * Splits each version into three numbers and a pre-release text, then lets the first difference
 * decide, with the pre-release looked at only when all three numbers agree.
 */
#include "support/version.hpp"

#include <charconv>
#include <cstdint>

namespace support {

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  struct Parsed {
    uint64_t part[3]{};
    std::string_view pre;
  };
  auto parse = [](std::string_view v) -> std::optional<Parsed> {
    Parsed p;
    // Build metadata goes first because it may hold a hyphen: "1.2.3+a-b" must not gain the
    // pre-release "b".
    if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
    if (auto dash = v.find('-'); dash != std::string_view::npos) {
      p.pre = v.substr(dash + 1);
      if (p.pre.empty()) return std::nullopt;
      v = v.substr(0, dash);
    }
    for (int i = 0; i < 3; ++i) {
      auto end = i < 2 ? v.find('.') : v.size();
      if (end == std::string_view::npos) return std::nullopt;
      auto digits = v.substr(0, end);
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), p.part[i]);
      // This also refuses signs, spaces and numbers too large for 64 bits.
      if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
      v = i < 2 ? v.substr(end + 1) : std::string_view();
    }
    return p;
  };
  auto x = parse(a), y = parse(b);
  if (!x || !y) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (x->part[i] != y->part[i]) return x->part[i] < y->part[i] ? -1 : 1;
  }
  // A pre-release comes before its release; pre-releases compare as text.
  if (x->pre.empty() != y->pre.empty()) return x->pre.empty() ? 1 : -1;
  // As text, "rc.10" comes before "rc.9".
  return x->pre == y->pre ? 0 : (x->pre < y->pre ? -1 : 1);
}

}  // namespace support
