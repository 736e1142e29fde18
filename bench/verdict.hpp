// Each target's figure beside its floor and their ratio, one line each,
// collected while the benchmarks run and printed after their table.
#pragma once

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

inline std::vector<std::string>& verdicts() {
  static std::vector<std::string> lines;
  return lines;
}

// A figure without a target of its own is shown beside its floor alone.
inline void verdict(std::string_view what, double figure, std::string_view floor_name, double floor,
                    std::optional<std::pair<std::string_view, bool>> target = std::nullopt) {
  std::string line = fmt::format("{:<34} {:8.1f}   floor ({}) {:8.1f}   ratio {:5.2f}", what, figure, floor_name, floor,
                                 floor > 0 ? figure / floor : 0.0);
  if (target) line += fmt::format("   target {}: {}", target->first, target->second ? "met" : "NOT met");
  verdicts().push_back(std::move(line));
}

inline void verdict(std::string_view what, double figure, std::string_view floor_name, double floor,
                    std::string_view target, bool met) {
  verdict(what, figure, floor_name, floor, std::pair{target, met});
}

inline void print_verdicts() {
  std::cout << "\n== targets: figure, floor, ratio\n";
  for (const auto& line : verdicts()) std::cout << line << '\n';
  std::cout << std::flush;
}
