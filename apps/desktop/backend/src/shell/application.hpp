// The graphical application: one instance per user session (a second launch
// hands its arguments over the session bus and ends), the window from the
// configuration, the set-up hook, shared state and the run loop.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "meklo_lib/shell/bridge.hpp"
#include "meklo_lib/shell/context.hpp"
#include "meklo_lib/shell/window.hpp"
#include "support/runtime.hpp"

namespace meklo_lib::shell {

// Shared state: one value per type, reached from any thread.
class StateRegistry {
 public:
  // False (and nothing changed) when a value of the type is there already.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

class Application;

// Gets one delivery of opened URLs: a JSON array of URL texts.
using OpenedUrlListener = std::function<void(const std::string& payload)>;

// What the dialog of a failed set-up says, in the learner's language: what
// happened in words, what to do, and a way out the program can take itself.
struct SetupFailureDialog {
  std::string headline;
  std::string advice;
  // The button of the way out, and what it does; the text it answers is
  // shown, and the program then starts again. No button when empty.
  std::string action;
  std::function<support::Result<std::string>()> act;
  // The text shown when the way out failed: "{}" holds why.
  std::string action_failed;
};

struct ApplicationOptions {
  Context context;
  // Shared with the dispatcher, which looks its state up here; made when null.
  std::shared_ptr<StateRegistry> state;
  Dispatcher dispatch;
  std::shared_ptr<support::Runtime> runtime;
  // Runs once on the main thread after the window exists and before the page
  // loads; an error abandons the start.
  std::function<support::Result<void>(Application&)> setup;
  // The dialog of a failed set-up, shown before the program ends (or starts
  // again after the dialog's way out); the failure's text goes beneath it.
  std::function<SetupFailureDialog(const support::Error&)> setup_dialog;
  // The window gained focus (main thread).
  std::function<void(Application&)> on_focus;
  // A second launch's argument vector, executable first, after its URLs went
  // to the opened-URL listener.
  std::function<void(Application&, const std::vector<std::string>&)> on_second_instance;
  // The event loop has ended; the application goes once this returns, so
  // nothing may reach it from other threads afterwards.
  std::function<void(Application&)> on_exit;
};

class Application final : public EventSink {
 public:
  // Runs until the window closes; the process's exit status.
  // A launch handed to an instance whose window had closed: nothing opened,
  // and the launch is to be made again once that instance has gone.
  static constexpr int LAUNCH_AGAIN = 75;

  static int run(ApplicationOptions options, int argc, char** argv);

  StateRegistry& state() { return *options_.state; }
  [[nodiscard]] const Context& context() const { return options_.context; }
  [[nodiscard]] const std::shared_ptr<support::Runtime>& runtime() const { return options_.runtime; }
  // Events to the page; dropped (with success) before the window exists.
  support::Result<void> emit(std::string_view event, const EventPayload& payload) override;

  // Brings the window with this label to the front, from any thread; fails
  // when there is no such window.
  support::Result<void> focus_window(std::string_view label);

  void set_opened_url_listener(OpenedUrlListener listener);
  // Makes the desktop start this program for the configured schemes: a
  // desktop entry and the default handler of each scheme.
  support::Result<void> register_url_schemes();

  struct Impl;

 private:
  explicit Application(ApplicationOptions options);
  int on_command_line(void* gapp, const std::vector<std::string>& args, bool remote);

  ApplicationOptions options_;
  std::mutex mutex_;
  std::shared_ptr<Window> window_;
  OpenedUrlListener url_listener_;
  int exit_status_ = 0;
  // The main loop runs while the set-up opens the store: a focus gained
  // meanwhile is handled once the set-up is done. Main thread only.
  bool in_setup_ = false;
  bool focused_in_setup_ = false;
};

// Runs `work` on a thread of its own while the main loop goes on, and
// returns once it has ended: the window draws and its web process starts
// meanwhile. Called on the main thread.
void while_main_loop_runs(const std::function<void()>& work);

// The desktop entry text that starts `exe` for the schemes, shown with the
// icon named `icon`.
std::string desktop_entry(std::string_view name, std::string_view exe, const std::vector<std::string>& schemes,
                          std::string_view icon);

// The id of the link handler's entry: one of its own, so that hiding it
// from menus never hides a packaged entry of the program's own id.
std::string link_handler_id(std::string_view identifier);

// The program's icon (SVG), installed into the user's icon theme under the
// program's identifier.
std::string_view icon_svg();

}  // namespace meklo_lib::shell
