// What the page keeps of the device's own (its preferences, in the texts it
// stores them as), held by the program in a file of the data directory:
// apart from the store, so that a set-up whose store does not open still
// speaks the learner's language, and apart from the view's storage, which a
// sign-out clears.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace meklo_lib::modes::gui {

using PagePreferences = std::map<std::string, std::string>;

inline constexpr std::string_view PAGE_PREFERENCES_FILE = "page-preferences.json";
// A few short texts by name; more is not the page's preferences.
inline constexpr size_t PAGE_PREFERENCES_MAX_BYTES = 64 * 1024;

// The last kept; none when nothing was kept or the file does not read.
PagePreferences read_page_preferences(const std::filesystem::path& data_dir);

// Replaces the file whole (written aside, then renamed over it), readable by
// the user alone. Refuses more than PAGE_PREFERENCES_MAX_BYTES. It runs on
// the window's thread: no fsync, whose wait on a busy disk would freeze the
// window; a file lost to a power cut reads as none, and the page keeps its
// own copy.
support::Result<void> keep_page_preferences(const std::filesystem::path& data_dir, const PagePreferences& preferences);

// "ja" when the page's chosen language is Japanese, else "en".
std::string_view page_language(const std::filesystem::path& data_dir);

}  // namespace meklo_lib::modes::gui
