// Whole files and their first bytes, read for a test; a file that cannot be
// opened ends the test instead of reading as empty.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace support_testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::string first_bytes(const std::filesystem::path& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// The source file a test names by its __FILE__. A compiler cache that shares
// objects between checkouts compiles with paths relative to the build tree,
// which the test's own directory sits below.
inline std::filesystem::path source_file(const char* file) {
  std::filesystem::path path(file);
  if (path.is_absolute()) return path;
  for (auto dir = std::filesystem::current_path(); !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / path)) return std::filesystem::weakly_canonical(dir / path);
    if (dir == dir.parent_path()) break;
  }
  return path;
}

}  // namespace support_testing
