/*
 * Answers the page's sign-in and account commands. Each one looks up the store and reads its
 * arguments with ARG, which returns a refusal without a log line, and then runs its body in a
 * lambda whose outcome goes through answer, where a failure is logged. The bodies leave the work
 * to the kavren and gui functions and turn the result into JSON. The sign-in also needs the
 * pending login state, which has to be filled before a code is submitted.
 */
#include "kavren/account.hpp"
#include "kavren/auth.hpp"
#include "kavren/utils.hpp"
#include "meklo_lib/commands/bodies.hpp"
#include "meklo_lib/commands/body.hpp"
#include "meklo_lib/modes/gui/sign_in.hpp"

namespace meklo_lib::commands {
namespace {

using kavren::models::account::Account;
using kavren::models::account::KavrenAccount;

// Signed out is a normal answer, the JSON null, and not an error.
std::string account_json(const std::optional<Account>& account) {
  if (!account) return std::string(NULL_JSON);
  return support::json::write(KavrenAccount::from(*account));
}

}  // namespace

Answer submit_login_code(const Call& call) {
  auto pool = ARG(store(call));
  auto pending = ARG(app(call))->pending_login();
  if (!pending) return refused(unregistered(call, "PendingLoginState"));
  const auto args = ARG(Args::parse(call.name, call.args));
  const auto code = ARG(args.required<std::string>("code"));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:submit_login_code");
    // Only the verifier is read: the sign-in stays pending while the code
    // goes out, so a failed code can be corrected.
    const auto login = pending->get();
    if (!login) return support::Error("no pending browser login");
    // The code is trimmed because pasted text often carries blanks or a newline. A failure returns
    // from the lambda here, before the pending login is cleared.
    auto account = TRY(modes::gui::finish_login(call.services, pool, kavren::utils::trim_white_space(code),
                                                login->verifier));
    // From here on the verifier is spent: another submit without a new login answers "no pending
    // browser login".
    pending->clear();
    LOG_DEBUG(TARGET, "response:submit_login_code ok");
    return support::json::write(account);
  }());
}

Answer get_account(const Call& call) {
  auto pool = ARG(store(call));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:get_account");
    auto account = TRY(kavren::account::get_account(pool));
    LOG_DEBUG(TARGET, "response:get_account {}", account ? "some" : "none");
    return account_json(account);
  }());
}

Answer update_account(const Call& call) {
  auto pool = ARG(store(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  auto locale = ARG(args.optional<std::string>("locale"));
  auto time_zone = ARG(args.optional<std::string>("timeZone"));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:update_account");
    zintral::api::types::UpdateUserParams params;
    // Checked before the account is read: a wrong locale fails the same way
    // signed in or not.
    if (locale) params.locale = TRY(zintral::api::types::UpdateUserParamsLocale::try_from(std::move(*locale)));
    params.time_zone = std::move(time_zone);
    auto account = TRY(kavren::account::update_profile(pool, params));
    // The line logs whether an account came back, not its contents.
    LOG_DEBUG(TARGET, "response:update_account {}", account.has_value());
    return account_json(account);
  }());
}

Answer fetch_and_update_account(const Call& call) {
  auto pool = ARG(store(call));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:fetch_and_update_account");
    auto account = TRY(kavren::account::fetch_and_update_account(pool));
    LOG_DEBUG(TARGET, "response:fetch_and_update_account {}", account ? "some" : "none");
    return account_json(account);
  }());
}

Answer logout(const Call& call) {
  auto pool = ARG(store(call));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:logout");
    // A failed logout returns here, so the page receives null only after success.
    TRY(kavren::auth::logout(pool, *call.services.runtime));
    LOG_DEBUG(TARGET, "response:logout ok");
    return std::string(NULL_JSON);
  }());
}

}  // namespace meklo_lib::commands
