/*
 * Connects commands and background work to a shell application that comes and goes. attach()
 * supplies the running application, detach() takes it away, and calls made outside that span find
 * a null pointer and do not touch the shell. Shared locks are held during a call into the
 * application and exclusive ones while the pointer changes, so detach() waits for calls under way.
 * Commands travel the other way through command_dispatcher, which turns each shell call into an
 * invocation and its answer into a reply.
 */
#include "meklo_lib/modes/gui/shell_app.hpp"

#include <fmt/format.h>

#include "meklo_lib/shell/opener.hpp"
#include "support/log.hpp"

namespace meklo_lib::modes::gui {
namespace {

constexpr std::string_view SHELL_APP_TARGET = "meklo_lib::modes::gui";

}  // namespace

void PageEvents::attach(shell::EventSink& sink) {
  std::unique_lock lock(mutex_);
  sink_ = &sink;
}

// Blocks while an emit holds the shared lock, so a sink must not call this from inside its own
// emit: the thread would wait for itself.
void PageEvents::detach() {
  std::unique_lock lock(mutex_);
  sink_ = nullptr;
}

void PageEvents::emit(std::string_view event, std::string payload_json) {
  {
    // Checked first to spare the parse when nobody listens. The lock ends with this block because
    // the other overload locks again, and one thread may not take a shared_mutex twice.
    std::shared_lock lock(mutex_);
    if (!sink_) return;
  }
  // Parsed in order, so that the payload's members reach the page as written.
  auto payload = shell::EventPayload::parse(payload_json, nullptr, /*allow_exceptions=*/false);
  // The text "null" is valid JSON and goes through as a null payload, while a cut-off text such as
  // {"a": is discarded here instead of throwing.
  if (payload.is_discarded()) {
    LOG_WARN(SHELL_APP_TARGET, "event {} dropped: its payload is not JSON", event);
    return;
  }
  if (auto sent = emit(event, payload); !sent) {
    LOG_WARN(SHELL_APP_TARGET, "event {}: {}", event, sent.error().display());
  }
}

support::Result<void> PageEvents::emit(std::string_view event, const shell::EventPayload& payload) {
  std::shared_lock lock(mutex_);
  // No sink counts as success, which also covers a detach() between the first overload's check and
  // this one.
  if (!sink_) return support::ok();
  return sink_->emit(event, payload);
}

support::Result<void> DesktopOpener::open(const std::string& url) { return shell::open_url(url); }

ShellApp::ShellApp(std::shared_ptr<shell::StateRegistry> state) : state_(std::move(state)) {}

std::optional<kavren::OpenedStore> ShellApp::store() const {
  auto pool = state_->try_get<kavren::OpenedStore>();
  if (!pool) return std::nullopt;
  return *pool;
}

std::shared_ptr<commands::PendingLoginState> ShellApp::pending_login() const {
  return state_->try_get<commands::PendingLoginState>();
}

std::shared_ptr<commands::Updater> ShellApp::updater() const { return state_->try_get<commands::Updater>(); }

std::shared_ptr<commands::DictionarySync> ShellApp::dictionary_sync() const {
  return state_->try_get<commands::DictionarySync>();
}

support::Result<void> ShellApp::focus_window(std::string_view label) const {
  // Held across the call below, so that detach() cannot return while the application is still in
  // use.
  std::shared_lock lock(mutex_);
  if (!application_) return support::Error(fmt::format("no window labelled {}", label));
  return application_->focus_window(label);
}

void ShellApp::attach(shell::Application& application) {
  events_.attach(application);
  std::unique_lock lock(mutex_);
  application_ = &application;
}

void ShellApp::detach() {
  events_.detach();
  std::unique_lock lock(mutex_);
  application_ = nullptr;
}

// A failure's text alone, or a coded failure's whole object as JSON text,
// which the page reads back.
std::string failure_text(const std::string& answer_json) {
  // The text "busy" in JSON quotes comes back without them. An object such as {"code":1}, and text
  // that does not parse, come back unchanged.
  auto value = nlohmann::json::parse(answer_json, nullptr, /*allow_exceptions=*/false);
  if (value.is_string()) return value.get<std::string>();
  return answer_json;
}

shell::Dispatcher command_dispatcher(std::shared_ptr<const commands::CommandDispatcher> dispatcher) {
  // The shared pointer in the closure keeps the command table alive for as long as the shell holds
  // the dispatcher.
  return [dispatcher = std::move(dispatcher)](shell::CommandCall call, shell::CommandReply reply) {
    return dispatcher->dispatch(commands::Invocation{
        .name = std::move(call.cmd),
        .args = std::move(call.args_json),
        .respond =
            [reply = std::move(reply)](commands::Answer answer) {
              if (answer.ok) return reply(std::move(answer.json));
              reply(std::unexpected(failure_text(answer.json)));
            },
        .window = std::make_shared<WindowLabel>(std::move(call.window_label)),
    });
  };
}

}  // namespace meklo_lib::modes::gui
