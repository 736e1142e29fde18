// The end of a browser sign-in: the callback URL that the browser hands the
// program, and the completion it shares with a code typed into the page.
#pragma once

#include <string>
#include <string_view>

#include "kavren/models/account.hpp"
#include "kavren/pool.hpp"
#include "kavren/store_health.hpp"
#include "meklo_lib/commands/dispatcher.hpp"
#include "support/error.hpp"

namespace meklo_lib::modes::gui {

// 32 random bytes in unpadded URL-safe Base64: 43 characters.
std::string random_urlsafe(support::Random& random);
// The S256 challenge of a verifier: its SHA-256 in the same form.
std::string challenge_of(std::string_view verifier);

// Takes a "meklo://auth?code=…&state=…" URL. A callback carrying the pending
// sign-in's state starts the completion as a detached task, which tells the
// page "login_complete" or "login_failed"; anything else is dropped with a
// warning. Never fails and never waits.
void complete_browser_login(const commands::Services& services, std::string_view url);

// Exchanges the code, writes the account row, hands the guest's rows to the
// account and starts a cards sync (not awaited).
support::Result<kavren::models::account::KavrenAccount> finish_login(const commands::Services& services,
                                                                     const kavren::OpenedStore& store,
                                                                     std::string_view code,
                                                                     std::string_view verifier);

}  // namespace meklo_lib::modes::gui
