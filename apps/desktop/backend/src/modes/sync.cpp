#include "meklo_lib/modes/sync.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <charconv>
#include <cstdlib>

#include "kavren/db.hpp"
#include "kavren/dict/artifact.hpp"
#include "kavren/dict/leftovers.hpp"
#include "kavren/dict/replicator.hpp"
#include "kavren/settings.hpp"
#include "kavren/health.hpp"
#include "kavren/sync/dictionaries.hpp"
#include "kavren/sync/pass.hpp"
#include "meklo_lib/crash_report.hpp"
#include "meklo_lib/config.hpp"
#include "meklo/build_settings.hpp"
#include "meklo_lib/logger.hpp"
#include "meklo_lib/modes/store.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "zintral/host_breaker.hpp"
#include "support/time.hpp"

namespace meklo_lib::modes::sync {
namespace {

constexpr std::string_view TARGET = "meklo_lib::modes::sync";
constexpr std::string_view AGENT_STAMP = "agent_synced_at";
constexpr std::string_view LAUNCH_STAMP = "gui_launched_at";

// The sync modes hold one connection: they run one pass at a time.
constexpr uint32_t SYNC_POOL_SIZE = 1;

// Both files checked before a pass writes to them. The user database is
// never replaced: damage there stops the pass's writes (see damage.hpp). It
// is small, and nobody waits on these checks: its check compares every
// index with its table too. True when the user database is damaged.
bool check_store(const kavren::OpenedStore& store, const kavren::sync::Reporter& reporter) {
  if (kavren::health::check_user_database(store, store.health(), reporter, kavren::health::CheckDepth::Full)) {
    return true;
  }
  // The dictionary is data the server has: marked, it is provisioned again
  // by this pass, before a search finds the damage.
  kavren::health::check_dictionary(store, store.health());
  return false;
}

}  // namespace

support::Result<kavren::OpenedStore> open_pool() {
  return modes::open_store(config::app_data_dir(), SYNC_POOL_SIZE, TARGET);
}

void log_progress(kavren::sync::SyncProgress record) {
  LOG_DEBUG(TARGET, "sync progress: {}", kavren::sync::debug_text(record));
}

void drop_progress(kavren::sync::SyncProgress) {}

kavren::sync::Reporter reporter(support::Runtime& runtime) {
  return {runtime, [](const support::Error& error, const kavren::sync::CrashTags& tags) {
            crash_report::capture_error(error, tags);
          }};
}

bool run_sync_pass(const kavren::OpenedStore& store, const kavren::sync::ProgressCallback& progress,
                   const kavren::sync::Reporter& reporter, const support::Clock& clock) {
  // One bound for both halves: a host that failed the cards is not asked
  // for the dictionary in the same pass.
  zintral::HostBreaker breaker(clock);
  kavren::sync::sync_flashcards(store, store.health(), progress, reporter, clock, breaker);
  return kavren::sync::sync_dictionaries(store, store.health(), progress, reporter,
                                         {.clock = &clock, .breaker = &breaker});
}

support::Result<void> stamp_agent_sync(const kavren::KavrenPool& store, const support::Clock& clock) {
  return kavren::settings::set(store, AGENT_STAMP, support::to_settings_text(clock.now()));
}

bool dormant(const kavren::KavrenPool& store, const support::Clock& clock) {
  auto stamp = kavren::settings::get(store, LAUNCH_STAMP);
  if (!stamp) {
    LOG_WARN(TARGET, "launch stamp: {}", stamp.error());
    return false;
  }
  if (!*stamp) return false;
  auto launched = support::parse_rfc3339(**stamp);
  if (!launched) return false;
  auto now = clock.now();
  if (*launched >= now) return false;
  return now - *launched > std::chrono::nanoseconds(DORMANCY);
}

void agent_tick(const kavren::OpenedStore& store, const std::function<void()>& pass,
                const kavren::sync::Reporter& reporter, const support::Clock& clock) {
  if (dormant(store, clock)) {
    LOG_INFO(TARGET, "sync agent tick skipped: no GUI launch in {} days", DORMANCY_DAYS);
    return;
  }
  LOG_INFO(TARGET, "sync agent tick");
  // The store moved away since the last tick (set aside by the window, or by
  // hand): this tick runs on the one at the path now.
  (void)kavren::health::follow_user_database(store, store.health());
  if (check_store(store, reporter)) {
    LOG_INFO(TARGET, "sync agent tick skipped: the user database is damaged");
    release_idle_memory(store);
    return;
  }
  // A run killed since the last tick left the plaintext artifact behind.
  kavren::dict::leftovers::remove_between_passes(store, store.health());
  pass();
  if (store.health().user_damaged()) {
    LOG_INFO(TARGET, "sync agent tick ended: the user database is damaged");
    release_idle_memory(store);
    return;
  }
  if (auto stamped = stamp_agent_sync(store, clock); !stamped) {
    LOG_WARN(TARGET, "sync stamp: {}", stamped.error());
  }
  LOG_INFO(TARGET, "sync agent tick complete");
  release_idle_memory(store);
}

void release_idle_memory(const kavren::KavrenPool& store) {
  // The agent's one connection, idle until the next tick.
  if (auto conn = store.get()) (*conn)->release_memory();
  ::malloc_trim(0);
}

std::chrono::seconds agent_period(const config::EnvLookup& env) {
  if (!meklo::build_settings::ADDRESS_OVERRIDES) return AGENT_PERIOD;
  auto text = env("MEKLO_AGENT_PERIOD");
  if (!text || text->empty()) return AGENT_PERIOD;
  int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
  if (ec != std::errc() || end != text->data() + text->size() || seconds <= 0) {
    LOG_WARN(TARGET, "MEKLO_AGENT_PERIOD is not a number of seconds; the agent runs hourly");
    return AGENT_PERIOD;
  }
  return std::chrono::seconds(seconds);
}

void agent_loop(const kavren::OpenedStore& store, std::stop_token stop, support::Sleeper& sleeper,
                const support::Clock& clock, const std::function<void()>& pass,
                const kavren::sync::Reporter& reporter, std::chrono::seconds period,
                const std::function<void()>& before_tick) {
  support::run_interval(period, std::move(stop), sleeper, [&] {
    if (before_tick) before_tick();
    agent_tick(store, pass, reporter, clock);
  });
}

support::Result<std::optional<int>> lock_agent(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  const auto path = data_dir / "sync-agent.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return support::Error(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<int>(fd);
  const int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return std::optional<int>();
  return support::Error(fmt::format("lock {}: {}", path.string(), std::strerror(err)));
}

support::Result<RunningProgram> RunningProgram::of_this_process() {
  struct stat running {};
  if (::stat("/proc/self/exe", &running) != 0) {
    return support::Error(fmt::format("the running program: {}", std::strerror(errno)));
  }
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return support::Error(fmt::format("the running program's path: {}", ec.message()));
  constexpr std::string_view DELETED = " (deleted)";
  if (auto text = path.string(); text.ends_with(DELETED)) path = text.substr(0, text.size() - DELETED.size());
  return RunningProgram{path, running.st_dev, running.st_ino};
}

bool RunningProgram::replaced() const {
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) return false;  // removed: nothing to start in its place
  return now.st_dev != device || now.st_ino != inode;
}

