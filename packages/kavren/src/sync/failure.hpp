// Where a failed part of background sync is reported: a log line, the usage
// event "sync.fail" and, unless the failure is transient, the crash reporter.
// A refused device token signs the device out instead.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "kavren/events.hpp"
#include "kavren/pool.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"

namespace kavren::sync {

using events::Subsystem;

std::string_view subsystem_text(Subsystem subsystem);

using CrashTags = std::map<std::string, std::string, std::less<>>;
// Sends one error event carrying the tags on that event only.
using CrashReport = std::function<void(const support::Error&, const CrashTags&)>;

// What the reports need of the process: the runtime that runs a sign-out's
// server logout, and the crash-report client (none: nothing is sent).
struct Reporter {
  support::Runtime& runtime;
  CrashReport crash_report;
};

// Never fails its caller; the error is only read. `refused_token`, when the
// caller knows it, is the token its requests carried: a refusal then signs
// out only while that token is still the stored one, so a refusal of an old
// session never signs out a newer one.
void report_failure(const KavrenPool& pool, Subsystem subsystem, const support::Error& error,
                    const Reporter& reporter, const std::optional<std::string>& refused_token = std::nullopt);
// Signs out and, when that worked (also without an account), records
// "sync.signed_out".
support::Result<void> sign_out(const KavrenPool& pool, Subsystem subsystem, const Reporter& reporter);

}  // namespace kavren::sync
