// The store of the four synced user settings and their exchange with the
// server: local changes are pushed, the server's values merged by last
// writer wins on `updated_at`, and a sign-in adopts the account's values.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "kavren/models/account.hpp"
#include "kavren/models/user_setting.hpp"
#include "kavren/pool.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"
#include "zintral/caller.hpp"
#include "zintral/api/types/account.hpp"

namespace kavren::user_settings {

using models::user_setting::KavrenSetting;
using models::user_setting::SettingKind;
using models::user_setting::SettingValue;
using models::user_setting::UserSetting;

// Every row, ordered by the kind's text.
support::Result<std::vector<KavrenSetting>> list(const KavrenPool& pool);
support::Result<std::vector<UserSetting>> list_pending(const KavrenPool& pool);
// Writes the row exactly as given.
support::Result<void> upsert(const KavrenPool& pool, const UserSetting& row);
// Clears the flag of each row still holding the value and `updated_at` that
// were listed: a setting changed since stays pending.
support::Result<void> clear_pending(const KavrenPool& pool, const std::vector<UserSetting>& rows);
// The current instant cut to whole microseconds.
support::Instant now(const support::Clock& clock = support::system_clock());
// The server's record of a row, its value rewritten from the parsed form.
support::Result<zintral::api::types::UserSetting> entry_from_row(const UserSetting& row);

// Applies the server's settings: a kind without a row, a strictly later
// server value, or any accepted value under `force`. A value its kind does
// not take is skipped with a warning. `after_read` runs between a setting's
// read and its write (a test's race with the other process).
support::Result<void> merge(const KavrenPool& pool, std::vector<zintral::api::types::UserSetting> settings,
                            bool force, const std::function<void()>& after_read = {});
// One exchange for the caller's token: with `adopt`, first the account's
// values over the device's; then the pending rows pushed, or without any the
// server's values fetched, and the answer merged.
support::Result<void> sync_with(const KavrenPool& pool, const zintral::Caller& caller, bool adopt);
// sync_with for the stored account; nothing without one.
support::Result<void> sync(const KavrenPool& pool);
// At sign-in: the account's values win over the device's.
support::Result<void> adopt_account(const KavrenPool& pool, std::string_view token);
// Stores the page's change pending and, when signed in, pushes it from a
// detached task on `runtime`.
support::Result<KavrenSetting> set(const KavrenPool& pool, SettingKind kind, SettingValue value,
                                   support::Runtime& runtime, const support::Clock& clock = support::system_clock());

}  // namespace kavren::user_settings
