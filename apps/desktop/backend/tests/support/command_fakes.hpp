// Fakes of the shell for driving the command dispatcher without a window:
// an application handle whose shared state a test registers, an opener and
// an event channel that record, and a reply that a test can wait for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kavren/sync/status.hpp"
#include "meklo_lib/commands/dispatcher.hpp"
#include "meklo_lib/commands/shell.hpp"
#include "support/error.hpp"

namespace meklo_lib::commands::testing {

class FakeOpener final : public BrowserOpener {
 public:
  support::Result<void> open(const std::string& url) override {
    std::lock_guard lock(mutex_);
    urls_.push_back(url);
    if (failure_) {
      // "{url}" in the failure stands for the address, as a desktop's message may name it.
      std::string text = *failure_;
      if (auto at = text.find("{url}"); at != std::string::npos) text.replace(at, 5, url);
      return support::Error(text);
    }
    return support::ok();
  }
  void fail_with(std::string message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
  std::optional<std::string> failure_;
};

class FakeEvents final : public EventChannel {
 public:
  struct Event {
    std::string name;
    std::string payload;
    bool operator==(const Event&) const = default;
  };
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

class FakeWindow final : public CallingWindow {
 public:
  std::string label() const override { return "main"; }
};

class FakeUpdater final : public Updater {
 public:
  UpdateStatus status() const override {
    std::lock_guard lock(mutex_);
    return status_;
  }
  void set(UpdateStatus s) {
    std::lock_guard lock(mutex_);
    status_ = std::move(s);
  }
  // Fails as the updater does when nothing is downloaded, unless told otherwise.
  support::Result<void> install() override {
    std::lock_guard lock(mutex_);
    ++installs_;
    if (install_failure_) return support::Error(*install_failure_);
    return support::ok();
  }
  void install_fails_with(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    install_failure_ = std::move(message);
  }
  int installs() const {
    std::lock_guard lock(mutex_);
    return installs_;
  }

 private:
  mutable std::mutex mutex_;
  UpdateStatus status_;
  std::optional<std::string> install_failure_ = "no update is ready to install";
  int installs_ = 0;
};

// Counts the runs it was asked to start; one runs until finish() is called.
class FakeDictionarySync final : public DictionarySync {
 public:
  void start() override {
    std::lock_guard lock(mutex_);
    ++start_calls_;
    if (!running_) {
      running_ = true;
      ++runs_started_;
      status_.phase = DictionarySyncPhase::Idle;
      status_.error.reset();
    }
  }
  DictionarySyncStatus status() const override {
    std::lock_guard lock(mutex_);
    return status_;
  }
  void set(DictionarySyncStatus s) {
    std::lock_guard lock(mutex_);
    status_ = std::move(s);
  }
  void finish() {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  int start_calls() const {
    std::lock_guard lock(mutex_);
    return start_calls_;
  }
  int runs_started() const {
    std::lock_guard lock(mutex_);
    return runs_started_;
  }

 private:
  mutable std::mutex mutex_;
  DictionarySyncStatus status_;
  bool running_ = false;
  int start_calls_ = 0;
  int runs_started_ = 0;
};

// Every piece of shared state is absent until the test registers it, as in
// the window before its set-up step has run.
class FakeApp final : public AppHandle {
 public:
  std::optional<kavren::OpenedStore> store() const override {
    std::lock_guard lock(mutex_);
    return store_;
  }
  std::shared_ptr<PendingLoginState> pending_login() const override {
    std::lock_guard lock(mutex_);
    return pending_login_;
  }
  std::shared_ptr<Updater> updater() const override {
    std::lock_guard lock(mutex_);
    return updater_;
  }
  std::shared_ptr<DictionarySync> dictionary_sync() const override {
    std::lock_guard lock(mutex_);
    return dictionary_sync_;
  }
  BrowserOpener& opener() const override { return *opener_; }
  EventChannel& events() const override { return *events_; }
  // Only the main window exists; each request is recorded.
  support::Result<void> focus_window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    focused_.emplace_back(label);
    if (label != "main") return support::Error(fmt::format("no window labelled {}", label));
    return support::ok();
  }
  std::vector<std::string> focused() const {
    std::lock_guard lock(mutex_);
    return focused_;
  }

  void register_store(kavren::OpenedStore pool) {
    std::lock_guard lock(mutex_);
    store_ = std::move(pool);
  }
  void register_pending_login(std::shared_ptr<PendingLoginState> s) {
    std::lock_guard lock(mutex_);
    pending_login_ = std::move(s);
  }
  void register_updater(std::shared_ptr<Updater> u) {
    std::lock_guard lock(mutex_);
    updater_ = std::move(u);
  }
  void register_dictionary_sync(std::shared_ptr<DictionarySync> d) {
    std::lock_guard lock(mutex_);
    dictionary_sync_ = std::move(d);
  }

  const std::shared_ptr<FakeOpener>& fake_opener() const { return opener_; }
  const std::shared_ptr<FakeEvents>& fake_events() const { return events_; }

 private:
  mutable std::mutex mutex_;
  std::optional<kavren::OpenedStore> store_;
  std::shared_ptr<PendingLoginState> pending_login_;
  std::shared_ptr<Updater> updater_;
  std::shared_ptr<DictionarySync> dictionary_sync_;
  mutable std::vector<std::string> focused_;
  std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeEvents> events_ = std::make_shared<FakeEvents>();
};

// The answers an invocation gave; a test waits for the first.
class ReplyBox {
 public:
  Respond respond() {
    return [box = shared_] (Answer a) {
      std::lock_guard lock(box->mutex);
      box->answers.push_back(std::move(a));
      box->cv.notify_all();
    };
  }
  // The first answer; fails the wait after 20 s.
  std::optional<Answer> wait() const {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return !shared_->answers.empty(); })) {
      return std::nullopt;
    }
    return shared_->answers.front();
  }
  std::size_t count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->answers.size();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Answer> answers;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace meklo_lib::commands::testing
