// Driving the window from outside: a WebDriver client (WebKitWebDriver)
// starts the program with `--automation`, and its session gets the window's
// own view. Off unless asked for, and absent from builds that disallow it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace meklo_lib::shell {

inline constexpr std::string_view AUTOMATION_ARGUMENT = "--automation";

// Whether this build allows automation at all.
bool automation_built_in();

// Whether the launch asks for automation and the build allows it.
bool automation_requested(const std::vector<std::string>& args);

// Lets `context` accept automation sessions; each one is handed `view`,
// which must have been made with "is-controlled-by-automation". The view
// closing at the driver's request closes its window.
void allow_automation(WebKitWebContext* context, WebKitWebView* view, std::string_view product_name,
                      std::string_view version);

}  // namespace meklo_lib::shell
