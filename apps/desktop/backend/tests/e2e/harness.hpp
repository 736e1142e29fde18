// The whole program as a user meets it: the development server on an
// ephemeral port, and devices, each a HOME of its own with a session bus of
// its own, where WebKitWebDriver starts the built program and drives its
// window. The sign-in browser of a device is a recording handler of web
// addresses that fetches the sign-in page and follows its redirect by
// launching the program, as a browser would.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "webdriver.hpp"

namespace e2e {

namespace fs = std::filesystem;

// The agents' period in the run: short enough for a step to see a tick.
inline constexpr std::chrono::seconds AGENT_PERIOD{15};

std::string read_text(const fs::path& path);

// Whether the environment variable `name` is set to `value`.
bool env_is(const char* name, const char* value);

// A child process in a process group of its own, its output in `out`.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out);
  ~Child();  // ends the whole group
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Waits for the exit; the status (128 + signal when killed).
  int wait();
  [[nodiscard]] bool running();
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs to the end; the exit status.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out);

class DevServer {
 public:
  // `edict` is the dictionary's source; a sample leaves out the word costs
  // and the English side.
  DevServer(const fs::path& dir, const fs::path& edict, bool whole, std::vector<std::string> extra = {});
  [[nodiscard]] std::string address() const { return address_; }
  [[nodiscard]] uint16_t port() const { return port_; }
  // GET with a bearer token; the JSON answer (null on failure).
  nlohmann::json get(const std::string& path, const std::string& token) const;
  int post(const std::string& path, const std::string& json) const;
  int del(const std::string& path) const;
  [[nodiscard]] const fs::path& log_path() const { return log_; }

 private:
  fs::path log_;
  std::unique_ptr<Child> child_;
  std::string address_;
  uint16_t port_ = 0;
};

// A server in `dir`; with the whole dictionary, the one built before by
// this build of the server when there is one: building it takes minutes, so
// it is kept in MEKLO_E2E_CACHE and copied into each fresh server.
std::unique_ptr<DevServer> serve(const fs::path& dir, const fs::path& edict, bool whole, std::vector<std::string> extra);

// EDICT's header line, every `stride`-th entry, and the entries whose
// headword is one of `words` (in UTF-8), in EUC-JP as Debian ships it.
fs::path sample_edict(const fs::path& dir, size_t stride, const std::vector<std::string>& words);

// A copy of the built program at `to`; `to`.
fs::path program_copy(const fs::path& to);

// What a device may do otherwise than the run's other devices.
struct DeviceOptions {
  // The program the device runs (its window, its browser's hand-over, its
  // agents): a copy, for a device whose program an update replaces.
  fs::path executable = MEKLO_EXE;
  // NAME=value, over the device's own environment.
  std::vector<std::string> env;
  // The review session's heartbeat interval in its window (an automation
  // launch takes one); the program's own when unset.
  std::optional<std::chrono::milliseconds> heartbeat;
};

class Device {
 public:
  Device(std::string name, const fs::path& root, const DevServer& server, fs::path artifacts,
         DeviceOptions options = {});
  ~Device();

  // Starts the window through the driver (and the driver, the first time).
  WebDriverSession& open_window();
  // Ends the window's session; the program ends with it.
  void close_window();
  [[nodiscard]] WebDriverSession& window() { return *session_; }
  [[nodiscard]] bool window_open() const { return session_ != nullptr; }
  // The window's program went on without the driver (it restarted itself):
  // ends the session, the driver and whatever the driver started.
  void lose_window();

  // Runs the program with `args` to its end (a headless mode); its status.
  int run_program(const std::vector<std::string>& args, const std::string& name);

  // Saves the view's picture as <artifacts>/<step>.png and its text as
  // <step>.txt.
  void screenshot(const std::string& step);

  // Waits for an element; its id.
  std::optional<std::string> wait_for(const std::string& css, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits until the element matching `css` shows `text`.
  bool wait_for_text(const std::string& css, const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The page's visible text.
  std::string page_text();

  [[nodiscard]] const fs::path& home() const { return home_; }
  [[nodiscard]] fs::path data_dir() const { return home_ / "data/meklo"; }
  [[nodiscard]] std::string log() const { return read_text(data_dir() / "log/meklo.log"); }
  [[nodiscard]] bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
  // The addresses the device's browser was asked to open.
  [[nodiscard]] std::vector<std::string> browsed() const;
  // The signed-in account's token, empty for a guest.
  [[nodiscard]] std::string token() const;
  [[nodiscard]] const std::vector<std::string>& env() const { return env_; }
  // The sync agents running for this HOME (they leave the window's session).
  [[nodiscard]] std::vector<pid_t> agents() const;
  // The device's program's processes for this HOME that are not agents.
  [[nodiscard]] std::vector<pid_t> windows() const;
  // The window's process (the program the driver started), while it runs.
  [[nodiscard]] std::optional<pid_t> window_process() const;

 private:
  [[nodiscard]] std::vector<pid_t> programs(bool agents) const;
  // Whether the process `pid` runs with this device's HOME.
  [[nodiscard]] bool runs_here(pid_t pid) const;

  std::string name_;
  fs::path home_;
  fs::path exe_;
  fs::path artifacts_;
  std::vector<std::string> env_;
  uint16_t driver_port_ = 0;
  std::unique_ptr<Child> driver_;
  std::unique_ptr<WebDriverSession> session_;
};

// The first version above `version` written with as many characters
// ("0.2.9" gives "0.3.0").
std::string next_version_of_same_length(const std::string& version);

// A copy of the built program at `to` that runs as version `next`: the
// version text of its embedded configuration is patched in place.
void program_at_version(const fs::path& to, const std::string& next);

// A Japanese input method on the display: IBus with its Anthy engine, in a
// HOME of its own, for the windows whose environment holds env(). Anthy
// starts in Latin mode; Ctrl+J turns its kana input on and off.
class InputMethod {
 public:
  // Null, with the reason in `why`, where the machine has none.
  static std::unique_ptr<InputMethod> start(const fs::path& dir, std::string& why);
  [[nodiscard]] const std::vector<std::string>& env() const { return env_; }

 private:
  std::unique_ptr<Child> daemon_;
  std::vector<std::string> env_;
};

// The display's keyboard and mouse (xdotool), as a user's: keys go to the
// window that has the input focus, through its input method.
void press_keys(const std::vector<std::string>& keys);
void type_keys(const std::string& text);
// Holds `key` down (a modifier the next presses are made with), or lets it go.
void key_down(const std::string& key);
void key_up(const std::string& key);
// Gives the input focus to the shown window of the process `pid`.
void focus_window_of(pid_t pid);
// Clicks `button` at the point (x, y) of the window of `pid`, in its pixels.
void click_window_of(pid_t pid, int x, int y, int button);
// The text the X clipboard holds (xclip), empty when none.
std::string clipboard_text();

// A picture of the whole display, PNG (ImageMagick's import): what shows
// when no driver holds the window.
void screenshot_display(const fs::path& png);

// The files under `dirs` holding any of `secrets`, with the secret's name.
std::vector<std::string> files_holding(const std::vector<fs::path>& dirs,
                                       const std::vector<std::pair<std::string, std::string>>& secrets);

}  // namespace e2e
