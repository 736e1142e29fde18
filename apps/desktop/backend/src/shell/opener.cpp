/*
 * Checks an address against the opener's scope, hands it to GIO's default handler and turns a
 * failed launch into an error with GIO's message.
 */
#include "meklo_lib/shell/opener.hpp"

#include <gio/gio.h>

#include <string>

#include <fmt/format.h>

#include "meklo_lib/shell/capability.hpp"

namespace meklo_lib::shell {

support::Result<void> open_url(std::string_view url) {
  if (!opener_allows(url)) return support::Error(fmt::format("Not allowed to open url {}", url));
  // GIO needs a terminated string, which a view does not promise.
  const std::string address(url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return support::Error(fmt::format("Failed to open url: {}", why));
  }
  return support::ok();
}

}  // namespace meklo_lib::shell
