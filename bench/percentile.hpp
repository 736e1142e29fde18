// The p-th percentile (0 to 1) of samples, nearest rank; 0 for none.
#pragma once

#include <algorithm>
#include <vector>

inline double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::ranges::sort(samples);
  const auto index = static_cast<size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}
