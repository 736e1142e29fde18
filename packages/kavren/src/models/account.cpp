/*
 * Reads an account row by position, so a query must select its columns in the order of
 * ACCOUNT_COLUMNS; the first column that fails ends the read with its error.
 */
#include "kavren/models/account.hpp"

#include "kavren/models/columns.hpp"

namespace kavren::models::account {

support::Result<Account> read_account(const sqlite::native::Statement& st) {
  Account a;
  a.user_id = TRY(st.column<std::string>(0));
  a.email = TRY(st.column<std::string>(1));
  a.token = TRY(st.column<std::string>(2));
  a.synced_at = TRY(read_optional_instant(st, 3));
  a.reviews_synced_at = TRY(read_optional_instant(st, 4));
  a.username = TRY(st.column<std::string>(5));
  a.review_sessions_synced_at = TRY(read_optional_instant(st, 6));
  return a;
}

}  // namespace kavren::models::account
