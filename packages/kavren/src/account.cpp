/*
 * Keeps the signed-in account as the one row of the accounts table and refreshes it from the
 * zintral service. Creation refuses a second row, which lets the other functions read the account
 * without naming a user. Sync cursors move only while the row still has the user and token that
 * the pass started with, so a pass that outlives a sign-out cannot mark a later sign-in as synced.
 * Profile changes go to the service first, and its answer is what gets stored.
 */
#include "kavren/account.hpp"

#include "kavren/models/columns.hpp"
#include "kavren/user_settings.hpp"
#include "support/log.hpp"
#include "zintral/endpoints.hpp"

namespace kavren::account {
namespace {

using namespace models::account;

constexpr const char* TARGET = "kavren::account";

// There is no ORDER BY, so LIMIT 1 is definite only because create_account() allows a single row.
// The column list is the same in all three statements that return an Account.
constexpr std::string_view SELECT_ACCOUNT =
    "SELECT user_id, email, token, synced_at, reviews_synced_at, username, review_sessions_synced_at "
    "FROM accounts LIMIT 1";
constexpr std::string_view SELECT_ACCOUNT_BY_USER =
    "SELECT user_id, email, token, synced_at, reviews_synced_at, username, review_sessions_synced_at "
    "FROM accounts WHERE user_id = ? LIMIT 1";
constexpr std::string_view SELECT_ANY_ACCOUNT = "SELECT EXISTS (SELECT 1 FROM accounts)";
// RETURNING hands back the stored row, including the cursors, which the insert leaves at the
// defaults of the table.
constexpr std::string_view INSERT_ACCOUNT =
    "INSERT INTO accounts (user_id, email, username, token) VALUES (?, ?, ?, ?) "
    "RETURNING user_id, email, token, synced_at, reviews_synced_at, username, review_sessions_synced_at";
constexpr std::string_view UPDATE_PROFILE = "UPDATE accounts SET email = ?, username = ? WHERE user_id = ?";
// The token is part of the condition because the same user may sign in again: the id would match,
// but the old pass must not move the new cursor.
constexpr std::string_view UPDATE_SYNCED_AT = "UPDATE accounts SET synced_at = ? WHERE user_id = ? AND token = ?";
constexpr std::string_view UPDATE_REVIEWS_SYNCED_AT =
    "UPDATE accounts SET reviews_synced_at = ? WHERE user_id = ? AND token = ?";
constexpr std::string_view UPDATE_REVIEW_SESSIONS_SYNCED_AT =
    "UPDATE accounts SET review_sessions_synced_at = ? WHERE user_id = ? AND token = ?";

// One UPDATE of the user's row, then its read-back.
template <class... A>
support::Result<Account> update_then_read(const KavrenPool& pool, std::string_view sql, const std::string& user_id,
                                          const A&... values) {
  auto conn = TRY(pool.get());
  // user_id is bound last, so the statement must have its placeholder after those of the values.
  // The count of changed rows is not looked at here.
  TRY(conn->execute(sql, values..., user_id));
  return conn->query_one<Account>(SELECT_ACCOUNT_BY_USER, user_id);
}

// A cursor of the pass's account: no row changed means it signed out.
support::Result<Account> advance_cursor(const KavrenPool& pool, std::string_view sql, const Account& account,
                                        support::Instant at) {
  auto conn = TRY(pool.get());
  // SQLite counts a matched row as changed even when the value stays the same, so storing the same
  // instant twice is not taken for a sign-out.
  if (TRY(conn->execute(sql, models::store_text(at), account.user_id, account.token)) == 0) {
    return support::Error::from(AccountGone{});
  }
  return conn->query_one<Account>(SELECT_ACCOUNT_BY_USER, account.user_id);
}

}  // namespace

// Works on the caller's connection and not on the pool, so the check can be part of a transaction
// the caller has open there.
support::Result<void> require_stored(sqlite::native::Connection& conn, const Account& account) {
  constexpr std::string_view sql = "SELECT EXISTS (SELECT 1 FROM accounts WHERE user_id = ? AND token = ?)";
  if (!TRY(conn.query_one<bool>(sql, account.user_id, account.token))) return support::Error::from(AccountGone{});
  return support::ok();
}

support::Result<std::optional<Account>> get_account(const KavrenPool& pool) {
  auto conn = TRY(pool.get());
  return conn->query_optional<Account>(SELECT_ACCOUNT);
}

support::Result<std::optional<std::string>> current_user_id(const KavrenPool& pool) {
  auto account = TRY(get_account(pool));
  if (!account) return std::optional<std::string>();
  return std::optional<std::string>(std::move(account->user_id));
}

std::string_view owner_condition(const std::optional<std::string>& user_id) {
  // In SQL "user_id = NULL" is true for no row, so rows without an owner need IS NULL. That form
  // has no placeholder, which prepare_owned() must allow for.
  return user_id ? "user_id = ?" : "user_id IS NULL";
}

// The "{}" in the template must come before any other placeholder, as the user id is bound at
// index 1. The caller binds its own values from next on: 2 with a user, 1 without. Only the fixed
// condition text is formatted in; the id itself is bound.
support::Result<sqlite::native::Statement> prepare_owned(sqlite::native::Connection& conn,
                                                         std::string_view sql_template,
                                                         const std::optional<std::string>& user_id, int& next) {
  auto st = TRY(conn.prepare(fmt::format(fmt::runtime(sql_template), owner_condition(user_id))));
  next = 1;
  if (user_id) TRY(st.bind_text(next++, *user_id));
  return st;
}

support::Result<Account> create_account(const KavrenPool& pool, const CreateAccountChangeset& change) {
  auto conn = TRY(pool.get());
  // The check and the insert share one transaction, so two sign-ins at once cannot both find the
  // table empty and both add a row.
  return conn->transaction([&](sqlite::native::Connection& c) -> support::Result<Account> {
    if (TRY(c.query_one<bool>(SELECT_ANY_ACCOUNT))) return support::Error::from(AccountExists{});
    return c.query_one<Account>(INSERT_ACCOUNT, change.user_id, change.email, change.username, change.token);
  });
}

support::Result<Account> update_account(const KavrenPool& pool, const UpdateAccountChangeset& change) {
  // The id is passed first but bound last, after email and username, as UPDATE_PROFILE expects.
  return update_then_read(pool, UPDATE_PROFILE, change.user_id, change.email, change.username);
}

support::Result<Account> store_profile(const KavrenPool& pool, const zintral::api::types::UserProfile& profile) {
  // Writes only email and username, so the token and the sync cursors survive a profile refresh.
  return update_account(pool, UpdateAccountChangeset{profile.id.to_string(), profile.email, profile.username});
}

// The account passed in is the pass's own copy, and its token guards the update; the result is the
// row as now stored.
support::Result<Account> update_account_synced_at(const KavrenPool& pool, Account account, support::Instant at) {
  return advance_cursor(pool, UPDATE_SYNCED_AT, account, at);
}

support::Result<Account> update_account_reviews_synced_at(const KavrenPool& pool, Account account,
                                                          support::Instant at) {
  return advance_cursor(pool, UPDATE_REVIEWS_SYNCED_AT, account, at);
}

support::Result<Account> update_account_review_sessions_synced_at(const KavrenPool& pool, Account account,
                                                                  support::Instant at) {
  return advance_cursor(pool, UPDATE_REVIEW_SESSIONS_SYNCED_AT, account, at);
}

support::Result<std::optional<Account>> fetch_and_update_account(const KavrenPool& pool) {
  auto account = get_account(pool);
  // A refresh is a courtesy: an unreadable row answers as no account.
  if (!account.has_value() || !account->has_value()) return std::optional<Account>();
  // Unlike an unreadable row, a failed request is returned to the caller as an error.
  auto profile = TRY(zintral::get_account({(*account)->token}));
  auto stored = TRY(store_profile(pool, profile));
  // The profile is already stored at this point, so a failed settings sync is logged and does not
  // turn the refresh into an error.
  if (auto synced = user_settings::sync(pool); !synced.has_value()) {
    LOG_WARN(TARGET, "settings sync: {:#}", synced.error());
  }
  return std::optional<Account>(std::move(stored));
}

support::Result<std::optional<Account>> update_profile(const KavrenPool& pool,
                                                       const zintral::api::types::UpdateUserParams& params) {
  auto account = TRY(get_account(pool));
  if (!account) return std::optional<Account>();
  // A change that the service refuses returns here and leaves the local row as it was. On success
  // the returned profile is stored, not the requested params.
  auto profile = TRY(zintral::update_account({account->token}, params));
  return std::optional<Account>(TRY(store_profile(pool, profile)));
}

}  // namespace kavren::account
