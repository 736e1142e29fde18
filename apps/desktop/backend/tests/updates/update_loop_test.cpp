// The update controller over this process's real environment: the agents it
// stops are real processes, the feed is the development server's, and the
// restart is the real exec of the installed program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "devserver_process.hpp"
#include "meklo/build_settings.hpp"
#include "meklo_lib/autostart.hpp"
#include "meklo_lib/modes/gui.hpp"
#include "meklo_lib/modes/gui/updater.hpp"
#include "meklo_lib/shell/application.hpp"
#include "support_testing/files.hpp"
#include "support_testing/must.hpp"
#include "support_testing/temp_dir.hpp"

extern char** environ;

namespace meklo_lib::modes::gui::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support_testing::must;

const std::string IDLE = R"(update_status {"phase":"idle","version":null})";
const std::string READY = R"(update_status {"phase":"ready","version":"0.3.0"})";

// The page's side of the event channel: what arrived, and a wait for one.
class PageEvents final : public commands::EventChannel {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(fmt::format("{} {}", event, payload_json));
    arrived_.notify_all();
  }
  bool wait_for(const std::string& line) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, 60s, [&] { return std::ranges::find(lines_, line) != lines_.end(); });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> lines_;
};

class NoBrowser final : public commands::BrowserOpener {
 public:
  support::Result<void> open(const std::string&) override { return support::Error("no browser here"); }
};

// The window before its store is registered: usage events are dropped.
class TestWindow final : public commands::AppHandle {
 public:
  std::optional<kavren::OpenedStore> store() const override { return std::nullopt; }
  std::shared_ptr<commands::PendingLoginState> pending_login() const override { return nullptr; }
  std::shared_ptr<commands::Updater> updater() const override { return nullptr; }
  std::shared_ptr<commands::DictionarySync> dictionary_sync() const override { return nullptr; }
  commands::BrowserOpener& opener() const override { return browser_; }
  commands::EventChannel& events() const override { return page; }
  support::Result<void> focus_window(std::string_view) const override { return support::Error("no window here"); }

  mutable PageEvents page;

 private:
  mutable NoBrowser browser_;
};

// This process's environment with some variables replaced.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    const bool replaced = std::ranges::any_of(set, [&](const auto& kv) { return entry.starts_with(kv.first + "="); });
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [name, value] : set) out.push_back(name + "=" + value);
  return out;
}

// A process the test starts; the constructor returns once it runs `path`
// (the exec closed the pipe), and the destructor kills what is left.
class Fixture {
 public:
  Fixture(const fs::path& path, std::vector<std::string> args, const std::vector<std::string>& env, int stdin_fd = -1) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (stdin_fd >= 0) ::dup2(stdin_fd, 0);
      int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 1);
      ::execve(path.c_str(), argv.data(), envp.data());
      const int err = errno;
      if (::write(started[1], &err, sizeof err) < 0) ::_exit(126);
      ::_exit(127);
    }
    ::close(started[1]);
    int err = 0;
    const bool failed = ::read(started[0], &err, sizeof err) > 0;
    ::close(started[0]);
    if (failed) throw std::runtime_error("cannot start " + path.string() + ": " + std::strerror(err));
  }
  ~Fixture() {
    if (!ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // "running", or how it ended.
  std::string state(bool wait = false) {
    if (ended_) return *ended_;
    int status = 0;
    if (::waitpid(pid_, &status, wait ? 0 : WNOHANG) == 0) return "running";
    ended_ = WIFSIGNALED(status) ? fmt::format("killed by {}", WTERMSIG(status))
                                 : fmt::format("exited with {}", WEXITSTATUS(status));
    return *ended_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<std::string> ended_;
};

const std::string KILLED = fmt::format("killed by {}", SIGKILL);

// A port that takes connections and never answers: a sync run against it
// waits for its request's time-out, so the process stays up meanwhile.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("silent server");
    }
    origin_ = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));
  }
  ~SilentServer() { ::close(fd_); }
  [[nodiscard]] const std::string& origin() const { return origin_; }

 private:
  int fd_ = -1;
  std::string origin_;
};

