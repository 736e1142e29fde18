// Each target's figure beside its floor and their ratio, one line each,
// gathered while the benchmarks run and printed after their table.
#pragma once

#include <algorithm>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

// (what, line), in the order first given.
inline std::vector<std::pair<std::string, std::string>>& verdicts() {
  static std::vector<std::pair<std::string, std::string>> lines;
  return lines;
}

// A benchmark run again (the library's trial runs before the measured one)
// replaces its line.
inline void verdict(std::string_view what, double figure, std::string_view floor_name, double floor,
                    std::string_view target, bool met) {
  std::string line = fmt::format("{:<34} {:8.1f}   floor ({}) {:8.1f}   ratio {:5.2f}   target {}: {}", what, figure,
                                 floor_name, floor, floor > 0 ? figure / floor : 0.0, target, met ? "met" : "NOT met");
  auto& lines = verdicts();
  auto it = std::ranges::find_if(lines, [&](const auto& l) { return l.first == what; });
  if (it != lines.end()) {
    it->second = std::move(line);
  } else {
    lines.emplace_back(std::string(what), std::move(line));
  }
}

inline void print_verdicts() {
  std::cout << "\n== targets: figure, floor, ratio\n";
  for (const auto& [what, line] : verdicts()) std::cout << line << '\n';
  std::cout << std::flush;
}
