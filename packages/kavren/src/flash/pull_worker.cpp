#include "kavren/flash/pull_worker.hpp"

#include <fmt/format.h>

#include "kavren/flash/cards.hpp"
#include "kavren/flash/feed.hpp"
#include "support/log.hpp"
#include "zintral/api/types/cards.hpp"

namespace kavren::flash::pull_worker {
namespace {

namespace wire = zintral::api::types;

constexpr const char* TARGET = "kavren::flash::pull_worker";

// Applies one server card; false when its local write failed.
bool apply(const KavrenPool& pool, const std::map<std::string, Card>& stored, const wire::Card& entry) {
  const std::string id = entry.id.to_string();
  const auto local = stored.find(id);
  if (entry.deleted_at) {
    if (local == stored.end()) {
      LOG_DEBUG(TARGET, "{} deleted on server, nothing to do locally", id);
      return true;
    }
    LOG_DEBUG(TARGET, "deleting {}", id);
    if (auto removed = hard_delete_card(pool, id); !removed) {
      LOG_ERROR(TARGET, "hard delete failed: {}", removed.error().display());
      return false;
    }
    return true;
  }
  if (local != stored.end()) {
    if (entry.updated_at == local->second.updated_at) {
      LOG_DEBUG(TARGET, "{} already in sync", id);
      return true;
    }
    if (local->second.updated_at > entry.updated_at) {
      LOG_DEBUG(TARGET, "{} has newer local changes, keeping local copy to push", id);
      return true;
    }
    LOG_DEBUG(TARGET, "updating {}", id);
    if (auto updated = update_card_from_cendra_card(pool, entry); !updated) {
      LOG_ERROR(TARGET, "update failed: {}", updated.error().display());
      return false;
    }
    return true;
  }
  LOG_DEBUG(TARGET, "creating {}", id);
  if (auto created = create_card_from_cendra_card(pool, entry); !created) {
    LOG_ERROR(TARGET, "create failed: {}", created.error().display());
    return false;
  }
  return true;
}

}  // namespace

support::Result<std::map<std::string, Card>> list_cards_with_updates(const KavrenPool& pool,
                                                                     const std::vector<std::string>& ids) {
  std::map<std::string, Card> found;
  if (ids.empty()) return found;
  auto conn = TRY(pool.get());
  std::string marks;
  for (size_t i = 0; i < ids.size(); ++i) marks += i == 0 ? "?" : ", ?";
  auto st = TRY(conn->prepare(fmt::format("SELECT {} FROM cards WHERE id IN ({})", models::card::CARD_COLUMNS, marks)));
  for (size_t i = 0; i < ids.size(); ++i) TRY(st.bind(static_cast<int>(i + 1), ids[i]));
  while (TRY(st.step())) {
    Card row = TRY(st.row<Card>());
    std::string id = row.id;
    found.emplace(std::move(id), std::move(row));
  }
  return found;
}

support::Result<std::optional<support::Instant>> run(const KavrenPool& pool, std::string_view token,
                                                     std::optional<support::Instant> since) {
  std::optional<support::Instant> cursor;
  bool all_written = true;
  TRY(feed::walk<wire::CardsPage>("cards/modifications", token, since,
                                  [&](const wire::CardsPage& page) -> support::Result<void> {
                                    LOG_DEBUG(TARGET, "{} cards pulled", page.entries.size());
                                    if (page.entries.empty()) return support::ok();
                                    std::vector<std::string> ids;
                                    ids.reserve(page.entries.size());
                                    for (const auto& entry : page.entries) ids.push_back(entry.id.to_string());
                                    const auto stored = TRY(list_cards_with_updates(pool, ids));
                                    for (const auto& entry : page.entries) {
                                      feed::raise(cursor, entry.server_updated_at);
                                      if (!apply(pool, stored, entry)) all_written = false;
                                    }
                                    return support::ok();
                                  }));
  // A change that could not be written here must be read again.
  if (!all_written) return std::optional<support::Instant>();
  return cursor;
}

}  // namespace kavren::flash::pull_worker