// Sets variables of this process for one test.
class EnvScope {
 public:
  explicit EnvScope(std::vector<std::pair<std::string, std::string>> set) {
    for (auto& [name, value] : set) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A copy of the built program, as an installed one would be.
fs::path installed_copy(const fs::path& dir) {
  const auto exe = dir / "app" / "meklo";
  fs::create_directories(exe.parent_path());
  fs::copy_file(MEKLO_EXE, exe);
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  return exe;
}

std::vector<std::string> home_env(const fs::path& home, const std::string& api) {
  fs::create_directories(home);
  return environment_with({{"HOME", home.string()}, {"XDG_DATA_HOME", home.string()}, {"MEKLO_API_BASE", api}});
}

// Offers 0.3.0, hands over its bytes and fails to install them.
class DiskFullFeed final : public Feed {
 public:
  support::Result<std::optional<self_update::Update>> check() override {
    self_update::Update u;
    u.version = "0.3.0";
    u.current_version = "0.2.9";
    return std::optional(u);
  }
  explicit DiskFullFeed(fs::path executable) : executable_(std::move(executable)) {}
  support::Result<self_update::Staged> download(const self_update::Update&) override {
    return self_update::stage(std::vector<uint8_t>{1, 2, 3}, executable_);
  }
  support::Result<void> install(const self_update::Update&, self_update::Staged) override {
    return support::Error("No space left on device");
  }

 private:
  fs::path executable_;
};

// Agents of this user running `exe`, as the launcher sees them.
std::vector<pid_t> agents_of(const fs::path& exe) {
  std::vector<pid_t> pids;
  for (const auto& p : autostart::process_table()) {
    if (autostart::is_agent(p, ::getpid(), ::getuid(), exe)) pids.push_back(p.pid);
  }
  return pids;
}

TEST(UpdateInstall, StopsOnlyThisProgramsAgentsAndStartsOneAgainWhenItFails) {
  support_testing::TempDir dir("update-agents");
  const auto exe = installed_copy(dir.path());
  // However the test ends, no agent of the copy outlives it: one would hold
  // the test's output open, and the test runner would wait on it.
  struct StopAgents {
    fs::path exe;
    ~StopAgents() {
      for (pid_t pid : agents_of(exe)) ::kill(pid, SIGKILL);
    }
  } stop_agents{exe};
  SilentServer silent;
  // The agent launched after the failure lives under this HOME.
  EnvScope scope({{"HOME", (dir.path() / "home").string()},
                  {"XDG_DATA_HOME", (dir.path() / "home").string()},
                  {"MEKLO_API_BASE", silent.origin()}});
  fs::create_directories(dir.path() / "home");

  Fixture agent(exe, {exe.string(), "--sync-agent"}, home_env(dir.path() / "agent", silent.origin()));
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  Fixture other("/bin/sh", {"/bin/sh", "-c", "read line", "sh", "--sync-agent"}, home_env(dir.path() / "other", ""),
                hold[0]);
  Fixture joined(exe, {exe.string(), "--sync-once", "--sync-agent=1"}, home_env(dir.path() / "joined", silent.origin()));

  auto window = std::make_shared<TestWindow>();
  auto env = process_environment({.app = window, .runtime = nullptr, .args = {exe.string()}, .executable = exe});
  env.prepare = [exe](std::chrono::seconds) -> support::Result<std::unique_ptr<Feed>> {
    return std::make_unique<DiskFullFeed>(exe);
  };
  env.spawn = [](std::function<void()> task) { task(); };
  AppUpdater updater(std::move(env));
  updater.check();
  ASSERT_EQ(updater.status(), (commands::UpdateStatus{commands::UpdatePhase::Ready, "0.3.0"}));

  auto installed = updater.install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().display(), "install update 0.3.0: No space left on device");
  EXPECT_EQ(updater.status(), commands::UpdateStatus{});
  EXPECT_EQ(window->page.lines().back(), IDLE);

  EXPECT_EQ(agent.state(true), KILLED);
  EXPECT_EQ(other.state(), "running") << "another program with the flag";
  EXPECT_EQ(joined.state(), "running") << "the flag only as part of an argument";

  // The launcher's agent is a grandchild that has not always exec'd yet.
  std::vector<pid_t> relaunched;
  for (int i = 0; i < 1000 && relaunched.empty(); ++i) {
    relaunched = agents_of(exe);
    if (relaunched.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(relaunched.size(), 1u) << "an agent runs again after the failed install";
  for (pid_t pid : relaunched) {
    EXPECT_NE(pid, agent.pid());
    ::kill(pid, SIGKILL);
  }
  ::close(hold[1]);
  ::close(hold[0]);
}

// The running 0.2.9 (this test's child, standing in for a copy of the
// program) finds 0.3.0 on the development server, downloads and verifies it,
// stops the agent, installs the bundle over the copy and restarts it with the
// same arguments; the bundle records how it was started.
TEST(UpdateLoop, EndToEndAgainstTheDevelopmentServer) {
  if (std::string_view(meklo::build_settings::DEV_UPDATE_KEY_DIR).empty()) GTEST_SKIP() << "built with a release key";
  support_testing::TempDir dir("update-loop");
  const auto record = dir.path() / "started-with";
  fs::create_directories(dir.path() / "data");
  devserver_testing::DevserverProcess server(dir.path() / "data", {"--release", "0.3.0", "--bundle", MEKLO_UPDATE_PROBE});
  const auto exe = installed_copy(dir.path());
  SilentServer silent;
  Fixture agent(exe, {exe.string(), "--sync-agent"}, home_env(dir.path() / "agent", silent.origin()));

  auto feed = self_update::built_in_config();
  feed.endpoint = fmt::format("http://127.0.0.1:{}/releases/desktop/{{{{target}}}}/{{{{arch}}}}/{{{{current_version}}}}",
                              server.port());
  feed.current_version = "0.2.9";

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int code = [&] {
      auto runtime = support::Runtime::create({});
      if (!runtime) return 2;
      auto window = std::make_shared<TestWindow>();
      shell::StateRegistry state;
      start_update_loop(state, {.app = window,
                                .runtime = *runtime,
                                .args = {exe.string(), "--flag", "two words"},
                                .feed = feed,
                                .executable = exe});
      if (!window->page.wait_for(READY)) return 4;
      auto updater = state.try_get<AppUpdater>();
      if (!updater || state.try_get<commands::Updater>().get() != updater.get()) return 5;
      ::setenv("MEKLO_PROBE_RECORD", record.c_str(), 1);
      auto installed = updater->install();  // returns only when it failed
      std::fprintf(stderr, "%s\n", installed.error().full().c_str());
      return 3;
    }();
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "2: no runtime, 3: the install failed, 4: never ready, 5: not registered";
  EXPECT_EQ(support_testing::read_file(record), exe.string() + "\n--flag\ntwo words\n");
  EXPECT_EQ(support_testing::read_file(exe), support_testing::read_file(MEKLO_UPDATE_PROBE));
  EXPECT_EQ(agent.state(true), KILLED);
}

// The downloaded bundles beside the program. A window offered an update
// that it does not install leaves none at its exit; one ended by a signal
// leaves its own, which the next start removes.
TEST(UpdateLoop, NoDownloadOutlivesTheRunsThatDidNotInstallIt) {
  if (std::string_view(meklo::build_settings::DEV_UPDATE_KEY_DIR).empty()) GTEST_SKIP() << "built with a release key";
  support_testing::TempDir dir("update-staged");
  fs::create_directories(dir.path() / "data");
  devserver_testing::DevserverProcess server(dir.path() / "data", {"--release", "0.3.0", "--bundle", MEKLO_UPDATE_PROBE});
  const auto exe = dir.path() / "app" / "meklo";
  fs::create_directories(exe.parent_path());
  auto feed = self_update::built_in_config();
  feed.endpoint = fmt::format("http://127.0.0.1:{}/releases/desktop/{{{{target}}}}/{{{{arch}}}}/{{{{current_version}}}}",
                              server.port());
  feed.current_version = "0.2.9";
  auto staged = [&] {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(exe.parent_path())) n += entry.path().filename().string().starts_with(".meklo.update-");
    return n;
  };

  // A launch offered 0.3.0: once it is ready, it closes (0) or waits for a
  // signal (1), and says it is ready on `ready`.
  auto launch = [&](bool closes, int ready) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    auto runtime = support::Runtime::create({});
    if (!runtime) ::_exit(2);
    auto window = std::make_shared<TestWindow>();
    shell::StateRegistry state;
    start_update_loop(state, {.app = window, .runtime = *runtime, .args = {exe.string()}, .feed = feed, .executable = exe});
    if (!window->page.wait_for(READY)) ::_exit(4);
    if (::write(ready, "r", 1) != 1) ::_exit(5);
    if (closes) modes::gui::end_process(0);
    for (;;) ::pause();
  };
  auto wait_ready = [](int fd) {
    char byte = 0;
    return ::read(fd, &byte, 1) == 1;
  };
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t closed = launch(true, ready[1]);
  ASSERT_TRUE(wait_ready(ready[0]));
  int status = 0;
  ASSERT_EQ(::waitpid(closed, &status, 0), closed);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(staged(), 0u) << "the closed window removed its download";

  const pid_t terminated = launch(false, ready[1]);
  ASSERT_TRUE(wait_ready(ready[0]));
  EXPECT_EQ(staged(), 1u);
  ::kill(terminated, SIGTERM);
  ASSERT_EQ(::waitpid(terminated, &status, 0), terminated);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(staged(), 1u) << "a signal leaves the download";
  ::close(ready[0]);
  ::close(ready[1]);

  // The next start, offered nothing, removes what no live run holds.
  auto runtime = must(support::Runtime::create({}));
  auto window = std::make_shared<TestWindow>();
  shell::StateRegistry state;
  UpdateLoop next{.app = window, .runtime = runtime, .args = {exe.string()}, .executable = exe};
  next.feed.endpoint = "";
  start_update_loop(state, next);
  ASSERT_TRUE(window->page.wait_for(IDLE));
  runtime->shutdown();
  EXPECT_EQ(staged(), 0u);
}

TEST(UpdateLoop, StartsOnceAndChecksAtOnce) {
  shell::StateRegistry state;
  on_window_focus(state);  // nothing registered yet: nothing happens

  auto runtime = must(support::Runtime::create({}));
  auto window = std::make_shared<TestWindow>();
  UpdateLoop loop{.app = window, .runtime = runtime, .args = {"meklo"}};
  loop.feed.endpoint = "";  // the check fails at once, before any request
  auto first = start_update_loop(state, loop);
  ASSERT_TRUE(window->page.wait_for(IDLE));
  EXPECT_EQ(start_update_loop(state, loop), first);
  EXPECT_EQ(state.try_get<commands::Updater>().get(), first.get());
  on_window_focus(state);  // the check began moments ago
  runtime->shutdown();
  EXPECT_EQ(window->page.lines(), std::vector<std::string>{IDLE});
}

}  // namespace
}  // namespace meklo_lib::modes::gui::updater
