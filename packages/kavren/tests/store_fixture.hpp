// A fresh data directory per test, and helpers for tests that open a store.
#pragma once

#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kavren/db.hpp"
#include "support/error.hpp"
#include "support/log.hpp"

namespace kavren::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view leaf = "meklo") {
    std::string pattern = (std::filesystem::temp_directory_path() / "meklo-store-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    path_ = root_ / leaf;
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(root_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path root_;
  std::filesystem::path path_;
};

// The value of a Result that must have succeeded; a failure ends the test.
template <class T>
T must(support::Result<T> r) {
  if (!r.has_value()) throw std::runtime_error(r.error().full());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Collects log lines ("LEVEL target message") for the test's duration.
class LogCapture final : public support::log::Sink {
 public:
  static std::shared_ptr<LogCapture> install(support::log::Level level = support::log::Level::Info) {
    auto sink = std::make_shared<LogCapture>();
    support::log::replace_for_tests(sink, support::log::Filter::at(level));
    return sink;
  }
  ~LogCapture() override = default;

  void write(const support::log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(fmt::format("{} {} {}", support::log::level_text(r.level), r.target, r.message));
    cv_.notify_all();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits (20 s at most) until a line containing `text` has been written.
  bool wait_for(std::string_view text) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

inline KavrenPool open_store(const TempDir& dir, uint32_t size = 2) {
  return must(db::init_device(dir.path(), size));
}

}  // namespace kavren::testing
