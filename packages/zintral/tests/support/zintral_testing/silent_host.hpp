// An API host that takes every request and never answers while it lives;
// its requests are counted as they arrive. Once it goes, every request it
// held ends at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "zintral_testing/fake_server.hpp"

namespace zintral_testing {

class SilentHost {
 public:
  SilentHost() {
    server_.set_default([this](const RecordedRequest&) {
      {
        std::lock_guard lock(mutex_);
        ++requests_;
      }
      arrived_.notify_all();
      Answer silent;
      silent.silence = Silence::BeforeHead;
      return silent;
    });
  }

  [[nodiscard]] std::string origin() const { return server_.origin(); }

  // True once `count` requests have arrived, false after `timeout`.
  bool wait_for_requests(int count, std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return requests_ >= count; });
  }
  [[nodiscard]] int requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  int requests_ = 0;
  // Last: it goes first, with the handler that reaches the members above.
  FakeServer server_;
};

}  // namespace zintral_testing
