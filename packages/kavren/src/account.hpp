// The operations on the signed-in account's row. Its presence decides whether
// the program works for an account or on the guest's rows.
#pragma once

#include <optional>
#include <string>

#include "kavren/pool.hpp"
#include "kavren/models/account.hpp"
#include "support/error.hpp"
#include "support/time.hpp"
#include "zintral/api/types/account.hpp"

namespace kavren::account {

using models::account::Account;

// create_account found a row already there: another account is signed in.
class AccountExists final : public support::Cause {
 public:
  [[nodiscard]] std::string message() const override { return "an account is already signed in"; }
};

// The account a sync pass started with is no longer the stored one: it
// signed out (or another session signed in) while the pass ran.
class AccountGone final : public support::Cause {
 public:
  [[nodiscard]] std::string message() const override { return "the account signed out during sync"; }
};

// The first row; none when the table is empty. A failed read is an error, so
// that a signed-in user's writes never fall through to the guest's rows.
support::Result<std::optional<Account>> get_account(const KavrenPool& pool);
// The account's user id, none for a guest.
support::Result<std::optional<std::string>> current_user_id(const KavrenPool& pool);

// On the caller's connection (inside its transaction, so that the check and
// the write see the same account): AccountGone when `account` is no longer
// the stored one.
support::Result<void> require_stored(sqlite::native::Connection& conn, const Account& account);

// The condition that selects the rows of the user current_user_id gave:
// "user_id = ?" for a signed-in user, "user_id IS NULL" for the guest.
std::string_view owner_condition(const std::optional<std::string>& user_id);
// Prepares `sql_template` with its {} replaced by the owner condition and
// binds the user id, when there is one, as parameter 1; `next` is set to the
// index of the parameter after the owner's.
support::Result<sqlite::native::Statement> prepare_owned(sqlite::native::Connection& conn,
                                                         std::string_view sql_template,
                                                         const std::optional<std::string>& user_id, int& next);

// Inserts the row at sign-in and returns it as stored. Refuses (AccountExists)
// when any account row is there, checked and inserted in one transaction.
support::Result<Account> create_account(const KavrenPool& pool, const models::account::CreateAccountChangeset& change);
support::Result<Account> update_account(const KavrenPool& pool, const models::account::UpdateAccountChangeset& change);
// Stores the profile's id, e-mail and user name; nothing else of it.
support::Result<Account> store_profile(const KavrenPool& pool, const zintral::api::types::UserProfile& profile);

// Advance one pull cursor of the account's row while it holds the same token;
// AccountGone once it signed out.
support::Result<Account> update_account_synced_at(const KavrenPool& pool, Account account, support::Instant at);
support::Result<Account> update_account_reviews_synced_at(const KavrenPool& pool, Account account,
                                                          support::Instant at);
support::Result<Account> update_account_review_sessions_synced_at(const KavrenPool& pool, Account account,
                                                                  support::Instant at);

// Asks the server for the profile and stores it, then synchronises the user
// settings (a failure there is logged only). None without an account.
support::Result<std::optional<Account>> fetch_and_update_account(const KavrenPool& pool);
// Sends the profile change and stores the server's answer. None without an account.
support::Result<std::optional<Account>> update_profile(const KavrenPool& pool,
                                                       const zintral::api::types::UpdateUserParams& params);

}  // namespace kavren::account
