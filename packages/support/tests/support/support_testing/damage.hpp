// Damage done to a database file the way a failing disk does it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>

namespace support_testing {

// Flips one byte in the middle of each of the file's last `pages` pages of
// 4096 bytes, leaving the schema at the file's start readable.
inline void flip_last_pages(const std::filesystem::path& file, int64_t pages) {
  constexpr int64_t PAGE = 4096;
  const auto size = static_cast<int64_t>(std::filesystem::file_size(file));
  std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
  for (int64_t page = size / PAGE - pages; page < size / PAGE; ++page) {
    io.seekg(page * PAGE + PAGE / 2);
    char byte = 0;
    io.read(&byte, 1);
    byte = static_cast<char>(byte ^ 0x5a);
    io.seekp(page * PAGE + PAGE / 2);
    io.write(&byte, 1);
  }
}

// Flips one byte in the middle of the file's middle page.
inline void flip_middle_page(const std::filesystem::path& file) {
  constexpr int64_t PAGE = 4096;
  const auto at = static_cast<int64_t>(std::filesystem::file_size(file)) / PAGE / 2 * PAGE + PAGE / 2;
  std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
  io.seekg(at);
  char byte = 0;
  io.read(&byte, 1);
  byte = static_cast<char>(byte ^ 0x5a);
  io.seekp(at);
  io.write(&byte, 1);
}

}  // namespace support_testing
