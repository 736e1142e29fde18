// The application handle that the commands and the background work of the
// graphical mode reach the shell through: the shared state registered on the
// shell, the event channel to the page and the browser opener.
#pragma once

#include <memory>
#include <shared_mutex>

#include "meklo_lib/commands/dispatcher.hpp"
#include "meklo_lib/commands/shell.hpp"
#include "meklo_lib/shell/application.hpp"
#include "meklo_lib/shell/bridge.hpp"

namespace meklo_lib::modes::gui {

// Events to the page once a sink is attached; dropped before and after.
class PageEvents final : public commands::EventChannel, public shell::EventSink {
 public:
  // The sink lives until detach().
  void attach(shell::EventSink& sink);
  // No event reaches the sink once this returns: one under way is waited for.
  void detach();
  void emit(std::string_view event, std::string payload_json) override;
  support::Result<void> emit(std::string_view event, const shell::EventPayload& payload) override;

 private:
  std::shared_mutex mutex_;
  shell::EventSink* sink_ = nullptr;
};

// The default browser through the desktop, in the opener's scope.
class DesktopOpener final : public commands::BrowserOpener {
 public:
  support::Result<void> open(const std::string& url) override;
};

// The window a command came from, by its label.
class WindowLabel final : public commands::CallingWindow {
 public:
  explicit WindowLabel(std::string label) : label_(std::move(label)) {}
  [[nodiscard]] std::string label() const override { return label_; }

 private:
  std::string label_;
};

// Shared state is looked up by type on every call: the set-up hook registers
// the store and the dictionary controller while commands may already run.
class ShellApp final : public commands::AppHandle {
 public:
  explicit ShellApp(std::shared_ptr<shell::StateRegistry> state);

  [[nodiscard]] std::optional<kavren::OpenedStore> store() const override;
  [[nodiscard]] std::shared_ptr<commands::PendingLoginState> pending_login() const override;
  [[nodiscard]] std::shared_ptr<commands::Updater> updater() const override;
  [[nodiscard]] std::shared_ptr<commands::DictionarySync> dictionary_sync() const override;
  [[nodiscard]] commands::BrowserOpener& opener() const override { return opener_; }
  [[nodiscard]] commands::EventChannel& events() const override { return events_; }
  support::Result<void> focus_window(std::string_view label) const override;

  // The running application: its events and its window from here on, until
  // detach(), which the application's end waits for.
  void attach(shell::Application& application);
  void detach();
  [[nodiscard]] PageEvents& page_events() const { return events_; }
  [[nodiscard]] shell::StateRegistry& state() const { return *state_; }

 private:
  std::shared_ptr<shell::StateRegistry> state_;
  mutable DesktopOpener opener_;
  mutable PageEvents events_;
  mutable std::shared_mutex mutex_;
  shell::Application* application_ = nullptr;
};

// The shell's dispatcher over the program's command table.
shell::Dispatcher command_dispatcher(std::shared_ptr<const commands::CommandDispatcher> dispatcher);

// The failure text of an answer: the JSON string's text, or the JSON itself.
std::string failure_text(const std::string& answer_json);

}  // namespace meklo_lib::modes::gui
