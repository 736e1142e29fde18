// Signing the device in with a one-time code from the browser, and out
// again: the account row comes and goes with its token and cursors.
#pragma once

#include <string_view>

#include "kavren/models/account.hpp"
#include "kavren/pool.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"
#include "zintral/api/types/account.hpp"

namespace kavren::auth {

// Exchanges the code and its verifier for a session, then persist_session.
// A failed exchange is logged with its causes (status and answer body; never
// the code, the verifier or a token).
support::Result<models::account::KavrenAccount> login_with_code(const KavrenPool& pool, std::string_view code,
                                                                std::string_view verifier);

// Writes the account row of a new session, stamps the sign-in milestone and
// adopts the account's settings (a failure there is only logged). When the
// row cannot be written (another account is signed in) the new session is
// signed out at the server before the error is returned.
support::Result<models::account::KavrenAccount> persist_session(
    const KavrenPool& pool, const zintral::api::types::CreateSessionResponse& session);

// Success also without an account. The server's logout runs detached on
// `runtime` with its own copy of the token; its outcome is not looked at and
// the local result never waits for it. Cards, reviews, sessions and settings
// stay as they are.
support::Result<void> logout(const KavrenPool& pool, support::Runtime& runtime);
// logout of the session that holds `token` only; false (nothing done) when
// another session, or none, is stored.
support::Result<bool> logout_session(const KavrenPool& pool, support::Runtime& runtime, const std::string& token);

}  // namespace kavren::auth