namespace {

// Replaces this agent with the program now at `program.path`; returns only
// when the exec failed. The lock's descriptor closes with the exec, and the
// new agent takes it.
void restart_agent(const RunningProgram& program) {
  LOG_INFO(TARGET, "sync agent's program was replaced; starting the new one");
  std::string path = program.path.string();
  std::string flag = "--sync-agent";
  char* argv[] = {path.data(), flag.data(), nullptr};
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execv(path.c_str(), argv);
  LOG_WARN(TARGET, "sync agent restart: {}", std::strerror(errno));
}

}  // namespace

void run_sync_agent() {
  (void)logger::init("sync-agent");
  auto lock = lock_agent(config::app_data_dir());
  if (!lock) {
    LOG_WARN(TARGET, "sync agent lock: {}", lock.error());
  } else if (!*lock) {
    LOG_INFO(TARGET, "another sync agent is running; this one exits");
    return;
  }
  auto program = RunningProgram::of_this_process();
  if (!program) LOG_WARN(TARGET, "sync agent: {}", program.error());
  auto runtime = support::Runtime::create({});
  if (!runtime) {
    LOG_ERROR(TARGET, "sync agent runtime: {}", runtime.error());
    std::exit(1);
  }
  auto store = open_pool();
  if (!store) {
    LOG_ERROR(TARGET, "sync agent db init: {}", store.error());
    std::exit(1);
  }
  // The calling thread is the agent's task: the loop never returns.
  const auto reports = reporter(**runtime);
  const support::Clock& clock = support::system_clock();
  agent_loop(*store, std::stop_token{}, support::real_sleeper(), clock,
             [&] { run_sync_pass(*store, drop_progress, reports, clock); }, reports, agent_period(config::process_env()),
             [&] {
               if (program && program->replaced()) restart_agent(*program);
             });
}

void run_sync_once() {
  (void)logger::init("sync-once");
  auto runtime = support::Runtime::create({});
  if (!runtime) {
    LOG_ERROR(TARGET, "sync once runtime: {}", runtime.error());
    std::exit(1);
  }
  auto ran = [&]() -> support::Result<void> {
    auto store = TRY(open_pool());
    const auto reports = reporter(**runtime);
    // A damaged file is said by the checks, once; this run only fails.
    if (check_store(store, reports)) return support::Error("the user database is damaged; nothing was synced");
    // A replacement that waits for another process is no failure that a
    // later pass would do better; any other end of the pass is.
    const bool waits = run_sync_pass(store, log_progress, reports, support::system_clock());
    if (store.health().user_damaged()) return support::Error("the user database is damaged; the pass stopped writing to it");
    if (store.health().dictionary_damaged() && !waits) {
      return support::Error("the dictionary is damaged and was not provisioned again; the next pass tries again");
    }
    if (waits) {
      LOG_WARN(TARGET, "the dictionary is damaged; the one downloaded to replace it waits for another process to let "
               "go of the damaged file");
    }
    return stamp_agent_sync(store);
  }();
  if (!ran) {
    LOG_ERROR(TARGET, "sync once failed: {}", ran.error());
    // The reports of this run go out before it ends without its guard.
    crash_report::flush();
    std::exit(1);
  }
  LOG_INFO(TARGET, "sync once complete");
  (*runtime)->shutdown();
}

}  // namespace meklo_lib::modes::sync
