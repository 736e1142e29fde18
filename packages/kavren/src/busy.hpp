// A write the user waits for (a grade, a card edit, a session change) that
// met the store busy past the connection's busy time-out: another process
// was writing all that time (the window and the agent share the files). It
// is tried again a few times, after a short random pause so that two
// waiting writers do not meet again, rather than refuse the user's answer.
#pragma once

#include <chrono>

#include "support/backoff.hpp"
#include "support/error.hpp"

namespace kavren {

inline constexpr int BUSY_TRIES = 3;
inline constexpr std::chrono::milliseconds BUSY_PAUSE_MAX{200};

// Another connection held a lock the statement needed.
bool is_busy(const support::Error& error);

// The pauses between the tries: each drawn at random up to BUSY_PAUSE_MAX.
support::Backoff busy_backoff();

// The backoff's next pause, logged with what waits; false once spent.
bool pause_after_busy(std::string_view what, support::Backoff& backoff);

// Runs `write` (a Result-returning call whose failure changed nothing, such
// as one transaction) until it succeeds, fails otherwise than busy, or was
// tried BUSY_TRIES times.
template <class F>
auto retry_busy(std::string_view what, F&& write) -> decltype(write()) {
  auto backoff = busy_backoff();
  auto result = write();
  while (!result.has_value() && is_busy(result.error()) && pause_after_busy(what, backoff)) result = write();
  return result;
}

}  // namespace kavren
