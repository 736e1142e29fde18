// The dialog of a failed set-up, in the learner's language: what happened in
// words, and for a store that does not open the way out the program takes
// itself (its files set aside, a new store at the next start).
#pragma once

#include <filesystem>
#include <string_view>

#include "meklo_lib/shell/application.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"

namespace meklo_lib::modes::gui {

// `language`: the page's last chosen one (page_language), "ja" or "en".
// `clock` names the folder the action sets the store aside in; it outlives
// the dialog.
shell::SetupFailureDialog setup_failure_dialog(const support::Error& failure, const std::filesystem::path& data_dir,
                                               std::string_view language,
                                               const support::Clock& clock = support::system_clock());

}  // namespace meklo_lib::modes::gui
