// Opened meklo URLs: sign-in callbacks go to the sign-in completion, every
// other URL reaches the page as "deep_link" with its route.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "meklo_lib/shell/bridge.hpp"

namespace meklo_lib::modes::gui {

struct DeepLinkPayload {
  std::string url;
  std::string path;
  bool operator==(const DeepLinkPayload&) const = default;
};

// The payload of a URL: its text and the route from its host and path.
// None when the text is not a URL.
std::optional<DeepLinkPayload> deep_link_payload(std::string_view url);

// Takes the URL of a sign-in callback; never waits.
using LoginCompletion = std::function<void(const std::string& url)>;

// The opened-URL listener: one delivery, a JSON array of URL texts. Never fails.
void on_opened_urls(const std::string& delivery, shell::EventSink& events, const LoginCompletion& complete_login);

}  // namespace meklo_lib::modes::gui
