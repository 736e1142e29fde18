// The program's windows on the test's X display, as a user's desktop sees
// them: which are shown, which has the focus, and the close a title bar's
// button asks for.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace window_testing {

// The shown top-level windows of the process `pid`.
size_t shown_windows_of(pid_t pid);
// Asks each shown window of `pid` to close (WM_DELETE_WINDOW); how many.
size_t close_windows_of(pid_t pid);
// Whether the input focus is in a window of `pid`.
bool focus_is_with(pid_t pid);
// The _NET_WM_ICON of the one shown window of `pid`: for each image its
// width, its height and its pixels as ARGB; empty without one.
std::vector<uint32_t> icon_of(pid_t pid);
// Moves the input focus to the root window.
void focus_root();

}  // namespace window_testing
