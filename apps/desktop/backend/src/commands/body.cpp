/*
 * Shared steps of the command bodies: finding the application handle and its store, and turning a
 * body's result into an answer. A missing state becomes an error that names the command, which ARG
 * turns into a refusal.
 */
#include "meklo_lib/commands/body.hpp"

namespace meklo_lib::commands {

support::Error unregistered(const Call& call, std::string_view state) {
  return support::Error(fmt::format("command {}: state {} is not registered", call.name, state));
}

support::Result<AppHandle*> app(const Call& call) {
  if (!call.services.app) return unregistered(call, "AppHandle");
  return call.services.app.get();
}

support::Result<kavren::OpenedStore> store(const Call& call) {
  auto* handle = TRY(app(call));
  // The handle can exist before a store is registered, so each is checked separately.
  auto pool = handle->store();
  if (!pool) return unregistered(call, "KavrenPool");
  return std::move(*pool);
}

Answer answer(std::string_view name, support::Result<std::string> outcome) {
  if (outcome) return Answer::success(std::move(*outcome));
  // The error is converted once, so the log line and the page's answer come from the same value.
  const error::Error e(std::move(outcome).error());
  LOG_ERROR(TARGET, "error:{} {}", name, e);
  return Answer::failure(e);
}

Answer answer_quietly(support::Result<std::string> outcome) {
  if (outcome) return Answer::success(std::move(*outcome));
  return Answer::failure(error::Error(std::move(outcome).error()));
}

}  // namespace meklo_lib::commands
