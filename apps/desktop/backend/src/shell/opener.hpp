// Opens an address in the user's default browser (or mail, or phone
// program) through the desktop, without a shell in between.
#pragma once

#include <string_view>

#include "support/error.hpp"

namespace meklo_lib::shell {

// Only the opener's scope (capability) is opened; everything else fails with
// "Not allowed to open url {url}". Does not wait for the browser.
support::Result<void> open_url(std::string_view url);

}  // namespace meklo_lib::shell
