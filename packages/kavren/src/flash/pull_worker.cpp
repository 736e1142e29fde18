/*
 * Brings the local cards in line with the server's feed and works out how far the cursor may move.
 * For each page, run() checks the account, loads the local rows of all its ids in one query and
 * hands each entry to apply(), which deletes, creates, updates or leaves the row. An error
 * returned by apply() itself ends the walk, while an error inside its optional is one card's
 * failed write. Those failures go to EntryFailures, whose finish() settles the resulting cursor.
 */
#include "kavren/flash/pull_worker.hpp"

#include <fmt/format.h>

#include "kavren/account.hpp"
#include "kavren/flash/cards.hpp"
#include "kavren/flash/feed.hpp"
#include "support/log.hpp"
#include "zintral/api/types/cards.hpp"

namespace kavren::flash::pull_worker {
namespace {

namespace wire = zintral::api::types;

constexpr const char* TARGET = "kavren::flash::pull_worker";
// Removes the row outright instead of setting `deleted_at`, so no dirty deletion is left behind to
// push.
constexpr std::string_view DELETE_CARD = "DELETE FROM cards WHERE id = ?";

// Ids without a row are simply absent from the map. Each id takes one placeholder (three give "?,
// ?, ?"), so the list must stay within SQLite's limit on bound parameters.
support::Result<std::map<std::string, Card>> stored_rows(sqlite::native::Connection& conn,
                                                         const std::vector<std::string>& ids) {
  std::map<std::string, Card> found;
  if (ids.empty()) return found;
  std::string marks;
  for (size_t i = 0; i < ids.size(); ++i) marks += i == 0 ? "?" : ", ?";
  auto st = TRY(conn.prepare(fmt::format("SELECT {} FROM cards WHERE id IN ({})", models::card::CARD_COLUMNS, marks)));
  for (size_t i = 0; i < ids.size(); ++i) TRY(st.bind(static_cast<int>(i + 1), ids[i]));
  while (TRY(st.step())) {
    Card row = TRY(st.row<Card>());
    // The key is copied out first because `row` is moved from in the next statement.
    std::string id = row.id;
    found.emplace(std::move(id), std::move(row));
  }
  return found;
}

// Applies one server card; the failure when its local write failed.
// AccountGone (the pass's account signed out) ends the walk.
support::Result<std::optional<support::Error>> apply(sqlite::native::Connection& conn, const Account& account,
                                                     const std::map<std::string, Card>& stored,
                                                     const wire::Card& entry) {
  const std::string id = entry.id.to_string();
  const auto local = stored.find(id);
  // The outcome of one write: logged, unless the account is gone.
  auto written = [&](auto result, std::string_view what) -> support::Result<std::optional<support::Error>> {
    if (result.has_value()) return std::optional<support::Error>();
    if (result.error().template find<account::AccountGone>()) return std::move(result).error();
    LOG_ERROR(TARGET, "{} failed: {}", what, result.error().display());
    return std::optional<support::Error>(std::move(result).error().context(fmt::format("{} failed", what)));
  };
  // Tested before any times are compared, so a server deletion wins even over a local change not
  // yet pushed.
  if (entry.deleted_at) {
    if (local == stored.end()) {
      LOG_DEBUG(TARGET, "{} deleted on server, nothing to do locally", id);
      return std::optional<support::Error>();
    }
    LOG_DEBUG(TARGET, "deleting {}", id);
    return written(conn.execute(DELETE_CARD, id), "hard delete");
  }
  if (local != stored.end()) {
    const Card& row = local->second;
    // With the server's copy at 10:00, a local row at 10:05 is kept if unpushed and overwritten if
    // already synced. A local row at 09:50 is overwritten either way, as the later change wins.
    if (entry.updated_at == row.updated_at) {
      LOG_DEBUG(TARGET, "{} already in sync", id);
      return std::optional<support::Error>();
    }
    // Only a change not yet pushed is kept: a clean row that looks newer
    // comes from a device whose clock runs ahead, and takes the server's copy.
    if (row.updated_at > entry.updated_at && !row.synced_at) {
      LOG_DEBUG(TARGET, "{} has newer local changes, keeping local copy to push", id);
      return std::optional<support::Error>();
    }
    LOG_DEBUG(TARGET, "updating {}", id);
    return written(update_card_from_cendra_card(conn, account, entry, row), "update");
  }
  LOG_DEBUG(TARGET, "creating {}", id);
  return written(create_card_from_cendra_card(conn, account, entry), "create");
}

}  // namespace

support::Result<std::map<std::string, Card>> list_cards_with_updates(const KavrenPool& pool,
                                                                     const std::vector<std::string>& ids) {
  // Returns before a connection is taken from the pool.
  if (ids.empty()) return std::map<std::string, Card>{};
  auto conn = TRY(pool.get());
  return stored_rows(*conn, ids);
}

support::Result<std::optional<support::Instant>> run(const sync::PassContext& pass,
                                                     std::optional<support::Instant> since) {
  const KavrenPool& pool = pass.pool;
  const Account& account = pass.account;
  std::optional<support::Instant> cursor;
  bool all_written = true;
  feed::EntryFailures failures(sync::holds::CARD_FEED, pass.clock.now());
  // May lie before `since` when a skipped entry is due again, so `since` itself is kept for
  // finish() to compare with.
  const auto from = TRY(failures.start(pool, since));
  auto walked = feed::walk<wire::CardsPage>(
      "cards/modifications", pass.caller(), from, [&](const wire::CardsPage& page) -> support::Result<void> {
        LOG_DEBUG(TARGET, "{} cards pulled", page.entries.size());
        if (page.entries.empty()) return support::ok();
        // One connection for the page, each write its own commit.
        auto conn = TRY(pool.get());
        // Checked anew for each page, as the account can sign out while a request is under way.
        TRY(account::require_stored(*conn, account));
        std::vector<std::string> ids;
        ids.reserve(page.entries.size());
        for (const auto& entry : page.entries) ids.push_back(entry.id.to_string());
        const auto stored = TRY(stored_rows(*conn, ids));
        for (const auto& entry : page.entries) {
          const std::string id = entry.id.to_string();
          auto failure = TRY(apply(*conn, account, stored, entry));
          // Returns before the cursor is raised or the failure counted. Cards written earlier in
          // the page stay written, and the StoppedAt cause lets finish() end the pass without a
          // cursor instead of with an error.
          if (failure && sync::holds::passing_failure(*failure)) {
            return std::move(*failure).context_cause(feed::StoppedAt("cards/modifications", id));
          }
          // Raised for failed cards too; `all_written` is what holds the cursor back. If cards at
          // 10:01 and 10:03 succeed and one at 10:02 fails, the cursor reaches 10:03 but finish()
          // returns none. Once the failing card is skipped, `all_written` stays true and 10:03 can
          // be returned.
          feed::raise(cursor, entry.server_updated_at);
          if (!failure) {
            // Also reached when apply() had nothing to write, so a card now in sync loses its old
            // failure record.
            TRY(failures.written(*conn, id));
          } else if (TRY(failures.failed(*conn, id, entry.server_updated_at, failure->full()))) {
            // A change that could not be written here must be read again
            // (until it is skipped).
            all_written = false;
          }
        }
        return support::ok();
      });
  return failures.finish(pool, std::move(walked), since, cursor, all_written, TARGET);
}

}  // namespace kavren::flash::pull_worker
