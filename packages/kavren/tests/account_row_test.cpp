/*
 * Exercises the single stored account row against a real store in a temporary directory: reading
 * it, creating it, updating its profile and sync cursors, and losing it. Each test starts from a
 * new store, and some damage or delete the row with plain SQL to reach states the account
 * functions do not produce. The last test covers the account's JSON form and needs no store.
 */
#include <gtest/gtest.h>

#include "kavren/account.hpp"
#include "kavren_testing/store_fixture.hpp"

namespace kavren::account {
namespace {

using kavren::testing::must;
using models::account::CreateAccountChangeset;

class AccountRow : public ::testing::Test {
 protected:
  // Declared before the pool: members are destroyed in reverse order, so the store closes before
  // its directory goes.
  testing::TempDir dir;
  OpenedStore pool = testing::open_store(dir, 2);
  const CreateAccountChangeset aiko{"11111111-1111-4111-8111-111111111111", "a@example.com", "aiko", "token-1"};
};

TEST_F(AccountRow, EmptyTableIsAGuestWithoutAskingTheServer) {
  EXPECT_FALSE(must(get_account(pool)));
  EXPECT_FALSE(must(current_user_id(pool)));
  // No server runs here: reaching it would fail instead of answering none.
  EXPECT_FALSE(must(fetch_and_update_account(pool)));
  EXPECT_FALSE(must(update_profile(pool, {})));
}

TEST_F(AccountRow, CreatedRowHasNoCursors) {
  auto row = must(create_account(pool, aiko));
  // The fields are given by position; the three empty ones are the cursors.
  EXPECT_EQ(row, (Account{aiko.user_id, aiko.email, aiko.token, std::nullopt, std::nullopt, aiko.username,
                          std::nullopt}));
  EXPECT_EQ(must(get_account(pool)), row);
  EXPECT_EQ(must(current_user_id(pool)), aiko.user_id);
}

TEST_F(AccountRow, SecondSignInIsRefusedAndChangesNothing) {
  auto first = must(create_account(pool, aiko));
  // Tries the same account again and then a different one: any existing row blocks a sign-in, not
  // just one with the same user id.
  for (auto change : {aiko, CreateAccountChangeset{"22222222-2222-4222-8222-222222222222", "b@x", "b", "t2"}}) {
    auto again = create_account(pool, change);
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(again.error().find<AccountExists>(), nullptr);
  }
  auto conn = must(pool.get());
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM accounts")), 1);
  EXPECT_EQ(must(get_account(pool)), first);
}

TEST_F(AccountRow, UnreadableRowIsAnErrorNotAGuest) {
  must(create_account(pool, aiko));
  {
    // Plain SQL puts in a timestamp that cannot be parsed.
    auto conn = must(pool.get());
    must(conn->execute("UPDATE accounts SET synced_at = 'not a time'"));
  }
  EXPECT_FALSE(get_account(pool).has_value());
  // Fails although the user id itself is intact: a damaged row must not pass for a signed-out
  // device.
  EXPECT_FALSE(current_user_id(pool).has_value());
  // A refresh only answers none.
  EXPECT_FALSE(must(fetch_and_update_account(pool)));
}

TEST_F(AccountRow, ProfileAndCursorsUpdateTheirColumns) {
  auto row = must(create_account(pool, aiko));
  zintral::api::types::UserProfile profile;
  profile.id = must(support::Uuid::parse("11111111-1111-4111-8111-111111111111"));
  profile.email = "new@example.com";
  profile.username = "aiko2";
  auto stored = must(store_profile(pool, profile));
  EXPECT_EQ(stored.email, "new@example.com");
  EXPECT_EQ(stored.username, "aiko2");
  // The profile carries no token, so storing it must leave the session's token in place.
  EXPECT_EQ(stored.token, "token-1");

  // The fraction of 123 milliseconds has to survive being stored and read back.
  const auto t = support::Instant::from_unix(1'700'000'000, 123'000'000);
  EXPECT_EQ(must(update_account_synced_at(pool, row, t)).synced_at, t);
  EXPECT_EQ(must(update_account_reviews_synced_at(pool, row, t)).reviews_synced_at, t);
  // `row` dates from before the profile change. The new email and the first cursor still being
  // there shows that an update writes its own column and does not put the old row back.
  auto last = must(update_account_review_sessions_synced_at(pool, row, t));
  EXPECT_EQ(last.review_sessions_synced_at, t);
  EXPECT_EQ(last.synced_at, t);
  EXPECT_EQ(last.email, "new@example.com");

  {
    auto conn = must(pool.get());
    must(conn->execute("DELETE FROM accounts"));
  }
  // Signed out, or another session in: the pass's cursor goes nowhere.
  auto gone = update_account_synced_at(pool, row, t);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().find<AccountGone>());
  // The same user and email with another token. The old row is still refused, so a cursor belongs
  // to a session, not to a user.
  must(create_account(pool, {row.user_id, row.email, "aiko", "token-2"}));
  EXPECT_TRUE(update_account_reviews_synced_at(pool, row, t).error().find<AccountGone>());
  // The refused update must leave the new session's cursor empty, or its first sync would skip
  // reviews.
  EXPECT_EQ(must(get_account(pool))->reviews_synced_at, std::nullopt);
  {
    auto conn = must(pool.get());
    must(conn->execute("DELETE FROM accounts"));
  }
  auto conn = must(pool.get());
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM accounts")), 0);
}

// Compares the whole text, so any added field fails the test and the token cannot slip into the
// output unnoticed.
TEST(KavrenAccountJson, OnlyEmailAndUsername) {
  Account a{"u", "a@example.com", "secret-token", std::nullopt, std::nullopt, "aiko", std::nullopt};
  EXPECT_EQ(support::json::write(models::account::KavrenAccount::from(a)),
            R"({"email":"a@example.com","username":"aiko"})");
}

}  // namespace
}  // namespace kavren::account
