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
#include "support_testing/must.hpp"
#include "support_testing/temp_dir.hpp"
#include "support/error.hpp"
#include "support/log.hpp"

namespace kavren::testing {

// A data directory named "meklo" inside a fresh temporary directory.
class TempDir : public support_testing::TempDir {
 public:
  explicit TempDir(std::string_view leaf = "meklo") : support_testing::TempDir(leaf) {}
};

using support_testing::must;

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

inline OpenedStore open_store(const TempDir& dir, uint32_t size = 2) {
  return must(db::init_device(dir.path(), size));
}

}  // namespace kavren::testing
