/*
 * Handles links the system opens with the program. A delivery is a JSON array of URLs, checked as
 * a whole, of which only the first is acted on: a login link goes to the completion callback,
 * another becomes a page event.
 */
#include "meklo_lib/modes/gui/deep_link.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "support/log.hpp"

namespace meklo_lib::modes::gui {
namespace {

constexpr std::string_view DEEP_LINK_TARGET = "meklo_lib::modes::gui::setup";

}  // namespace

std::optional<DeepLinkPayload> deep_link_payload(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) return std::nullopt;
  const std::string path = url->path();
  if (!url->has_authority()) return DeepLinkPayload{std::string(url->buffer()), path};
  return DeepLinkPayload{std::string(url->buffer()), "/" + std::string(url->encoded_host()) + path};
}

void on_opened_urls(const std::string& delivery, shell::EventSink& events, const LoginCompletion& complete_login) {
  auto doc = nlohmann::json::parse(delivery, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return;
  for (const auto& u : doc) {
    // One entry that is not a string or not a URI drops the whole delivery, valid links included.
    if (!u.is_string() || !boost::urls::parse_uri(u.get<std::string>())) return;
  }
  // front() on an empty array is undefined, so this check must come first.
  if (doc.empty()) return;
  const std::string first = doc.front().get<std::string>();
  auto url = boost::urls::parse_uri(first);
  const std::string host = url->has_authority() ? std::string(url->encoded_host()) : "";
  // Logs the host alone, which keeps the rest of a login link out of the log.
  LOG_INFO(DEEP_LINK_TARGET, "deep link received: {}", host);
  if (host == "auth") {
    if (complete_login) complete_login(first);
    return;
  }
  auto payload = deep_link_payload(first);
  auto sent = events.emit("deep_link", shell::EventPayload{{"url", payload->url}, {"path", payload->path}});
  if (!sent) LOG_ERROR(DEEP_LINK_TARGET, "failed to emit deep_link event: {}", sent.error().debug());
}

}  // namespace meklo_lib::modes::gui
