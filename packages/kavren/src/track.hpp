// Recording usage events into the local spool. Best effort: no failure of
// recording ever reaches the caller; each one is a warning and the event is lost.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "kavren/pool.hpp"
#include "kavren/events.hpp"
#include "sqlite/native/connection.hpp"
#include "support/clock.hpp"

namespace kavren::track {

// Borrows a connection for one insert.
void track(const KavrenPool& pool, events::Event event, const support::Clock& clock = support::system_clock());
// For callers that already hold a connection (a pool of one would wait on itself).
void track_on(sqlite::native::Connection& conn, const events::Event& event,
              const support::Clock& clock = support::system_clock());
// Inserts one row: the name, the current time and the properties as compact JSON.
void spool(sqlite::native::Connection& conn, std::string_view name, const nlohmann::json& props,
           const support::Clock& clock = support::system_clock());

}  // namespace kavren::track
