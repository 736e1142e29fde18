/*
 * Stores `Review` values in the `reviews` table and rebuilds them from query results. Both inserts
 * go through one binding routine and differ just in the SQL text they hand it. Values are matched
 * to columns by position on the way in and on the way out, so the column lists, the bind order and
 * the read indexes have to change together.
 */
#include "kavren/models/review.hpp"

#include "kavren/models/columns.hpp"
#include "support/uuid.hpp"

namespace kavren::models::review {
namespace {

constexpr std::string_view INSERT_REVIEW =
    "INSERT INTO reviews (id, card_id, rating, reviewed_at, synced_at, duration_ms, mode, user_id, session_id) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The conflict clause covers a repeated `id` alone; a row that breaks another constraint still
// fails the statement.
constexpr std::string_view INSERT_REVIEW_OR_IGNORE =
    "INSERT INTO reviews (id, card_id, rating, reviewed_at, synced_at, duration_ms, mode, user_id, session_id) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO NOTHING";

support::Result<void> run_insert(sqlite::native::Connection& conn, std::string_view sql, const Review& r) {
  TRY(conn.execute(sql, r.id, r.card_id, r.rating, store_text(r.reviewed_at), store_text(r.synced_at),
                   r.duration_ms, r.mode, r.user_id, r.session_id));
  return support::ok();
}

}  // namespace

// The optional fields stay absent, so the result counts as an unsent guest review until the caller
// fills them in. The card id is random and matches no real card, so it must be replaced before the
// row means anything.
Review new_review(const support::Clock& clock, support::Random& random) {
  Review r;
  r.id = support::Uuid::v4(random).to_string();
  r.card_id = support::Uuid::v4(random).to_string();
  r.reviewed_at = clock.now();
  return r;
}

support::Result<void> insert_review(sqlite::native::Connection& conn, const Review& review) {
  return run_insert(conn, INSERT_REVIEW, review);
}

support::Result<void> insert_review_or_ignore(sqlite::native::Connection& conn, const Review& review) {
  return run_insert(conn, INSERT_REVIEW_OR_IGNORE, review);
}

support::Result<Review> read_review(const sqlite::native::Statement& st) {
  Review r;
  r.id = TRY(st.column<std::string>(0));
  r.card_id = TRY(st.column<std::string>(1));
  r.rating = TRY(st.column<int32_t>(2));
  r.reviewed_at = TRY(read_instant(st, 3));
  r.synced_at = TRY(read_optional_instant(st, 4));
  r.duration_ms = TRY(st.column<std::optional<int32_t>>(5));
  r.mode = TRY(st.column<std::optional<std::string>>(6));
  r.user_id = TRY(st.column<std::optional<std::string>>(7));
  r.session_id = TRY(st.column<std::optional<std::string>>(8));
  return r;
}

}  // namespace kavren::models::review
