// An event sink that keeps what it was sent.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "meklo_lib/shell/bridge.hpp"

namespace meklo_test {

class RecordingEvents final : public meklo_lib::shell::EventSink {
 public:
  // The event is recorded before the failure is returned, so sent() also lists events whose emit
  // failed.
  support::Result<void> emit(std::string_view event, const meklo_lib::shell::EventPayload& payload) override {
    std::lock_guard lock(mutex_);
    sent_.emplace_back(std::string(event), payload);
    if (fail_) return support::Error("the window is gone");
    return support::ok();
  }
  // Returns a copy made under the lock, so a caller can go through it while more events arrive.
  std::vector<std::pair<std::string, meklo_lib::shell::EventPayload>> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  void fail(bool f) { fail_ = f; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, meklo_lib::shell::EventPayload>> sent_;
  bool fail_ = false;
};

}  // namespace meklo_test

#include "support/log.hpp"

namespace meklo_test {

// Every log line while it lives, at debug and above.
class CapturedLog {
 public:
  // The log is replaced for the whole process, so keep one capture alive at a time: the destructor
  // sets a null sink at Info and does not bring back an earlier capture.
  CapturedLog() : sink_(std::make_shared<Sink>()) {
    support::log::replace_for_tests(sink_, support::log::Filter::at(support::log::Level::Debug));
  }
  ~CapturedLog() { support::log::replace_for_tests(nullptr, support::log::Filter::at(support::log::Level::Info)); }
  // A copy's destructor would end the capture while the original was still in use.
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
  }
  // Searches a snapshot, and the text has to lie within a single line.
  bool contains(std::string_view text) const {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  struct Sink final : support::log::Sink {
    void write(const support::log::Record& r) override {
      std::lock_guard lock(mutex);
      // Copies the message, so the line outlives the record.
      lines.push_back(std::string(r.message));
    }
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace meklo_test
