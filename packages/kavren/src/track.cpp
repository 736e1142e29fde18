#include "kavren/track.hpp"

#include "support/log.hpp"
#include "support/time.hpp"

namespace kavren::track {
namespace {

constexpr const char* TARGET = "kavren::track";
constexpr const char* INSERT_EVENT = "INSERT INTO event_spool (name, occurred_at, props) VALUES (?, ?, ?)";

}  // namespace

void track(const KavrenPool& pool, events::Event event, const support::Clock& clock) {
  auto conn = pool.get();
  if (!conn.has_value()) {
    LOG_WARN(TARGET, "track {}: {}", events::name(event), conn.error());
    return;
  }
  track_on(**conn, event, clock);
}

void track_on(sqlite::native::Connection& conn, const events::Event& event, const support::Clock& clock) {
  auto props = events::props(event);
  if (!props.has_value()) {
    LOG_WARN(TARGET, "track {}: {}", events::name(event), props.error());
    return;
  }
  spool(conn, events::name(event), *props, clock);
}

void spool(sqlite::native::Connection& conn, std::string_view name, const nlohmann::json& props,
           const support::Clock& clock) {
  std::string occurred_at = support::to_store_text(clock.now());
  // Compact, keys in byte order (the object's map); text that is not UTF-8
  // is written with replacement characters rather than losing the event.
  std::string text = props.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto inserted = conn.execute(INSERT_EVENT, name, occurred_at, text);
  if (!inserted.has_value()) LOG_WARN(TARGET, "track {}: {}", name, inserted.error());
}

}  // namespace kavren::track
