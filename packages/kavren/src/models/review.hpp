// One row of `reviews`: the record of one grade of one card.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sqlite/native/connection.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/random.hpp"
#include "support/time.hpp"

namespace kavren::models::review {

// The field order is the column order of the full select and of the insert.
struct Review {
  std::string id;
  std::string card_id;
  int32_t rating = 3;
  support::Instant reviewed_at;
  std::optional<support::Instant> synced_at;  // absent: unsent
  std::optional<int32_t> duration_ms;
  std::optional<std::string> mode;  // "flip" or "type"
  std::optional<std::string> user_id;  // absent: a guest's review
  std::optional<std::string> session_id;
  bool operator==(const Review&) const = default;
};

// A fresh id and a placeholder card id, rating 3, reviewed now.
Review new_review(const support::Clock& clock = support::system_clock(),
                  support::Random& random = support::system_random());

inline constexpr std::string_view REVIEW_COLUMNS =
    "id, card_id, rating, reviewed_at, synced_at, duration_ms, mode, user_id, session_id";

// A duplicate id fails the statement.
support::Result<void> insert_review(sqlite::native::Connection& conn, const Review& review);
// A review whose id is already stored is left as it is, without an error.
support::Result<void> insert_review_or_ignore(sqlite::native::Connection& conn, const Review& review);
// The nine columns in field order.
support::Result<Review> read_review(const sqlite::native::Statement& st);

}  // namespace kavren::models::review

template <>
struct sqlite::native::FromRow<kavren::models::review::Review> {
  static support::Result<kavren::models::review::Review> read(const Statement& st) {
    return kavren::models::review::read_review(st);
  }
};
