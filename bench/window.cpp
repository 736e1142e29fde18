// The window under a virtual display (the benchmark starts one of its own when
// there is no display):
//
//   EmptyPageShown       a window with an empty page from the app's scheme, until it has loaded: the floor
//   FirstCommandAnswered a window with the embedded page and the program's dispatcher, until the page's first
//                        program command is answered back on the main thread
//   BridgeRoundTrip      calls from the page, one after another, of a command answered at once and of one that
//                        runs as a task on a store; the median and 90th percentile of one round trip are counters
//   ProgramResident      the built program in a fresh HOME: start to "setup complete", and the resident memory
//                        of its window process and of the web process some seconds after
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kavren/db.hpp"
#include "meklo_lib/commands/dispatcher.hpp"
#include "meklo_lib/modes/gui/shell_app.hpp"
#include "meklo_lib/shell/application.hpp"
#include "meklo_lib/shell/context.hpp"
#include "meklo_lib/shell/window.hpp"
#include "support/runtime.hpp"
#include "support_testing/must.hpp"
#include "support_testing/temp_dir.hpp"
#include "process_memory.hpp"
#include "window_pieces.hpp"

namespace {

namespace fs = std::filesystem;
using support_testing::must;
using SteadyClock = std::chrono::steady_clock;
using namespace meklo_lib;

using bench::spin_until;
using bench::window_options;

class IdleUpdater final : public commands::Updater {
 public:
  [[nodiscard]] commands::UpdateStatus status() const override { return {}; }
  support::Result<void> install() override { return support::Error("no update is ready to install"); }
};

// The program's dispatcher over a fresh store, as the window has it after set-up.
struct Program {
  support_testing::TempDir dir;
  std::shared_ptr<support::Runtime> runtime = must(support::Runtime::create());
  std::shared_ptr<shell::StateRegistry> state = std::make_shared<shell::StateRegistry>();
  std::shared_ptr<modes::gui::ShellApp> app = std::make_shared<modes::gui::ShellApp>(state);
  std::shared_ptr<const commands::CommandDispatcher> dispatcher;

  Program() {
    state->manage(std::make_shared<kavren::OpenedStore>(must(kavren::db::init_device(dir.path(), 4))));
    state->manage(std::make_shared<commands::PendingLoginState>());
    state->manage<commands::Updater>(std::make_shared<IdleUpdater>());
    dispatcher = std::make_shared<const commands::CommandDispatcher>(
        commands::Services{.app = app, .runtime = runtime, .web_base = "http://127.0.0.1:9"});
  }
  ~Program() { runtime->shutdown(); }
};

void EmptyPageShown(benchmark::State& state) {
  auto fixture = bench::empty_page();
  for (auto _ : state) {
    const auto start = SteadyClock::now();
    auto window = bench::loaded_window(fixture.table());
    if (!window) state.SkipWithError("the empty page did not load");
    state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - start).count());
    window.reset();
  }
}

void FirstCommandAnswered(benchmark::State& state) {
  Program program;
  const auto dispatch = modes::gui::command_dispatcher(program.dispatcher);
  for (auto _ : state) {
    // Outlives the iteration: the page's later calls may answer after it.
    struct Seen {
      std::mutex mutex;
      std::optional<std::string> first;
      std::atomic<bool> answered{false};
    };
    auto seen = std::make_shared<Seen>();
    shell::Dispatcher watched = [dispatch, seen](shell::CommandCall call, shell::CommandReply reply) {
      const std::string name = call.cmd;
      return dispatch(std::move(call), [seen, name, reply](shell::CommandAnswer a) {
        reply(std::move(a));
        std::lock_guard lock(seen->mutex);
        if (!seen->first) seen->first = name;
        seen->answered = true;
      });
    };
    const auto start = SteadyClock::now();
    auto window = shell::Window::create(nullptr, window_options(shell::embedded_assets(), watched));
    window->load();
    if (!spin_until([&] { return seen->answered.load(); })) state.SkipWithError("the page answered no command");
    state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - start).count());
    {
      std::lock_guard lock(seen->mutex);
      if (seen->first) state.SetLabel(*seen->first);
    }
    // Let the page's other first calls end before the window goes.
    spin_until([] { return false; }, std::chrono::seconds(1));
    window.reset();
    program.runtime->wait_idle();
  }
}

