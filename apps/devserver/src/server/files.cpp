/*
 * Reads a file byte for byte into one string; an empty file gives an empty string, and one that
 * does not open an error with its path.
 */
#include "devserver/server/files.hpp"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace devserver::server {

support::Result<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return support::Error(fmt::format("cannot read {}", path.string()));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace devserver::server
