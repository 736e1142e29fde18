// Which of the shell's own commands ("plugin:area|command") the page may
// call. The program's own commands are not checked here.
#pragma once

#include <cstddef>
#include <string_view>

#include "support/error.hpp"

namespace meklo_lib::shell {

// The window the grant is given to.
inline constexpr std::string_view MAIN_WINDOW = "main";

// "plugin:…" names are the shell's; every other name is the program's.
bool is_shell_command(std::string_view name);

// Ok when a grant covers `name` for the calling window; otherwise
// "Command {name} not allowed by ACL".
support::Result<void> check_shell_command(std::string_view name, std::string_view window_label);

// The number of granted shell commands.
std::size_t grant_count();

// The opener's scope: "mailto:*", "tel:*", "http://*" and "https://*".
bool opener_allows(std::string_view url);

}  // namespace meklo_lib::shell
