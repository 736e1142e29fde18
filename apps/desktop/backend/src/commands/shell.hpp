// What the commands need of the shell that hosts the page: the application
// handle with the shared state registered on it, the event channel to the
// page, the browser opener and the window that sent a command. The window
// implements these; tests use the fakes beside the command tests.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kavren/pool.hpp"
#include "kavren/store_health.hpp"
#include "kavren/sync/status.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace meklo_lib::commands {

// Sends one event to the page: its name and its payload as JSON text. Never
// fails its caller; an event the page cannot take is dropped by the shell.
class EventChannel {
 public:
  virtual ~EventChannel() = default;
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// Opens an address in the user's default browser without waiting for it and
// without a shell in between.
class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  virtual support::Result<void> open(const std::string& url) = 0;
};

// The window a command came from.
class CallingWindow {
 public:
  virtual ~CallingWindow() = default;
  [[nodiscard]] virtual std::string label() const = 0;
};

// ---- the pending browser sign-in -----------------------------------------------

struct PendingLogin {
  std::string state;
  std::string verifier;
  bool operator==(const PendingLogin&) const = default;
};

// A lock around the one pending sign-in; held only to copy or replace it.
class PendingLoginState {
 public:
  void replace(PendingLogin login) {
    std::lock_guard lock(mutex_);
    pending_ = std::move(login);
  }
  [[nodiscard]] std::optional<PendingLogin> get() const {
    std::lock_guard lock(mutex_);
    return pending_;
  }
  // Takes the pending sign-in out when its state is `state`.
  std::optional<PendingLogin> take_matching(std::string_view state) {
    std::lock_guard lock(mutex_);
    if (!pending_ || pending_->state != state) return std::nullopt;
    auto out = std::move(pending_);
    pending_.reset();
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    pending_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<PendingLogin> pending_;
};

// ---- the updater's view -------------------------------------------------------

enum class UpdatePhase { Idle, Downloading, Ready };
constexpr auto json_enum(support::json::tag<UpdatePhase>) {
  return support::json::texts<UpdatePhase>("idle", "downloading", "ready");
}

struct UpdateStatus {
  UpdatePhase phase = UpdatePhase::Idle;
  std::optional<std::string> version;
  bool operator==(const UpdateStatus&) const = default;
};
constexpr auto json_record(support::json::tag<UpdateStatus>) {
  using support::json::field;
  using R = UpdateStatus;
  return support::json::record<R>("UpdateStatus", field("phase", &R::phase),
                                  field("version", &R::version, support::json::null_when_absent));
}

// The updater state as commands reach it.
class Updater {
 public:
  virtual ~Updater() = default;
  // A copy taken under the updater's lock; never fails.
  [[nodiscard]] virtual UpdateStatus status() const = 0;
  // Installs the downloaded update and restarts the program, so it returns
  // only a failure ("no update is ready to install" when none is held).
  virtual support::Result<void> install() = 0;
};

// ---- the dictionary-provisioning controller ------------------------------------

enum class DictionarySyncPhase { Idle, Downloading, Installing, Failed };
constexpr auto json_enum(support::json::tag<DictionarySyncPhase>) {
  return support::json::texts<DictionarySyncPhase>("idle", "downloading", "installing", "failed");
}

struct DictionarySyncStatus {
  bool provisioned = true;
  DictionarySyncPhase phase = DictionarySyncPhase::Idle;
  std::optional<int32_t> downloaded_mb;
  std::optional<int32_t> total_mb;
  std::optional<std::string> error;
  // What the page names the failure by; the error text is never shown.
  std::optional<std::string> code;
  bool operator==(const DictionarySyncStatus&) const = default;
};
constexpr auto json_record(support::json::tag<DictionarySyncStatus>) {
  using support::json::field;
  using R = DictionarySyncStatus;
  constexpr auto null = support::json::null_when_absent;
  return support::json::record<R>("DictionarySyncStatus", field("provisioned", &R::provisioned),
                                  field("phase", &R::phase), field("downloaded_mb", &R::downloaded_mb, null),
                                  field("total_mb", &R::total_mb, null), field("error", &R::error, null),
                                  field("code", &R::code, null));
}

class DictionarySync {
 public:
  virtual ~DictionarySync() = default;
  // Starts a provisioning run unless one runs; never waits for it, never fails.
  virtual void start() = 0;
  // A copy of the status under the controller's lock.
  [[nodiscard]] virtual DictionarySyncStatus status() const = 0;
};

// ---- the application handle ----------------------------------------------------

// Shared state is registered with the shell once per process, some of it
// only after the store has opened; absent (null) means not registered yet.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The store with the process's marks about it, which the dispatcher
  // reads and its commands hand on.
  [[nodiscard]] virtual std::optional<kavren::OpenedStore> store() const = 0;
  [[nodiscard]] virtual std::shared_ptr<PendingLoginState> pending_login() const = 0;
  [[nodiscard]] virtual std::shared_ptr<Updater> updater() const = 0;
  [[nodiscard]] virtual std::shared_ptr<DictionarySync> dictionary_sync() const = 0;
  [[nodiscard]] virtual BrowserOpener& opener() const = 0;
  [[nodiscard]] virtual EventChannel& events() const = 0;
  // Asks the window with this label to take the input focus; fails when
  // there is no such window.
  virtual support::Result<void> focus_window(std::string_view label) const = 0;
};

}  // namespace meklo_lib::commands
