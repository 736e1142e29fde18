// A loopback stand-in for the error-tracking service's envelope endpoint.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

namespace meklo_test {

struct IngestRequest {
  std::string path;
  std::string auth;
  std::string content_type;
  std::string body;
};

class FakeIngest {
 public:
  // `hang`: every request is held unanswered until the fake is destroyed.
  explicit FakeIngest(int status = 200, bool hang = false) : status_(status), hang_(hang) {
    server_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      requests_.push_back({req.path, req.get_header_value("X-Sentry-Auth"), req.get_header_value("Content-Type"),
                           req.body});
      arrived_.notify_all();
      if (hang_) arrived_.wait(lock, [&] { return stopping_; });
      res.status = status_;
      res.set_content(R"({"id":"ok"})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() before the accept loop runs would be lost and hang the destructor.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FakeIngest() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      arrived_.notify_all();
    }
    server_.stop();
    thread_.join();
  }
  FakeIngest(const FakeIngest&) = delete;
  FakeIngest& operator=(const FakeIngest&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string dsn(std::string_view key = "0123abcd", std::string_view project = "42") const {
    return fmt::format("http://{}@127.0.0.1:{}/{}", key, port_, project);
  }

  [[nodiscard]] std::vector<IngestRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Waits for the n-th request; the limit only guards against a hung test.
  bool wait_for(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }

 private:
  int status_;
  bool hang_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<IngestRequest> requests_;
  bool stopping_ = false;
};

}  // namespace meklo_test
