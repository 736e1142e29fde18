// A fresh directory under the system's temporary directory, removed with
// everything in it when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace support_testing {

class TempDir {
 public:
  // `leaf`, when given, is created inside the new directory and is what
  // path() names (a data directory that the code under test expects by name).
  explicit TempDir(std::string_view leaf = {}) {
    std::string pattern = (std::filesystem::temp_directory_path() / "meklo-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    path_ = leaf.empty() ? root_ : root_ / leaf;
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path root_;
  std::filesystem::path path_;
};

}  // namespace support_testing