void BridgeRoundTrip(benchmark::State& state, const char* command) {
  constexpr int CALLS = 500;
  const bool floor = std::string_view(command) == "floor";
  Program program;
  auto fixture = bench::empty_page();
  // The page calls again as soon as an answer arrives, so the time between
  // two calls reaching the program is one whole round trip (the page's own
  // clock is too coarse for it).
  std::vector<SteadyClock::time_point> arrivals;
  const auto dispatch = modes::gui::command_dispatcher(program.dispatcher);
  shell::Dispatcher timed = [&arrivals, dispatch, floor](shell::CommandCall call, shell::CommandReply reply) {
    arrivals.push_back(SteadyClock::now());
    // The floor: the bridge alone, answering null on the spot.
    if (floor) return reply("null"), true;
    return dispatch(std::move(call), std::move(reply));
  };
  auto window = shell::Window::create(nullptr, window_options(fixture.table(), timed));
  window->load();
  spin_until([&] { return !webkit_web_view_is_loading(window->view()); });
  const std::string body = fmt::format(R"js(
    for (let i = 0; i < {}; i++) await window.webkit.messageHandlers.meklo.postMessage({{cmd: "{}", args: {{}}}});
    return null;)js",
                                       CALLS, command);
  std::vector<double> trips_us;
  for (auto _ : state) {
    arrivals.clear();
    const auto start = SteadyClock::now();
    meklo_test::run_js(window->view(), body, std::chrono::milliseconds(0));
    state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - start).count() / CALLS);
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
      trips_us.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
    }
  }
  std::ranges::sort(trips_us);
  if (!trips_us.empty()) {
    state.counters["median_us"] = trips_us[trips_us.size() / 2];
    state.counters["p90_us"] = trips_us[trips_us.size() * 9 / 10];
  }
  window.reset();
}

void ProgramResident(benchmark::State& state) {
  for (auto _ : state) {
    support_testing::TempDir home;
    const fs::path log = home.path() / "data/meklo/log/meklo.log";
    const auto start = SteadyClock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<std::string> env{"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                   "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
                                   "MEKLO_API_BASE=http://127.0.0.1:9", "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                   "NO_AT_BRIDGE=1"};
      for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "PATH", "XAUTHORITY"}) {
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
      }
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(MEKLO_EXE), nullptr};
      ::execve(MEKLO_EXE, argv, envp.data());
      ::_exit(127);
    }
    const auto deadline = SteadyClock::now() + std::chrono::seconds(60);
    while (bench::read_text(log).find("setup complete") == std::string::npos && SteadyClock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - start).count());
    // The page has loaded and settled by then.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    state.counters["window_rss_MiB"] = bench::status_mib(pid, "VmRSS:");
    double web = 0;
    for (pid_t child : bench::processes([&](pid_t, const std::string& cmd, const std::string&, pid_t parent) {
           return parent == pid && cmd.find("WebKitWebProcess") != std::string::npos;
         })) {
      web += bench::status_mib(child, "VmRSS:");
    }
    state.counters["web_process_rss_MiB"] = web;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The agent that the set-up started is the only process with this HOME.
    const std::string home_var = "HOME=" + home.path().string();
    for (pid_t agent : bench::processes([&](pid_t, const std::string& cmd, const std::string& env, pid_t) {
           return cmd.find("--sync-agent") != std::string::npos &&
                  std::string_view(env).find(home_var + '\0') != std::string_view::npos;
         })) {
      ::kill(agent, SIGKILL);
    }
  }
}

BENCHMARK(EmptyPageShown)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(FirstCommandAnswered)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK_CAPTURE(BridgeRoundTrip, floor, "floor")->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BridgeRoundTrip, get_update_status, "get_update_status")
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BridgeRoundTrip, count_cards, "count_cards")->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(3);
BENCHMARK(ProgramResident)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  bench::in_session(argc, argv);
  gtk_init(nullptr, nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
