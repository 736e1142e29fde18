/*
 * Session methods become blocking HTTP requests to a driver on the loopback address, under the
 * session id that the constructor obtains. They all go through call(), which unwraps the "value"
 * of the answer or throws, so callers use results without checking a status. The find methods
 * return element ids as plain strings, to be handed back to click, type or text while the page
 * still holds that element. An empty session id means there is no session left to end.
 */
#include "webdriver.hpp"

#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "cipher_utils/minisign.hpp"

namespace e2e {
namespace {

using nlohmann::json;

// The key W3C WebDriver names an element reference by.
constexpr const char* ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

}  // namespace

// The condition is tested before the deadline, so it runs at least once, even with a zero limit,
// and a success on the last poll counts. A slow `done` is not interrupted, so the wait can outlast
// `limit`; an exception from it ends the wait.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

WebDriverSession::WebDriverSession(uint16_t port, const std::string& binary, const std::vector<std::string>& args)
    : client_("127.0.0.1", port) {
  // The client's default of a few seconds would fail a slow program start or a long script. The
  // limit holds for every later request of the session too.
  client_.set_read_timeout(std::chrono::seconds(120));
  json caps = {{"capabilities",
                {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  auto value = call("POST", "/session", caps);
  id_ = value.at("sessionId").get<std::string>();
  // Missing capabilities become an empty object, while a missing session id above throws.
  capabilities_ = value.value("capabilities", json::object());
}

// Nothing may throw out of a destructor, so a failed DELETE is swallowed. After close_window() the
// id is empty and no request is sent.
WebDriverSession::~WebDriverSession() {
  if (id_.empty()) return;
  try {
    call("DELETE", "/session/" + id_);
  } catch (const std::exception&) {
    // the program may have ended already
  }
}

json WebDriverSession::call(const std::string& method, const std::string& path, const json& body) {
  // A POST without arguments still has to carry a JSON object, hence "{}" for a null body. GET and
  // DELETE send no body.
  const std::string text = body.is_null() ? std::string("{}") : body.dump();
  httplib::Result res = method == "GET"      ? client_.Get(path)
                        : method == "DELETE" ? client_.Delete(path)
                                             : client_.Post(path, text, "application/json");
  if (!res) throw std::runtime_error(fmt::format("WebDriver {} {}: {}", method, path, httplib::to_string(res.error())));
  // Parsing without exceptions lets an answer that is not JSON be reported with its status and raw
  // text.
  json answer = json::parse(res->body, nullptr, false);
  if (answer.is_discarded() || !answer.contains("value")) {
    throw std::runtime_error(fmt::format("WebDriver {} {}: {} {}", method, path, res->status, res->body));
  }
  if (res->status != 200) {
    const auto& v = answer["value"];
    throw std::runtime_error(fmt::format("WebDriver {} {}: {}: {}", method, path, v.value("error", "?"),
                                         v.value("message", "")));
  }
  return answer["value"];
}

json WebDriverSession::execute(const std::string& script, json args) {
  return call("POST", fmt::format("/session/{}/execute/sync", id_), {{"script", script}, {"args", std::move(args)}});
}

json WebDriverSession::execute_async(const std::string& script, json args) {
  return call("POST", fmt::format("/session/{}/execute/async", id_), {{"script", script}, {"args", std::move(args)}});
}

std::optional<std::string> WebDriverSession::find(const std::string& css) {
  // The plural endpoint answers an empty array when nothing matches; the singular one would answer
  // an error, which call() would throw.
  auto found = call("POST", fmt::format("/session/{}/elements", id_), {{"using", "css selector"}, {"value", css}});
  if (!found.is_array() || found.empty()) return std::nullopt;
  return found[0].at(ELEMENT).get<std::string>();
}

std::optional<std::string> WebDriverSession::find_with_text(const std::string& css, const std::string& text) {
  // One look at the page: a list drawn anew between a search and reading
  // its elements' texts would leave them stale.
  const auto found = execute(
      "return [...document.querySelectorAll(arguments[0])].find((e) => e.innerText.includes(arguments[1])) || null;",
      {css, text});
  // A script's element comes back as an object keyed by ELEMENT, and no match as null.
  if (!found.is_object() || !found.contains(ELEMENT)) return std::nullopt;
  return found.at(ELEMENT).get<std::string>();
}

std::optional<std::string> WebDriverSession::find_in(const std::string& element, const std::string& css) {
  auto found = call("POST", fmt::format("/session/{}/element/{}/elements", id_, element),
                    {{"using", "css selector"}, {"value", css}});
  if (!found.is_array() || found.empty()) return std::nullopt;
  return found[0].at(ELEMENT).get<std::string>();
}

void WebDriverSession::clear(const std::string& element) {
  call("POST", fmt::format("/session/{}/element/{}/clear", id_, element));
}

void WebDriverSession::click(const std::string& element) {
  call("POST", fmt::format("/session/{}/element/{}/click", id_, element));
}

void WebDriverSession::type(const std::string& element, const std::string& text) {
  call("POST", fmt::format("/session/{}/element/{}/value", id_, element), {{"text", text}});
}

std::string WebDriverSession::text(const std::string& element) {
  return call("GET", fmt::format("/session/{}/element/{}/text", id_, element)).get<std::string>();
}

std::string WebDriverSession::screenshot() {
  auto b64 = call("GET", fmt::format("/session/{}/screenshot", id_)).get<std::string>();
  // The picture travels as Base64 text inside the JSON answer.
  auto png = cipher_utils::minisign::from_base64(b64);
  if (!png) throw std::runtime_error("the screenshot is not Base64");
  return *png;
}

std::string WebDriverSession::url() { return call("GET", fmt::format("/session/{}/url", id_)).get<std::string>(); }

void WebDriverSession::close_window() {
  call("DELETE", fmt::format("/session/{}/window", id_));
  // Cleared only once the request has succeeded: if it throws, the id stays and the destructor
  // still tries to end the session. No other session method may be called afterwards, as its path
  // would lack the id.
  id_.clear();
}

}  // namespace e2e
