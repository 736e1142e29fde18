// The one log file that every process of the program appends to:
// <data dir>/log/meklo.log, trimmed at each start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "meklo_lib/config.hpp"
#include "support/error.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace meklo_lib::logger {

// The process's mode tag ("gui", "sync-agent", "sync-once"); "?" until the
// first init sets it. It never changes afterwards.
std::string_view mode();

// Sets the mode tag, creates the log directory (0700) and file (0600), trims
// the file and starts the file logger with the level filter of MEKLO_LOG
// (default "info"). Callers ignore a failure and run on without a log file.
support::Result<void> init(std::string_view mode_tag);

// The same with the data directory and environment given, for tests.
support::Result<void> init_at(std::string_view mode_tag, const std::filesystem::path& data_dir,
                              const config::EnvLookup& env);

// One line: local time, pid, mode tag, [LEVEL], [target], message.
std::string custom_format(support::Instant time, long pid, std::string_view mode_tag,
                          const support::log::Record& record);

// Empties a file of foreign content (fifth byte not "-") and cuts a file over
// MAX_LOG_BYTES down to the lines of its last KEEP_LOG_BYTES. I/O errors are
// ignored: trimming never stops a start.
inline constexpr std::uintmax_t MAX_LOG_BYTES = 10'485'760;
inline constexpr std::uintmax_t KEEP_LOG_BYTES = 5'242'880;
void trim_log_file(const std::filesystem::path& file);

}  // namespace meklo_lib::logger
