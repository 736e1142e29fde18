// The walk of one server change feed shared by the three pulls: pages from
// `since`, each continued by its `after`, until a page carries none.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kavren/sync/holds.hpp"
#include "kavren/sync/walk_guard.hpp"
#include "support/error.hpp"
#include "support/time.hpp"
#include "zintral/endpoints.hpp"
#include "zintral/send.hpp"

namespace kavren::flash::feed {

// Calls `apply(page)` for each page in order. A marker the walk has already
// followed, or more pages than any feed holds, ends it with an error
// (WalkGuard): a server answering in a cycle must not hold the pass for ever.
template <class Page, class Apply>
support::Result<void> walk(std::string_view path, std::string_view token, std::optional<support::Instant> since,
                           Apply&& apply) {
  sync::WalkGuard guard{std::string(path)};
  std::optional<std::string> after;
  for (;;) {
    const std::string url = TRY(zintral::feed_url(path, since, after));
    auto response = TRY(zintral::get_card_modifications(url, token));
    Page page = TRY(zintral::handle_response<Page>(std::move(response)));
    TRY(apply(page));
    if (!page.metadata.after) return support::ok();
    TRY(guard.next(*page.metadata.after));
    after = std::move(page.metadata.after);
  }
}

// The local outcome of a walk's entries over passes. An entry that cannot be
// written here keeps the cursor back, so the next pass reads it again; after
// holds::FEED_FAILURES passes it is held (reported once) and skipped, and the
// cursor moves past it: the row is read again on its next change.
class EntryFailures {
 public:
  explicit EntryFailures(std::string_view kind) : kind_(kind) {}
  // Whether the failed entry keeps the cursor back (not yet skipped).
  support::Result<bool> failed(sqlite::native::Connection& conn, const std::string& id, support::Instant version,
                               const std::string& error) {
    TRY(load(conn));
    failing_.insert(id);
    return !TRY(sync::holds::fail_entry(conn, kind_, id, support::to_store_text(version), error));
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
  bool loaded_ = false;
  std::set<std::string> failing_;
};

// Raises `cursor` to `at` when absent or earlier.
inline void raise(std::optional<support::Instant>& cursor, support::Instant at) {
  if (!cursor || *cursor < at) cursor = at;
}

}  // namespace kavren::flash::feed
