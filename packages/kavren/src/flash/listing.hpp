// Reading the user's cards for the card list: counts per status, pages in
// newest-first order with an optional status and search text, and one card.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavren/pool.hpp"
#include "kavren/models/card.hpp"
#include "kavren/models/card/record.hpp"
#include "sqlite/native/connection.hpp"
#include "support/error.hpp"

namespace kavren::flash {

inline constexpr int32_t DEFAULT_PAGE_SIZE = 20;

// The current user's live cards in each status.
support::Result<models::card::CardCounts> count_cards(const KavrenPool& pool);
// One page of the current user's live cards, newest first, strictly after
// `after`; a non-empty `query` keeps the cards whose entry's headword or a
// spelling starts with it. A negative page size is refused.
support::Result<models::card::CardPage> paginate_cards(const KavrenPool& pool, std::optional<std::string> query,
                                                       std::optional<models::card::CardStatus> status,
                                                       std::optional<models::card::CardCursor> after,
                                                       std::optional<int32_t> per_page);
// The page of the cards a page query returned (at most size + 1 of them):
// the extra card only tells that a next page exists.
support::Result<models::card::CardPage> card_page(sqlite::native::Connection& conn,
                                                  std::vector<models::card::Card> cards, int32_t size);
// Any stored card by id, deleted or another user's too.
support::Result<models::card::KavrenCard> get_card(const KavrenPool& pool, std::string_view id);

}  // namespace kavren::flash
