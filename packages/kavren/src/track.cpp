#include "kavren/track.hpp"

#include <fmt/format.h>

#include "support/log.hpp"
#include "support/time.hpp"

namespace kavren::track {
namespace {

constexpr const char* TARGET = "kavren::track";
constexpr const char* INSERT_EVENT = "INSERT INTO event_spool (name, occurred_at, props) VALUES (?, ?, ?)";

constexpr const char* READ_SYNCHRONOUS = "PRAGMA main.synchronous";
constexpr const char* READ_JOURNAL_MODE = "PRAGMA main.journal_mode";
constexpr int64_t SYNCHRONOUS_NORMAL = 1;

// Runs `write` with the user database's commits not waiting for the disk.
// An event is best effort, and a search should not wait for a disk flush
// for the sake of its event: with the write-ahead log such a commit can be lost
// only with the machine's power, never damages the file, and the next
// flushed commit takes it along. Other journal modes keep their syncs.
template <class F>
void without_disk_sync(sqlite::native::Connection& conn, F&& write) {
  auto synchronous = conn.query_one<int64_t>(READ_SYNCHRONOUS);
  auto mode = conn.query_one<std::string>(READ_JOURNAL_MODE);
  const bool lower = synchronous.has_value() && *synchronous > SYNCHRONOUS_NORMAL && mode.has_value() &&
                     *mode == "wal" && !conn.in_transaction();
  if (lower) (void)conn.execute(fmt::format("PRAGMA main.synchronous = {}", SYNCHRONOUS_NORMAL));
  write();
  if (!lower) return;
  auto restored = conn.execute(fmt::format("PRAGMA main.synchronous = {}", *synchronous));
  if (!restored.has_value()) LOG_WARN(TARGET, "restoring the synchronous mode: {}", restored.error());
}

}  // namespace

void track(const KavrenPool& pool, events::Event event, const support::Clock& clock) {
  // Events are best effort; a damaged user database (read-only from its
  // mark on) takes no more writes.
  if (pool.read_only()) return;
  auto conn = pool.get();
  if (!conn.has_value()) {
    LOG_WARN(TARGET, "track {}: {}", events::name(event), conn.error());
    return;
  }
  // The connection is the event's alone and outside any transaction, so its
  // insert can leave out the wait for the disk (see without_disk_sync).
  without_disk_sync(**conn, [&] { track_on(**conn, event, clock); });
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
