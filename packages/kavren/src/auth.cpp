/*
 * Signs the device in and out by creating and deleting the account row. A code is exchanged for a
 * session and the session becomes the row; a sign-out reads the row back, hands its token to a
 * background call that ends the server's session, and then deletes the row by user id or by token.
 */
#include "kavren/auth.hpp"

#include "kavren/account.hpp"
#include "kavren/onboarding.hpp"
#include "kavren/user_settings.hpp"
#include "support/log.hpp"
#include "zintral/endpoints.hpp"

namespace kavren::auth {
namespace {

constexpr std::string_view TARGET = "kavren::auth";
constexpr std::string_view DELETE_ACCOUNT = "DELETE FROM accounts WHERE user_id = ?";
// Goes by token, not by user id: a row that a newer session stored after logout_session looked is
// not matched and stays.
constexpr std::string_view DELETE_SESSION = "DELETE FROM accounts WHERE token = ?";

}  // namespace

support::Result<models::account::KavrenAccount> login_with_code(const KavrenPool& pool, std::string_view code,
                                                                std::string_view verifier) {
  auto session = zintral::exchange_login_code({}, code, verifier);
  if (!session) {
    LOG_ERROR(TARGET, "{}", session.error().debug());
    return std::move(session).error();
  }
  return persist_session(pool, *session);
}

support::Result<models::account::KavrenAccount> persist_session(
    const KavrenPool& pool, const zintral::api::types::CreateSessionResponse& session) {
  auto row = account::create_account(
      pool, {session.user.id.to_string(), session.user.email, session.user.username, session.token});
  if (!row) {
    // The server's new session would otherwise outlive the refused sign-in.
    (void)zintral::logout({session.token});
    return std::move(row).error();
  }
  // Reached once the row is stored, so a refused sign-in stamps no milestone and adopts no
  // settings.
  onboarding::latch(pool, onboarding::Milestone::SignIn);
  if (auto adopted = user_settings::adopt_account(pool, session.token); !adopted) {
    LOG_WARN(TARGET, "settings adopt: {}", adopted.error().full());
  }
  return models::account::KavrenAccount::from(*row);
}

support::Result<void> logout(const KavrenPool& pool, support::Runtime& runtime) {
  auto account = TRY(account::get_account(pool));
  if (!account) return support::ok();
  runtime.spawn_blocking_detached([token = account->token] { (void)zintral::logout({token}); });
  auto conn = TRY(pool.get());
  TRY(conn->execute(DELETE_ACCOUNT, account->user_id));
  return support::ok();
}

support::Result<bool> logout_session(const KavrenPool& pool, support::Runtime& runtime, const std::string& token) {
  auto account = TRY(account::get_account(pool));
  if (!account || account->token != token) return false;
  runtime.spawn_blocking_detached([token] { (void)zintral::logout({token}); });
  auto conn = TRY(pool.get());
  // The number of deleted rows is the answer: 0, and so false, when the row went away or got
  // another token after the check above.
  return TRY(conn->execute(DELETE_SESSION, token)) > 0;
}

}  // namespace kavren::auth
