// The program's windows on the test's X display, as a user's desktop sees
// them: which are shown, which has the focus, and the close a title bar's
// button asks for.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace window_testing {

// The shown top-level windows of the process `pid`.
size_t shown_windows_of(pid_t pid);
// Asks each shown window of `pid` to close (WM_DELETE_WINDOW); how many.
size_t close_windows_of(pid_t pid);
// Whether the input focus is in a window of `pid`.
bool focus_is_with(pid_t pid);
// Moves the input focus to the root window.
void focus_root();

}  // namespace window_testing
