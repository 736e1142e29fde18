// The signed-in account's row, what the page sees of it, and its changesets.
#pragma once

#include <optional>
#include <string>

#include "sqlite/native/connection.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace kavren::models::account {

// The field order is the column order of every read of the row.
struct Account {
  std::string user_id;
  std::string email;
  std::string token;
  std::optional<support::Instant> synced_at;  // card feed cursor
  std::optional<support::Instant> reviews_synced_at;
  std::string username;
  std::optional<support::Instant> review_sessions_synced_at;
  bool operator==(const Account&) const = default;
};

// The account as the page sees it: never the token or the cursors.
struct KavrenAccount {
  std::string email;
  std::string username;
  static KavrenAccount from(const Account& account) { return {account.email, account.username}; }
  bool operator==(const KavrenAccount&) const = default;
};

struct CreateAccountChangeset {
  std::string user_id;
  std::string email;
  std::string username;
  std::string token;
  bool operator==(const CreateAccountChangeset&) const = default;
};

struct UpdateAccountChangeset {
  std::string user_id;
  std::string email;
  std::string username;
  bool operator==(const UpdateAccountChangeset&) const = default;
};

struct SyncAccountChangeset {
  std::string user_id;
  support::Instant synced_at;
  bool operator==(const SyncAccountChangeset&) const = default;
};

struct SyncAccountReviewsChangeset {
  std::string user_id;
  support::Instant reviews_synced_at;
  bool operator==(const SyncAccountReviewsChangeset&) const = default;
};

struct SyncAccountReviewSessionsChangeset {
  std::string user_id;
  support::Instant review_sessions_synced_at;
  bool operator==(const SyncAccountReviewSessionsChangeset&) const = default;
};

inline constexpr std::string_view ACCOUNT_COLUMNS =
    "user_id, email, token, synced_at, reviews_synced_at, username, review_sessions_synced_at";

// The seven columns in field order.
support::Result<Account> read_account(const sqlite::native::Statement& st);

constexpr auto json_record(support::json::tag<KavrenAccount>) {
  using support::json::field;
  using R = KavrenAccount;
  return support::json::record<R>("KavrenAccount", field("email", &R::email), field("username", &R::username));
}

}  // namespace kavren::models::account

template <>
struct sqlite::native::FromRow<kavren::models::account::Account> {
  static support::Result<kavren::models::account::Account> read(const Statement& st) {
    return kavren::models::account::read_account(st);
  }
};
