/*
 * Commands that reach beyond the local store: sending a feedback report, installing an update and
 * starting a cards sync. The report and the install wait for their outcome and answer with it,
 * while the sync is handed to spawn_cards_sync and answered with null.
 */
#include "kavren/account.hpp"
#include "meklo_lib/commands/bodies.hpp"
#include "meklo_lib/commands/body.hpp"
#include "meklo_lib/modes/gui/cards_sync.hpp"
#include "zintral/endpoints.hpp"

namespace meklo_lib::commands {

Answer create_feedback_report(const Call& call) {
  auto pool = ARG(store(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  const auto report = ARG(args.required_in_page_wording<zintral::api::types::CreateFeedbackReportParamsFeedbackReport>(
      "feedbackReport"));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:create_feedback_report {} {}", zintral::api::types::debug_text(report.issue),
              report.entry_id.to_string());
    // The report is sent with the stored account's token, so without an account the command fails
    // here and nothing is sent.
    auto account = TRY(kavren::account::get_account(pool));
    if (!account) return support::Error("unauthenticated");
    (void)TRY(zintral::create_feedback_report({account->token}, report));
    LOG_DEBUG(TARGET, "response:create_feedback_report ok");
    return std::string(NULL_JSON);
  }());
}

Answer install_update(const Call& call) {
  auto updater = ARG(app(call))->updater();
  if (!updater) return refused(unregistered(call, "AppUpdater"));
  LOG_DEBUG(TARGET, "request:install_update");
  // A job of its own: an install that throws still answers.
  auto job = call.services.runtime->spawn_blocking(
      [updater]() -> std::optional<support::Error> {
        // The job's value is inverted: an empty optional means installed, a filled one holds the
        // updater's error.
        auto installed = updater->install();
        if (installed) return std::nullopt;
        return std::move(installed).error();
      },
      support::Lane::Commands);
  // Two layers of failure: the outer one means the job itself did not finish properly, the inner
  // one is the error the updater returned. The outer must be checked first, since the inner exists
  // only when the job gave a value.
  auto failure = support::join(std::move(job));
  if (!failure) return answer_quietly(support::Error(fmt::format("install task: {}", failure.error().display())));
  if (*failure) return answer(call.name, std::move(**failure));
  // Installed without a restart.
  return Answer::success(std::string(NULL_JSON));
}

Answer sync_flashcards(const Call& call) {
  auto pool = ARG(store(call));
  LOG_DEBUG(TARGET, "request:sync_flashcards");
  modes::gui::spawn_cards_sync(call.services, std::move(pool));
  return Answer::success(std::string(NULL_JSON));
}

}  // namespace meklo_lib::commands
