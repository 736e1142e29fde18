/*
 * Sorts a failed part of sync by tests whose order matters: first a refused token, then a damaged
 * database, then transient or not. The first two return early, so neither is tracked as a sync
 * failure nor sent as a crash report. The sign-out helpers record their event only after the
 * logout call succeeded. report_failure returns nothing, so a sign-out that fails ends as a log
 * line.
 */
#include "kavren/sync/failure.hpp"

#include "kavren/account.hpp"
#include "kavren/auth.hpp"
#include "sqlite/failure.hpp"
#include "kavren/track.hpp"
#include "support/log.hpp"
#include "zintral/error.hpp"

namespace kavren::sync {
namespace {

constexpr const char* TARGET = "kavren::sync";

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// kind added later. A value outside the four falls through to Apply.
events::FailureKind event_kind(zintral::error::FailureKind kind) {
  switch (kind) {
    case zintral::error::FailureKind::Transport: return events::FailureKind::Transport;
    case zintral::error::FailureKind::Http: return events::FailureKind::Http;
    case zintral::error::FailureKind::Decode: return events::FailureKind::Decode;
    case zintral::error::FailureKind::Apply: return events::FailureKind::Apply;
  }
  return events::FailureKind::Apply;
}

}  // namespace

std::string_view subsystem_text(Subsystem subsystem) {
  switch (subsystem) {
    case Subsystem::Cards: return "cards";
    case Subsystem::Dictionaries: return "dictionaries";
    case Subsystem::Settings: return "settings";
  }
  return "cards";
}

support::Result<void> sign_out(const KavrenPool& pool, Subsystem subsystem, const Reporter& reporter) {
  TRY(auth::logout(pool, reporter.runtime));
  track::track(pool, events::SyncSignedOut{subsystem});
  return support::ok();
}

namespace {

// sign_out of the session holding `token` only: a session signed in since
// the check above stays.
support::Result<void> sign_out_session(const KavrenPool& pool, Subsystem subsystem, const Reporter& reporter,
                                       const std::string& token) {
  // logout_session answers whether it ended a session. False is still success, but no event is
  // recorded for it.
  if (TRY(auth::logout_session(pool, reporter.runtime, token))) track::track(pool, events::SyncSignedOut{subsystem});
  return support::ok();
}

}  // namespace

void report_failure(const KavrenPool& pool, Subsystem subsystem, const support::Error& error,
                    const Reporter& reporter, const std::optional<std::string>& refused_token) {
  const auto name = subsystem_text(subsystem);
  if (zintral::error::is_unauthorized(error)) {
    if (refused_token) {
      // If the account cannot be read, control goes on to sign_out_session, which is given the
      // token and so still spares another session. Example: requests carried token A and the store
      // now holds B, so this only logs and returns.
      auto stored = account::get_account(pool);
      if (stored.has_value() && (!*stored || (*stored)->token != *refused_token)) {
        LOG_INFO(TARGET, "sync {} refused a token that is no longer the stored one", name);
        return;
      }
    }
    LOG_WARN(TARGET, "sync {} refused the device token; signing out", name);
    auto out = refused_token ? sign_out_session(pool, subsystem, reporter, *refused_token)
                             : sign_out(pool, subsystem, reporter);
    if (!out.has_value()) LOG_ERROR(TARGET, "sign out after refused token: {:#}", out.error());
    return;
  }
  // A malformed database is said once, by the checks that find which file
  // it is (see damage.hpp); reporting it here would write into it.
  if (sqlite::failure::is_damage(error)) {
    LOG_WARN(TARGET, "sync {} met a damaged database: {:#}", name, error);
    return;
  }
  const bool transient = zintral::error::is_transient(error);
  if (transient) {
    LOG_WARN(TARGET, "sync {} unreachable: {:#}", name, error);
  } else {
    LOG_ERROR(TARGET, "sync {} error: {:#}", name, error);
  }
  const auto cls = zintral::error::classify(error);
  track::track(pool, events::SyncFail{subsystem, error.full(), transient, event_kind(cls.kind), cls.status, cls.code});
  // Calling an empty std::function throws, hence the test. sync_dictionaries passes an empty one
  // to silence a repeated report; the failure is still logged and tracked.
  if (!transient && reporter.crash_report) {
    reporter.crash_report(error, CrashTags{{"sync.subsystem", std::string(name)}});
  }
}

}  // namespace kavren::sync
