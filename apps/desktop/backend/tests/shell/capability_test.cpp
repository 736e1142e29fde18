/*
 * Checks the two gates on what the page may ask of the shell: which plugin commands a window may
 * call, and which addresses the opener may hand on. Both are tables of allowed and refused inputs.
 */
#include "meklo_lib/shell/capability.hpp"

#include <gtest/gtest.h>

namespace {

using meklo_lib::shell::check_shell_command;

TEST(Capability, TheMainWindowGetsTheGrantAndNothingElse) {
  struct Case {
    const char* name;
    const char* window;
    bool allowed;
  };
  // A grant covers one command and not its whole plugin: os|platform passes, os|hostname does not.
  // The window counts too, so start_dragging is refused from "other". Names with an empty or
  // missing half match nothing.
  const Case cases[] = {
      {"plugin:window|start_dragging", "main", true},
      {"plugin:window|internal_toggle_maximize", "main", true},
      {"plugin:event|listen", "main", true},
      {"plugin:event|unlisten", "main", true},
      {"plugin:menu|popup", "main", true},
      {"plugin:opener|open_url", "main", true},
      {"plugin:os|platform", "main", true},
      {"plugin:deep-link|get_current", "main", true},
      {"plugin:window|close", "main", false},
      {"plugin:window|set_size", "main", false},
      {"plugin:webview|create_webview_window", "main", false},
      {"plugin:fs|read_file", "main", false},
      {"plugin:shell|execute", "main", false},
      {"plugin:updater|check", "main", false},
      {"plugin:os|hostname", "main", false},
      {"plugin:window|start_dragging", "other", false},
      {"plugin:window", "main", false},
      {"plugin:|listen", "main", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = check_shell_command(c.name, c.window);
    EXPECT_EQ(result.has_value(), c.allowed);
    if (!c.allowed) {
      // The refusal names the command alone, even when the window was the reason.
      EXPECT_EQ(result.error().display(), fmt::format("Command {} not allowed by ACL", c.name));
    }
  }
  // The exact total makes a grant added or removed outside the rows above show up here.
  EXPECT_EQ(meklo_lib::shell::grant_count(), 103u);
}

TEST(Capability, TheOpenerOpensOnlyWebMailAndPhoneAddresses) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // The scheme is matched without regard to case, and a scheme with nothing after it is refused.
  const Case cases[] = {
      {"https://example.com/a?b", true}, {"http://example.com", true}, {"HTTPS://EXAMPLE.COM", true},
      {"mailto:a@example.com", true},    {"tel:+81312345678", true},   {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},    {"meklo://settings", false},  {"https:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(meklo_lib::shell::opener_allows(c.url), c.allowed);
  }
}

}  // namespace
