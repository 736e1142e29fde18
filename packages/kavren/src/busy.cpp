#include "kavren/busy.hpp"

#include <array>
#include <cstdint>
#include <thread>

#include "sqlite/connection.hpp"
#include "support/log.hpp"
#include "support/random.hpp"

namespace kavren {

bool is_busy(const support::Error& error) {
  return sqlite::native::has_db_error(error, [](const sqlite::native::DbError& e) { return e.is_busy(); });
}

void pause_after_busy(std::string_view what, int tried) {
  std::array<uint8_t, 2> bytes{};
  support::system_random().fill(bytes);
  const auto pause = std::chrono::milliseconds((bytes[0] << 8 | bytes[1]) % (BUSY_PAUSE_MAX.count() + 1));
  LOG_INFO("kavren::busy", "{}: the store stayed busy (try {} of {}); trying again in {} ms", what, tried, BUSY_TRIES,
           pause.count());
  std::this_thread::sleep_for(pause);
}

}  // namespace kavren
