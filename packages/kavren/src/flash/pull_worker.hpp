// Walks the server's card feed from the cursor and applies every card: a
// server deletion removes the row, a new card is created, a newer copy
// overwrites, an older one is kept.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavren/models/account.hpp"
#include "kavren/pool.hpp"
#include "kavren/sync/context.hpp"
#include "kavren/models/card.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace kavren::flash::pull_worker {

using models::account::Account;
using models::card::Card;

// The largest `server_updated_at` received; none when nothing came, or when
// a card could not be written here, so that the next pass reads it again.
// Every row is written for `account`, the one the pass started with; once it
// is no longer the stored one the walk ends with AccountGone.
support::Result<std::optional<support::Instant>> run(const sync::PassContext& pass,
                                                     std::optional<support::Instant> since);
// The stored rows among the ids, whoever owns them, keyed by id.
support::Result<std::map<std::string, Card>> list_cards_with_updates(const KavrenPool& pool,
                                                                     const std::vector<std::string>& ids);

}  // namespace kavren::flash::pull_worker
