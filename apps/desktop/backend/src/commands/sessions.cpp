/*
 * Runs the page's review sessions: starting, changing, keeping alive and looking up the one for a
 * reader's date. Each command reads its arguments, then calls the session functions inside a
 * lambda whose result or error answer() turns into the reply. The helpers at the top only shape
 * log text, apart from session_pushes, which gives start and update what they need to push changed
 * sessions. Looking a session up comes in two forms: one asks only for the local open session, the
 * other may also set off a cards sync.
 */
#include <variant>

#include "kavren/srs/session/exchange.hpp"
#include "kavren/srs/session/life_cycle.hpp"
#include "meklo_lib/commands/bodies.hpp"
#include "meklo_lib/commands/body.hpp"
#include "meklo_lib/modes/gui/cards_sync.hpp"
#include "meklo_lib/modes/gui/reader_date.hpp"

namespace meklo_lib::commands {
namespace {

namespace session = kavren::srs::session;
using session::KavrenReviewSession;

// Holds a reference to the runtime along with the push function, so the runtime must outlive the
// value; it is built afresh for each call.
session::Detached session_pushes(const Call& call) {
  return {*call.services.runtime, call.services.push_dirty_sessions};
}

// Prints the value bare: 20 gives Some(20), and an empty optional gives None.
template <class T>
std::string debug_optional(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

// For strings this overload wins over the template and adds quotes, so an empty string shows as
// Some("") and can be told from None.
std::string debug_optional(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : "None";
}

// The switch has no default, which lets a compiler warn when a reason is added without a name. A
// value outside the list falls through to "User"; this affects the log only.
std::string_view ended_by_name(session::ReviewSessionEndedBy reason) {
  switch (reason) {
    case session::ReviewSessionEndedBy::Timer: return "Timer";
    case session::ReviewSessionEndedBy::Drained: return "Drained";
    case session::ReviewSessionEndedBy::User: return "User";
    case session::ReviewSessionEndedBy::Expired: return "Expired";
    case session::ReviewSessionEndedBy::Superseded: return "Superseded";
  }
  return "User";
}

std::string debug_patch(const session::ReviewSessionPatch& patch) {
  const std::string ended_by =
      patch.ended_by ? fmt::format("Some({})", ended_by_name(*patch.ended_by)) : std::string("None");
  // The doubled braces are fmt's escape for a single one. A patch that only sets 5 extended
  // minutes shows extended_minutes: Some(5) and None for the other optional fields.
  return fmt::format(
      "ReviewSessionPatch {{ updated_at: {}, holder: {}, extended_minutes: {}, active_ms: {}, ended_by: {} }}",
      support::to_rfc3339_z(patch.updated_at), debug_optional(patch.holder), debug_optional(patch.extended_minutes),
      debug_optional(patch.active_ms), ended_by);
}

std::string summary(const std::optional<KavrenReviewSession>& s) {
  return s ? fmt::format("{} ({} answered)", s->id, s->answered) : "none";
}

// Whatever is not one of the three tested outcomes is logged as "offline", so a new alternative
// needs its own test here. The page gets the whole outcome, not this name.
std::string_view outcome_name(const session::HeartbeatOutcome& outcome) {
  if (std::holds_alternative<session::Held>(outcome)) return "held";
  if (std::holds_alternative<session::TakenOver>(outcome)) return "taken over";
  if (std::holds_alternative<session::Ended>(outcome)) return "ended";
  return "offline";
}

}  // namespace

Answer start_review_session(const Call& call) {
  auto pool = ARG(store(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  auto input = ARG(args.required<session::ReviewSessionStart>("input"));
  // Replaces the id with the checked one before the body runs, so a bad id is refused as an
  // argument, and the log and the new session both use the result.
  input.id = ARG(args.uuid("input", input.id));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:start_review_session {} {} min, {} cards", input.id,
              debug_optional(input.budget_minutes), input.planned_cards);
    // Moves the input away, so the request line that reads it has to come first.
    auto started = TRY(session::start(pool, session_pushes(call), std::move(input), *call.services.clock));
    LOG_DEBUG(TARGET, "response:start_review_session {}", started.id);
    return support::json::write(started);
  }());
}

Answer update_review_session(const Call& call) {
  auto pool = ARG(store(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  const auto id = ARG(args.required<UuidText>("id"));
  auto patch = ARG(args.required<session::ReviewSessionPatch>("patch"));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:update_review_session {} {}", id.text, debug_patch(patch));
    // The id is converted only here, after the request line has logged its text, and a failed
    // conversion returns before any update is made.
    auto updated = TRY(session::update(pool, session_pushes(call), TRY(id.id()), std::move(patch), *call.services.clock));
    LOG_DEBUG(TARGET, "response:update_review_session {}", updated.id);
    return support::json::write(updated);
  }());
}

Answer get_local_review_session(const Call& call) {
  auto pool = ARG(store(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  const auto date_text = ARG(args.required<std::string>("readerLocalDate"));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:get_local_review_session {}", date_text);
    // Parsed inside the body, so a date that cannot be read is still logged and fails through
    // answer() like any other error.
    const auto reader_date = TRY(modes::gui::parse_reader_date(date_text));
    auto open = TRY(session::local_open_session(pool, reader_date, *call.services.clock));
    LOG_DEBUG(TARGET, "response:get_local_review_session {}", summary(open));
    return support::json::write(open);
  }());
}

Answer heartbeat_review_session(const Call& call) {
  auto pool = ARG(store(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  const auto id = ARG(args.required<UuidText>("id"));
  auto holder = ARG(args.required<std::string>("holder"));
  const auto active_ms = ARG(args.required<int64_t>("activeMs"));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:heartbeat_review_session {} {}", id.text, holder);
    // Gets the push function alone, without the runtime that start and update pass along. Being
    // taken over, ended or offline is an outcome and not an error, so the page receives it in a
    // success answer.
    auto outcome = TRY(session::heartbeat(pool, call.services.push_dirty_sessions, TRY(id.id()), std::move(holder), active_ms));
    LOG_DEBUG(TARGET, "response:heartbeat_review_session {}", outcome_name(outcome));
    return support::json::write(outcome);
  }());
}

Answer get_review_session(const Call& call) {
  auto pool = ARG(store(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  const auto date_text = ARG(args.required<std::string>("readerLocalDate"));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:get_review_session {}", date_text);
    const auto reader_date = TRY(modes::gui::parse_reader_date(date_text));
    auto door = TRY(modes::gui::read_review_door(call.services, pool, reader_date));
    // The sync is only started here. The session answered below was read before it, so what the
    // sync brings in shows at a later request.
    if (door.sync_due) modes::gui::spawn_cards_sync(call.services, pool);
    LOG_DEBUG(TARGET, "response:get_review_session {} (sync due: {})", summary(door.session), door.sync_due);
    return support::json::write(door.session);
  }());
}

}  // namespace meklo_lib::commands
