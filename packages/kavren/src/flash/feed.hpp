// The walk of one server change feed shared by the three pulls: pages from
// `since`, each continued by its `after`, until a page carries none.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kavren/sync/holds.hpp"
#include "kavren/sync/walk_guard.hpp"
#include "meklo/build_settings.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/log.hpp"
#include "support/time.hpp"
#include "zintral/endpoints.hpp"
#include "zintral/send.hpp"

namespace kavren::flash::feed {

// Calls `apply(page)` for each page in order. A marker the walk has already
// followed, or more pages than any feed holds, ends it with an error
// (WalkGuard): a server answering in a cycle must not hold the pass for ever.
template <class Page, class Apply>
support::Result<void> walk(std::string_view path, const zintral::Caller& caller,
                           std::optional<support::Instant> since, Apply&& apply) {
  sync::WalkGuard guard{std::string(path)};
  std::optional<std::string> after;
  for (;;) {
    const std::string url = TRY(zintral::feed_url(path, since, after));
    auto response = TRY(zintral::get_card_modifications(caller, url));
    Page page = TRY(zintral::handle_response<Page>(std::move(response)));
    TRY(apply(page));
    if (!page.metadata.after) return support::ok();
    TRY(guard.next(*page.metadata.after));
    after = std::move(page.metadata.after);
  }
}

// A walk stopped at an entry whose write failed for a passing reason of
// this device (holds::passing_failure): nothing after it is applied, and
// the cursor stays, so the next pass reads it again.
class StoppedAt final : public support::Cause {
 public:
  StoppedAt(std::string_view path, std::string_view id)
      : message_(fmt::format("{} stopped at {}; the next pass reads it again", path, id)) {}
  [[nodiscard]] std::string message() const override { return message_; }

 private:
  std::string message_;
};

// The local outcome of a walk's entries over passes. An entry that cannot be
// applied here keeps the cursor back, so the next pass reads it again; after
// holds::FEED_FAILURES passes it is held (reported once) and skipped, and the
// cursor moves past it: the row is read again on its next change, a day
// later, or after a program update (the walk then starts back at it). A
// passing failure is not counted: it stops the walk (StoppedAt).
class EntryFailures {
 public:
  // `now`: the pass's time, which decides the entries due to be read again.
  EntryFailures(std::string_view kind, support::Instant now) : kind_(kind), now_(now) {}
  // Where the walk starts: `since`, or back at the earliest skipped entry
  // due to be read again.
  support::Result<std::optional<support::Instant>> start(const KavrenPool& pool,
                                                         std::optional<support::Instant> since) {
    auto conn = TRY(pool.get());
    auto due = TRY(sync::holds::due_entries(*conn, kind_, now_, meklo::build_settings::VERSION));
    if (!due) return since;
    // The feed answers changes after `since`: one tick earlier takes the entry.
    const auto before = *due - std::chrono::microseconds(1);
    started_back_ = !since || before < *since;
    return started_back_ ? std::optional<support::Instant>(before) : since;
  }
  // The run's cursor once the walk ended. A walk stopped at an entry keeps
  // the cursor where it was; one that started back never moves it back.
  support::Result<std::optional<support::Instant>> finish(const KavrenPool& pool, support::Result<void> walked,
                                                          std::optional<support::Instant> since,
                                                          std::optional<support::Instant> cursor, bool all_written,
                                                          std::string_view target) {
    if (!walked) {
      if (!walked.error().find<StoppedAt>()) return std::move(walked).error();
      LOG_WARN(target, "{}", walked.error().full());
      return std::optional<support::Instant>();
    }
    auto conn = TRY(pool.get());
    TRY(sync::holds::renew_due_entries(*conn, kind_, now_, meklo::build_settings::VERSION));
    if (!all_written) return std::optional<support::Instant>();
    if (started_back_ && since && cursor && *cursor < *since) return std::optional<support::Instant>();
    return cursor;
  }
  // Whether the failed entry keeps the cursor back (not yet skipped).
  support::Result<bool> failed(sqlite::native::Connection& conn, const std::string& id, support::Instant version,
                               const std::string& error) {
    TRY(load(conn));
    failing_.insert(id);
    return !TRY(sync::holds::fail_entry(conn, kind_, id, support::to_store_text(version), error, now_));
  }
  // Clears the record of an entry that failed on an earlier pass.
  support::Result<void> written(sqlite::native::Connection& conn, const std::string& id) {
    TRY(load(conn));
    if (failing_.erase(id) == 0) return support::ok();
    return sync::holds::clear(conn, kind_, id);
  }

 private:
  support::Result<void> load(sqlite::native::Connection& conn) {
    if (!loaded_) failing_ = TRY(sync::holds::failing(conn, kind_));
    loaded_ = true;
    return support::ok();
  }
  std::string_view kind_;
  support::Instant now_;
  bool started_back_ = false;
  bool loaded_ = false;
  std::set<std::string> failing_;
};

// Raises `cursor` to `at` when absent or earlier.
inline void raise(std::optional<support::Instant>& cursor, support::Instant at) {
  if (!cursor || *cursor < at) cursor = at;
}

}  // namespace kavren::flash::feed
