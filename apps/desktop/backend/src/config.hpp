// Where the program keeps its files, and the release name it reports.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace meklo_lib::config {

// Reads an environment variable; absent when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_env();

// $XDG_DATA_HOME when it is absolute, else $HOME/.local/share; none without either.
std::optional<std::filesystem::path> user_data_dir(const EnvLookup& env);

// The user's data directory joined with "meklo"; fails with
// "Could not determine data dir". Does not create it.
support::Result<std::filesystem::path> try_app_data_dir(const EnvLookup& env);

// As above for this process; stops the process when there is no data directory.
std::filesystem::path app_data_dir();

// "v" + the embedded configuration's version + "-linux"; the version is empty
// when the configuration is not JSON or its "version" is not a text.
std::string release_from(std::string_view app_config);
// The configuration's "version"; empty when missing or not a text.
std::string version_from(std::string_view app_config);
std::string version();
std::string release();

}  // namespace meklo_lib::config
