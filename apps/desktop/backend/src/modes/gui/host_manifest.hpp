// Browser native-messaging host manifests that older builds installed.
#pragma once

#include <filesystem>

#include "support/error.hpp"

namespace meklo_lib::modes::gui::host_manifest {

// Deletes the manifest under Google Chrome's, then Chromium's configuration.
support::Result<void> remove_stale();
support::Result<void> remove_stale_at(const std::filesystem::path& home);

}  // namespace meklo_lib::modes::gui::host_manifest
