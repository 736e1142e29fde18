/*
 * Deletes one manifest file from each of two browser directories under the home directory,
 * treating a file that is not there as done.
 */
#include "meklo_lib/modes/gui/host_manifest.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "support/log.hpp"

namespace meklo_lib::modes::gui::host_manifest {
namespace {

constexpr std::string_view TARGET = "meklo_lib::modes::gui::host_manifest";
constexpr const char* MANIFEST = "com.mirrowell.meklo.host.json";
constexpr const char* BROWSER_DIRS[] = {".config/google-chrome/NativeMessagingHosts",
                                        ".config/chromium/NativeMessagingHosts"};

}  // namespace

support::Result<void> remove_stale_at(const std::filesystem::path& home) {
  for (const char* dir : BROWSER_DIRS) {
    const auto path = home / dir / MANIFEST;
    if (::unlink(path.c_str()) == 0) {
      LOG_INFO(TARGET, "removed stale host manifest {}", path.string());
      continue;
    }
    // No such file, or a part of the path that is not a directory: either way there is nothing to
    // remove. Another error, such as EACCES, ends the loop, so a failure in the first directory
    // leaves the second untried.
    if (errno == ENOENT || errno == ENOTDIR) continue;
    return support::Error(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  }
  return support::ok();
}

support::Result<void> remove_stale() {
  const char* home = std::getenv("HOME");
  if (!home) return support::Error("HOME is not set");
  return remove_stale_at(home);
}

}  // namespace meklo_lib::modes::gui::host_manifest
