/*
 * Starts and steers the real processes of an end-to-end test: a development server, devices with
 * homes of their own, an input method and the tools that act on the X display. Child underlies
 * them: it puts a program in its own process group, sends its output to a file and stops the group
 * when destroyed. A DevServer has to be up before a Device, which takes its address into the
 * environment its programs run under. open_window then gives the Device a WebDriver session, which
 * the page queries and screenshots use until close_window or lose_window drops it. Programs that
 * no Child owns are found in the process table by executable and HOME.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <glib.h>
#include <httplib.h>

#include <fmt/format.h>

#include "kavren/account.hpp"
#include "meklo_lib/autostart.hpp"
#include "meklo_lib/config.hpp"
#include "kavren/db.hpp"

extern char** environ;

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Builds NAME=value entries for a child's environment. An unset name is left out rather than
// passed on as empty.
std::vector<std::string> inherited(std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* name : names) {
    if (const char* v = std::getenv(name)) out.push_back(std::string(name) + "=" + v);
  }
  return out;
}

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// socket is closed before returning, so that the program given the number can bind it.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The stream is a temporary, so the text is flushed and the file closed before the permissions
// change. The default leaves the file readable and writable by its owner alone; anything to be
// executed has to pass its own mode.
void write_file(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, perms);
}

// Single quotes for a shell word.
std::string quoted(const std::string& text) {
  // A quote inside the text closes the word, adds an escaped quote and opens the word again: it's
  // becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == value;
}

// A file that cannot be opened reads as empty text. Callers such as browsed() and runs_here() rely
// on this for a log not yet written or a process already gone.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// env is the whole environment of the program, not an addition to the test's own. Parent and child
// both call setpgid, so the group exists whichever of them runs first and a later kill(-pid_)
// reaches it. execvpe looks argv[0] up in the PATH of the test process, not in the one in env; a
// program that cannot be executed ends with status 127.
Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out) {
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // Appending keeps what an earlier run wrote to the same file. A caller that parses the output
    // must remove the file first or use a fresh name.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    // exec wants null-terminated arrays of pointers. These point into the strings of argv and env,
    // which live on in the forked copy of the memory until the program is replaced.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
}

// Asks the whole group to end, allows it five seconds and then kills it. wait() afterwards reaps
// the process so that no zombie stays behind.
Child::~Child() {
  if (!status_) {
    ::kill(-pid_, SIGTERM);
    if (!eventually([this] { return !running(); }, 5s)) {
      ::kill(-pid_, SIGKILL);
      wait();
    }
  }
  // What the group started and left behind (a window's own children).
  ::kill(-pid_, SIGKILL);
}

// A normal exit gives its own code and a death by signal gives 128 plus the signal, so SIGKILL (9)
// reads as 137. The result is kept in status_ because a process can be reaped only once.
int Child::wait() {
  if (!status_) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return *status_;
}

// With WNOHANG, waitpid returns 0 while the process lives. Once it has ended this call reaps it,
// so the status must be stored here for wait() to find.
bool Child::running() {
  if (status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

// Blocks until the program ends and returns its status as Child::wait() gives it. Whatever the
// program left running in its group is killed when child goes out of scope.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out) {
  Child child(argv, env, out);
  return child.wait();
}

// Port 0 leaves the choice of port to the server, so the constructor has to learn it from the log.
// The old log is removed first: Child appends, and an address line from an earlier run would be
// matched instead. The extra arguments go last, after the fixed ones.
DevServer::DevServer(const fs::path& dir, const fs::path& edict, bool whole, std::vector<std::string> extra)
    : log_(dir / "server.log") {
  fs::create_directories(dir);
  fs::remove(log_);
  std::vector<std::string> argv{MEKLO_DEVSERVER_PATH, "--port", "0", "--data", (dir / "data").string(), "--edict",
                                edict.string(), "--test-mode", "--dictionary-first"};
  if (!whole) argv.insert(argv.end(), {"--ipadic", "", "--wordnet", ""});
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The test's own MEKLO_LOG is filtered out, so that the name occurs once in the environment,
  // with the value set here.
  std::vector<std::string> env{"MEKLO_LOG=info"};
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("MEKLO_LOG=")) env.emplace_back(*e);
  }
  child_ = std::make_unique<Child>(argv, env, log_);
  // The address is the first line; the whole EDICT takes minutes to build.
  const std::regex line(R"((^|\n)(http://127\.0\.0\.1:(\d+))\n)");
  std::smatch m;
  const bool up = eventually(
      [&] {
        const std::string text = read_text(log_);
        if (!std::regex_search(text, m, line)) return !child_->running();
        address_ = m[2];
        port_ = static_cast<uint16_t>(std::stoi(m[3]));
        return true;
      },
      900s);
  if (!up || port_ == 0) throw std::runtime_error("meklo-devserver did not start: " + read_text(log_));
}

// Building the whole dictionary is slow, so a finished one is kept and copied into the data
// directory before the next server starts. The cache name holds the modification time of the
// server binary, so a rebuilt server does not pick up the dictionary of an earlier build.
std::unique_ptr<DevServer> serve(const fs::path& dir, const fs::path& edict, bool whole, std::vector<std::string> extra) {
  const fs::path cache =
      fs::path(MEKLO_E2E_CACHE) /
      fmt::format("dictionary-{}",
                  static_cast<uint64_t>(fs::last_write_time(MEKLO_DEVSERVER_PATH).time_since_epoch().count()));
  fs::create_directories(dir / "data");
  if (whole && fs::exists(cache)) fs::copy(cache, dir / "data/dictionary", fs::copy_options::recursive);
  auto server = std::make_unique<DevServer>(dir, edict, whole, std::move(extra));
  if (whole && !fs::exists(cache)) {
    // The copy is made under another name in the same directory and renamed when complete. If it
    // is interrupted, only the .tmp directory remains, which the next attempt removes, and never a
    // partial cache under the final name.
    const fs::path scratch = cache.string() + ".tmp";
    fs::remove_all(scratch);
    fs::create_directories(cache.parent_path());
    fs::copy(dir / "data/dictionary", scratch, fs::copy_options::recursive);
    // The dictionaries of earlier server builds go: each is gigabytes.
    for (const auto& old : fs::directory_iterator(cache.parent_path())) {
      // This removes whatever else lies in the directory, so nothing unrelated can be kept under
      // MEKLO_E2E_CACHE.
      if (old.path() != scratch) fs::remove_all(old.path());
    }
    fs::rename(scratch, cache);
  }
  return server;
}

// No response or any status but 200 gives a JSON null. A 200 whose body is not JSON gives a
// discarded value instead of a throw, since parse is told not to use exceptions.
nlohmann::json DevServer::get(const std::string& path, const std::string& token) const {
  httplib::Client client("127.0.0.1", port_);
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  auto res = client.Get(path, headers);
  if (!res || res->status != 200) return nullptr;
  return nlohmann::json::parse(res->body, nullptr, false);
}

// Returns the HTTP status, or -1 if no response came at all.
int DevServer::post(const std::string& path, const std::string& json) const {
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Post(path, json, "application/json");
  return res ? res->status : -1;
}

int DevServer::del(const std::string& path) const {
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Delete(path);
  return res ? res->status : -1;
}

fs::path sample_edict(const fs::path& dir, size_t stride, const std::vector<std::string>& words) {
  std::vector<std::string> heads;
  for (const auto& w : words) {
    gsize written = 0;
    gchar* euc = g_convert(w.c_str(), -1, "EUC-JP", "UTF-8", nullptr, &written, nullptr);
    if (!euc) throw std::runtime_error("cannot write " + w + " in EUC-JP");
    // The file is compared byte by byte in its own encoding. The space after the word makes it
    // match a whole headword: 犬 selects its own entry but not 犬小屋.
    heads.emplace_back(std::string(euc, written) + " ");
    g_free(euc);
  }
  fs::create_directories(dir);
  const auto path = dir / "edict";
  std::ifstream in("/usr/share/edict/edict", std::ios::binary);
  if (!in) throw std::runtime_error("no /usr/share/edict/edict (Debian's edict package)");
  std::ofstream out(path, std::ios::binary);
  std::string text;
  for (size_t i = 0; std::getline(in, text); ++i) {
    bool wanted = i % stride == 0;
    for (const auto& h : heads) wanted = wanted || text.starts_with(h);
    if (wanted) out << text << '\n';
  }
  return path;
}

fs::path program_copy(const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(MEKLO_EXE, to, fs::copy_options::overwrite_existing);
  return to;
}


std::string next_version_of_same_length(const std::string& version) {
  std::string next = version;
  for (size_t i = next.size(); i-- > 0;) {
    if (!std::isdigit(static_cast<unsigned char>(next[i]))) continue;
    if (next[i] != '9') {
      ++next[i];
      return next;
    }
    next[i] = '0';
  }
  throw std::runtime_error("no higher version of the same length than " + version);
}

// The bundle is the built program itself, so that the device runs the very
// program under test once it has updated. A second executable built at
// another version would need the library parts that embed the configuration
// built twice; a patch of the embedded text to one of the same length
// changes nothing else. The page keeps its own copy of the configuration
// (compressed among its assets), so its account footer still names the
// build's version.
void program_at_version(const fs::path& to, const std::string& next) {
  const std::string current = meklo_lib::config::version();
  // A text of another length would shift all the bytes after it in the executable.
  if (next.size() != current.size()) throw std::runtime_error("a version of another length: " + next);
  std::string bytes = read_text(MEKLO_EXE);
  // The configuration's member, so that no other text that looks like a
  // version is touched.
  const std::string from = "\"version\": \"" + current + "\"";
  const std::string into = "\"version\": \"" + next + "\"";
  size_t patched = 0;
  // Each copy of the member is patched. The search resumes behind the replacement, so it also ends
  // when next equals the current version and the replacement itself would match again.
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + into.size())) {
    bytes.replace(at, from.size(), into);
    ++patched;
  }
  // Without this check a change in how the configuration is embedded would yield a bundle that
  // still reports the old version.
  if (patched == 0) throw std::runtime_error(fmt::format("{} does not hold {}", MEKLO_EXE, from));
  write_file(to, bytes, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

namespace {

// Runs an X tool of the display to its end; its output, or a throw.
std::string x_tool(const std::vector<std::string>& argv) {
  // The process id and the counter give each call a file of its own, since Child appends to its
  // output file and old text would mix with the result.
  static int calls = 0;
  const fs::path out = fs::temp_directory_path() / fmt::format("meklo-e2e-x-{}-{}.out", ::getpid(), ++calls);
  const int status = run(argv, inherited({"DISPLAY", "XAUTHORITY", "PATH", "HOME"}), out);
  std::string text = read_text(out);
  fs::remove(out);
  if (status != 0) throw std::runtime_error(fmt::format("{} failed ({}): {}", argv[0], status, text));
  return text;
}

// xdotool prints one window id per line; the first is used if the process shows several.
std::string window_of(pid_t pid) {
  const std::string found = x_tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
  const std::string first = found.substr(0, found.find('\n'));
  if (first.empty()) throw std::runtime_error(fmt::format("no shown window of {}", pid));
  return first;
}

}  // namespace

// Returns null and sets why if IBus or Anthy is not installed or the engine does not come up,
// which lets a caller tell a missing setup from a failed test. On a late failure im goes out of
// scope and its Child stops the daemon.
std::unique_ptr<InputMethod> InputMethod::start(const fs::path& dir, std::string& why) {
  if (!fs::exists("/usr/bin/ibus-daemon") || !fs::exists("/usr/share/ibus/component/anthy.xml")) {
    why = "no IBus with Anthy on this machine (./dev setup installs them)";
    return nullptr;
  }
  fs::create_directories(dir);
  // The engine is a Python program of the system's: its Python comes first.
  const char* path = std::getenv("PATH");
  std::vector<std::string> env{"HOME=" + dir.string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
                               "XDG_CACHE_HOME=" + (dir / "cache").string(),
                               std::string("PATH=/usr/bin:/bin:") + (path ? path : "")};
  for (auto& e : inherited({"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"})) env.push_back(std::move(e));
  auto im = std::unique_ptr<InputMethod>(new InputMethod());
  im->daemon_ = std::make_unique<Child>(std::vector<std::string>{"ibus-daemon", "--replace", "--xim", "--panel=disable"},
                                        env, dir / "ibus.log");
  const fs::path out = dir / "ibus-command.out";
  // The daemon needs time before it takes commands, so setting the engine is retried. A failed set
  // still counts if the query after it succeeds and the file holds exactly anthy and a newline. A
  // daemon that has exited ends the wait early, which is why running() is asked again below.
  const bool engaged = eventually([&] {
    if (!im->daemon_->running()) return true;
    fs::remove(out);
    return run({"ibus", "engine", "anthy"}, env, out) == 0 || (run({"ibus", "engine"}, env, out) == 0 && read_text(out) == "anthy\n");
  }, 30s);
  // Cleared once more, so that the address printed next stands alone in the file.
  fs::remove(out);
  if (!engaged || !im->daemon_->running() || run({"ibus", "address"}, env, out) != 0) {
    why = "IBus did not take its Anthy engine: " + read_text(dir / "ibus.log");
    return nullptr;
  }
  std::string address = read_text(out);
  while (!address.empty() && address.back() == '\n') address.pop_back();
  // A program started with these variables talks to this daemon; the address has lost its newline
  // because it becomes part of a value.
  im->env_ = {"GTK_IM_MODULE=ibus", "XMODIFIERS=@im=ibus", "IBUS_ADDRESS=" + address};
  return im;
}

// Takes key names, pressed one after another with a pause of 80 ms, whereas type_keys takes plain
// text. Both reach whichever window has the focus, so focus_window_of comes first.
void press_keys(const std::vector<std::string>& keys) {
  std::vector<std::string> argv{"xdotool", "key", "--delay", "80"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  x_tool(argv);
}

void type_keys(const std::string& text) { x_tool({"xdotool", "type", "--delay", "80", text}); }

// The key stays down across later calls until key_up releases it.
void key_down(const std::string& key) { x_tool({"xdotool", "keydown", key}); }

void key_up(const std::string& key) { x_tool({"xdotool", "keyup", key}); }

void focus_window_of(pid_t pid) { x_tool({"xdotool", "windowfocus", "--sync", window_of(pid)}); }

// x and y count from the window's top left corner, not the screen's. Move and click are chained in
// one xdotool call, and --sync makes the click wait for the pointer to arrive.
void click_window_of(pid_t pid, int x, int y, int button) {
  x_tool({"xdotool", "mousemove", "--sync", "--window", window_of(pid), std::to_string(x), std::to_string(y), "click",
          std::to_string(button)});
}

// xclip fails when nothing owns the clipboard, and that reads as empty text. Any other failure of
// the tool, even a missing xclip, looks the same to the caller.
std::string clipboard_text() {
  try {
    return x_tool({"xclip", "-o", "-selection", "clipboard"});
  } catch (const std::exception&) {
    return "";
  }
}

void screenshot_display(const fs::path& png) {
  fs::create_directories(png.parent_path());
  if (!std::getenv("DISPLAY")) throw std::runtime_error("no DISPLAY to take a picture of");
  const auto env = inherited({"DISPLAY", "XAUTHORITY", "PATH", "HOME"});
  // The file itself is checked as well as the exit status. The tool's output is kept beside the
  // picture when this throws.
  if (run({"import", "-window", "root", png.string()}, env, png.string() + ".out") != 0 || !fs::exists(png)) {
    throw std::runtime_error("import failed: " + read_text(png.string() + ".out"));
  }
  fs::remove(png.string() + ".out");
}

Device::Device(std::string name, const fs::path& root, const DevServer& server, fs::path artifacts,
               DeviceOptions options)
    : name_(std::move(name)), home_(root / name_), exe_(std::move(options.executable)), artifacts_(std::move(artifacts)) {
  fs::create_directories(home_ / "runtime");
  // The XDG specification demands that the runtime directory be open to its owner alone.
  fs::permissions(home_ / "runtime", fs::perms::owner_all);
  // The environment is built from nothing, so that settings of the developer's own session do not
  // leak in. HOME is also the mark by which runs_here() recognises this device's processes.
  env_ = {"HOME=" + home_.string(),
          "XDG_DATA_HOME=" + (home_ / "data").string(),
          "XDG_CONFIG_HOME=" + (home_ / "config").string(),
          "XDG_CACHE_HOME=" + (home_ / "cache").string(),
          "XDG_RUNTIME_DIR=" + (home_ / "runtime").string(),
          "MEKLO_API_BASE=" + server.address(),
          "MEKLO_WEB_BASE=" + server.address(),
          // The run's own feed: nothing is offered unless it has a release.
          "MEKLO_UPDATE_ENDPOINT=" + server.address() + "/releases/desktop/{{target}}/{{arch}}/{{current_version}}",
          "MEKLO_LOG=debug",
          fmt::format("MEKLO_AGENT_PERIOD={}", AGENT_PERIOD.count()),
          "LANG=C.UTF-8",
          // Compositing on software GL: without compositing, the driver's
          // screenshot waits for a repaint that a still page never makes.
          "LIBGL_ALWAYS_SOFTWARE=1",
          "NO_AT_BRIDGE=1",
          "GIO_USE_VFS=local"};
  for (auto& e : inherited({"DISPLAY", "XAUTHORITY", "PATH", "MEKLO_TEST_MODE"})) env_.push_back(std::move(e));
  if (options.heartbeat) env_.push_back(fmt::format("MEKLO_HEARTBEAT_MS={}", options.heartbeat->count()));
  for (auto& e : options.env) {
    if (e.find('=') == std::string::npos) throw std::runtime_error("not NAME=value: " + e);
    // The name keeps its equals sign, so that replacing MEKLO_LOG= leaves a longer name such as
    // MEKLO_LOG_FILE= alone. The old entry is erased before the new one is added, so the last one
    // given wins. Overriding HOME would hide the processes from runs_here().
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env_, [&](const std::string& have) { return have.starts_with(name); });
    env_.push_back(std::move(e));
  }

  // The browser of the device: it records each address, and for the
  // sign-in page does what a browser does with its redirect.
  const fs::path browser = home_ / "bin/e2e-browser";
  write_file(browser,
             fmt::format("#!/bin/sh\n"
                         "printf '%s\\n' \"$1\" >> {}\n"
                         "location=$(curl -s -o /dev/null -w '%{{redirect_url}}' \"$1\")\n"
                         "case \"$location\" in\n"
                         "  meklo://*) exec {} \"$location\" ;;\n"
                         "esac\n",
                         quoted((home_ / "browser.log").string()), quoted(exe_.string())),
             fs::perms::owner_all);
  // This entry declares the script as a handler for web links and mimeapps.list below makes it the
  // default. Both lie under the XDG directories set in env_, so the real user's browser is not
  // affected.
  write_file(home_ / "data/applications/e2e-browser.desktop",
             fmt::format("[Desktop Entry]\nType=Application\nName=Recording browser\nExec={} %u\nNoDisplay=true\n"
                         "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n",
                         browser.string()));
  write_file(home_ / "config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\n"
             "x-scheme-handler/https=e2e-browser.desktop\n");
}

// The session goes before the driver that serves it. Agents are looked up in the process table
// because no Child here owns them; they get SIGTERM, up to five seconds, and then SIGKILL.
Device::~Device() {
  session_.reset();
  driver_.reset();
  for (pid_t pid : agents()) ::kill(pid, SIGTERM);
  eventually([this] { return agents().empty(); }, 5s);
  for (pid_t pid : agents()) ::kill(pid, SIGKILL);
}

// Devices can share one executable, so HOME tells their processes apart. The entries in environ
// are separated by null bytes and compared whole, so a home named a does not match one named ab. A
// process that has ended or cannot be read counts as not ours.
bool Device::runs_here(pid_t pid) const {
  const std::string home = "HOME=" + home_.string();
  std::istringstream in(read_text(fs::path("/proc") / std::to_string(pid) / "environ"));
  for (std::string var; std::getline(in, var, '\0');) {
    if (var == home) return true;
  }
  return false;
}

std::vector<pid_t> Device::agents() const { return programs(true); }

std::vector<pid_t> Device::windows() const { return programs(false); }

std::vector<pid_t> Device::programs(bool agents) const {
  std::vector<pid_t> out;
  for (const auto& p : meklo_lib::autostart::process_table()) {
    const bool agent = meklo_lib::autostart::is_agent(p, ::getpid(), ::getuid(), exe_);
    // Windows are what remains once agents are set aside: processes of this user that run this
    // device's executable.
    if (agents ? !agent : (agent || p.uid != ::getuid() || p.exe != exe_)) continue;
    if (runs_here(p.pid)) out.push_back(p.pid);
  }
  return out;
}

// Narrower than windows(): only a process started with --automation counts, the argument
// open_window() has the driver pass.
std::optional<pid_t> Device::window_process() const {
  for (const auto& p : meklo_lib::autostart::process_table()) {
    const bool window = p.exe == exe_ && std::ranges::find(p.args, "--automation") != p.args.end();
    if (window && runs_here(p.pid)) return p.pid;
  }
  return std::nullopt;
}

WebDriverSession& Device::open_window() {
  // The driver outlives close_window(), so a window opened again uses the same port and the same
  // session bus. Only lose_window() makes this block run anew.
  if (!driver_) {
    driver_port_ = free_port();
    // A session bus of the device's own: the program is one instance per bus.
    driver_ = std::make_unique<Child>(
        std::vector<std::string>{"dbus-run-session", "--", "WebKitWebDriver", fmt::format("--port={}", driver_port_)},
        env_, home_ / "driver.log");
    httplib::Client client("127.0.0.1", driver_port_);
    // Any HTTP reply will do here; it shows that the driver is listening.
    if (!eventually([&] { return static_cast<bool>(client.Get("/status")); }, 30s)) {
      throw std::runtime_error("WebKitWebDriver did not start: " + read_text(home_ / "driver.log"));
    }
  }
  session_ = std::make_unique<WebDriverSession>(driver_port_, exe_.string(), std::vector<std::string>{"--automation"});
  // The view's first document is the page (its load starts with the window),
  // but a session can begin before the view has told of that load, when a
  // script would run in the view's empty start document and be cut off by
  // the page: scripts wait for the page's own document.
  const bool page = eventually([&] {
    try {
      // A script can fail while the view changes documents, so an exception only means another
      // try.
      return session_->execute("return location.protocol;").get<std::string>() == "meklo:";
    } catch (const std::exception&) {
      return false;
    }
  }, 120s);
  if (!page) throw std::runtime_error("the window never showed the page: " + log());
  return *session_;
}

// Takes the window down with its driver instead of asking it to close: destroying driver_ signals
// the whole process group. The next open_window() starts a new driver on a newly chosen port.
void Device::lose_window() {
  session_.reset();
  driver_.reset();
}

// Does nothing if no session is open. The driver keeps running for the next window.
void Device::close_window() {
  if (!session_) return;
  session_->close_window();
  session_.reset();
  // Until the program has ended it holds its name on the bus, and a window
  // opened meanwhile would only hand its start over to it and leave.
  if (!eventually([this] { return windows().empty(); }, 60s)) {
    throw std::runtime_error("the window's program did not end after its window closed");
  }
}

// Blocks until the program ends and returns its status. The output is appended to the file called
// name in the device's home, so calls that share a name share the file.
int Device::run_program(const std::vector<std::string>& args, const std::string& name) {
  std::vector<std::string> argv{exe_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, env_, home_ / (name + ".out"));
}

// Needs an open window. step names both files, so using it twice replaces the earlier picture and
// text.
void Device::screenshot(const std::string& step) {
  fs::create_directories(artifacts_);
  // The picture of the page as it is now: two frames drawn since its last change.
  session_->execute_async(
      "const done = arguments[arguments.length - 1];"
      "requestAnimationFrame(() => requestAnimationFrame(() => done(null)));");
  std::ofstream(artifacts_ / (step + ".png"), std::ios::binary | std::ios::trunc) << session_->screenshot();
  // The text on screen beside it, searched for secrets with the rest.
  std::ofstream(artifacts_ / (step + ".txt"), std::ios::binary | std::ios::trunc) << page_text();
}

// Gives the element from the first successful try, or nothing once the limit has passed.
std::optional<std::string> Device::wait_for(const std::string& css, std::chrono::milliseconds limit) {
  std::optional<std::string> found;
  eventually([&] { return (found = session_->find(css)).has_value(); }, limit);
  return found;
}

bool Device::wait_for_text(const std::string& css, const std::string& text, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        // One matching element that contains the text is enough. The selector and the text travel
        // as script arguments, so quotes in them need no escaping.
        return session_
            ->execute("return Array.from(document.querySelectorAll(arguments[0])).some((e) => e.innerText.includes(arguments[1]));",
                      {css, text})
            .get<bool>();
      },
      limit);
}

std::string Device::page_text() { return session_->execute("return document.body.innerText;").get<std::string>(); }

// The addresses come in the order they were opened, one per line of the browser script's log. No
// log yet means an empty list.
std::vector<std::string> Device::browsed() const {
  std::vector<std::string> out;
  std::istringstream in(read_text(home_ / "browser.log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Reads the account from the device's own database on disk, not through the program. No database,
// a store that does not open and no account all give an empty token.
std::string Device::token() const {
  if (!fs::exists(data_dir() / "user.db")) return {};
  auto store = kavren::db::init_device(data_dir(), 1);
  if (!store) return {};
  auto account = kavren::account::get_account(*store);
  return account && *account ? (*account)->token : std::string();
}

// Reports the file and the secret's name, not its value, so the result can be printed without
// spreading the secret. The search is on raw bytes: a compressed or encoded copy is not found.
std::vector<std::string> files_holding(const std::vector<fs::path>& dirs,
                                       const std::vector<std::pair<std::string, std::string>>& secrets) {
  std::vector<std::string> found;
  auto search = [&](const fs::path& file) {
    const std::string text = read_text(file);
    for (const auto& [name, secret] : secrets) {
      // An empty secret would be found in every file, so it is skipped.
      if (!secret.empty() && text.find(secret) != std::string::npos) found.push_back(file.string() + ": " + name);
    }
  };
  for (const auto& dir : dirs) {
    std::error_code ec;
    if (fs::is_regular_file(dir, ec)) {
      search(dir);
      continue;
    }
    // Errors go into ec instead of being thrown: a directory that does not exist gives the end
    // iterator at once and adds nothing. Symbolic links are skipped, so the search stays inside
    // the given directories.
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec || it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
      search(it->path());
    }
  }
  return found;
}

}  // namespace e2e
