#pragma once

#include <cstddef>
#include <string_view>

namespace devserver {

// Calls `f` with each line of `text` that is not empty, without its line
// end ("\n" or "\r\n").
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) f(line);
  }
}

}  // namespace devserver
