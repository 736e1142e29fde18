#pragma once

#include <filesystem>
#include <string>

#include "support/error.hpp"

namespace devserver::server {

// A file's whole content, or why it could not be read.
support::Result<std::string> read_whole(const std::filesystem::path& path);

}  // namespace devserver::server
