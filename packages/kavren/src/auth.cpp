#include "kavren/auth.hpp"

#include "kavren/account.hpp"
#include "zintral/endpoints.hpp"

namespace kavren::auth {
namespace {

constexpr std::string_view DELETE_ACCOUNT = "DELETE FROM accounts WHERE user_id = ?";

}  // namespace

support::Result<void> logout(const KavrenPool& pool, support::Runtime& runtime) {
  auto account = TRY(account::get_account(pool));
  if (!account) return support::ok();
  runtime.spawn([token = account->token] { (void)zintral::logout(token); });
  auto conn = TRY(pool.get());
  TRY(conn->execute(DELETE_ACCOUNT, account->user_id));
  return support::ok();
}

}  // namespace kavren::auth
