/*
 * Tells a busy store from other failures and supplies the pauses that retry_busy takes between its
 * tries of a write.
 */
#include "kavren/busy.hpp"


#include "sqlite/native/connection.hpp"
#include "support/log.hpp"
#include "support/random.hpp"

namespace kavren {

bool is_busy(const support::Error& error) {
  return sqlite::native::has_db_error(error, [](const sqlite::native::DbError& e) { return e.is_busy(); });
}

support::Backoff busy_backoff() {
  // Three tries have two pauses between them, hence BUSY_TRIES - 1: the first write runs before a
  // pause is drawn.
  return support::Backoff::fixed(BUSY_PAUSE_MAX, BUSY_TRIES - 1).jittered(support::system_random());
}

bool pause_after_busy(std::string_view what, support::Backoff& backoff) {
  const auto pause = backoff.next();
  if (!pause) return false;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*pause);
  LOG_INFO("kavren::busy", "{}: the store stayed busy (try {} of {}); trying again in {} ms", what, backoff.taken(),
           BUSY_TRIES, ms.count());
  return support::real_sleeper().sleep_for(*pause, {});
}

}  // namespace kavren
