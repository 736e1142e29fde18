// Fault switches: per route, what the server does instead of (or to) its
// answer. Set over POST /_dev/faults or with --fault, cleared with DELETE.
//
//   {"route": "/dictionary/artifact", "method": "GET", "times": 1,
//    "status": 429, "retry_after": 30, "code": "rate_limited",
//    "silent": "head" | "body", "after_bytes": N, "drop_after": N,
//    "artifact_pending": true, "ignore_range": true, "hold": true,
//    "refuse_containing": "<text>"}
//
// `hold` keeps the request waiting until the switches change, then answers
// it as usual (a page that arrives late); `refuse_containing` answers 422
// "refused" to a request whose body holds the text, and lets others through.
// `route` is a path, or a prefix ending in "*"; `times` bounds how many
// requests the switch hits (absent: every one).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace devserver::server {

enum class Silence { None, BeforeHead, AfterBytes };

struct Fault {
  std::string route;
  std::optional<std::string> method;
  std::optional<int64_t> times;
  std::optional<int> status;
  std::optional<int64_t> retry_after;
  std::optional<std::string> code;
  Silence silence = Silence::None;
  std::optional<uint64_t> after_bytes;  // with Silence::AfterBytes: body bytes sent before the silence
  std::optional<uint64_t> drop_after;   // body bytes sent before the connection closes
  bool artifact_pending = false;
  bool ignore_range = false;
  bool hold = false;
  std::optional<std::string> refuse_containing;

  [[nodiscard]] bool matches(std::string_view method, std::string_view path) const;
  // Touches the answer's body.
  [[nodiscard]] bool shapes_body() const { return silence == Silence::AfterBytes || drop_after.has_value(); }
};

support::Result<Fault> read_fault(const nlohmann::json& value);

class Faults {
 public:
  void add(Fault fault);
  void clear();
  // The first switch for the request, counted as one hit.
  std::optional<Fault> take(std::string_view method, std::string_view path);
  [[nodiscard]] nlohmann::json list() const;

  // Holds a silent answer until the switches change, the server stops or
  // `cap` has passed.
  void wait_silent(std::chrono::seconds cap = std::chrono::seconds(120));
  void stop();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Fault> faults_;
  uint64_t generation_ = 0;
  bool stopping_ = false;
};

}  // namespace devserver::server
