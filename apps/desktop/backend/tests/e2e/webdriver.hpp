// A small W3C WebDriver client for WebKitWebDriver: one session driving the
// program's window. Failures throw, with the driver's own message.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace e2e {

class WebDriverSession {
 public:
  // Asks the driver on `port` to start `binary` with `args` and waits for
  // its session.
  WebDriverSession(uint16_t port, const std::string& binary, const std::vector<std::string>& args);
  ~WebDriverSession();
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  // Runs `script` (a function body) in the page with `args`; its value.
  nlohmann::json execute(const std::string& script, nlohmann::json args = nlohmann::json::array());
  // The same for a script that ends by calling its last argument.
  nlohmann::json execute_async(const std::string& script, nlohmann::json args = nlohmann::json::array());

  // The first element matching `css`, if any.
  std::optional<std::string> find(const std::string& css);
  // The first element matching `css` whose visible text contains `text`.
  std::optional<std::string> find_with_text(const std::string& css, const std::string& text);
  // The first element under `element` matching `css`, if any.
  std::optional<std::string> find_in(const std::string& element, const std::string& css);
  void click(const std::string& element);
  void clear(const std::string& element);
  // Keys into the element, as a user types them.
  void type(const std::string& element, const std::string& text);
  std::string text(const std::string& element);
  // The view's picture, PNG bytes.
  std::string screenshot();
  std::string url();
  // Closes the window; the session ends with it.
  void close_window();

  [[nodiscard]] const std::string& id() const { return id_; }
  // What the driver said of the program when the session began (its
  // "browserName" and "browserVersion" are the program's own).
  [[nodiscard]] const nlohmann::json& capabilities() const { return capabilities_; }

 private:
  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);

  httplib::Client client_;
  std::string id_;
  nlohmann::json capabilities_;
};

// Polls `done` until it holds or `limit` passes (a real program on the
// other side: there is no clock to inject).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace e2e
