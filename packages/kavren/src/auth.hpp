// Signing the device out: the account row goes, with its token and cursors;
// the server is asked in the background to end the token's session.
#pragma once

#include "kavren/pool.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"

namespace kavren::auth {

// Success also without an account. The server's logout runs detached on
// `runtime` with its own copy of the token; its outcome is not looked at and
// the local result never waits for it. Cards, reviews, sessions and settings
// stay as they are.
support::Result<void> logout(const KavrenPool& pool, support::Runtime& runtime);

}  // namespace kavren::auth
