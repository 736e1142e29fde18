// The process's task runtime: a worker pool for tasks, two blocking pools
// (background jobs, and the lane of the commands that wait on the server),
// coalesced jobs, cancellable sleeps and interval schedules.
//
// What runs where, and what bounds it (keep to this when adding work):
// - Workers (spawn, spawn_after, spawn_interval): code that does not wait
//   long. A wait is a timer that holds no thread. Sized from the CPUs, so a
//   task that blocks takes a worker from every command of the page.
// - The background pool (spawn_blocking, spawn_blocking_detached, and
//   spawn_coalesced): network transfers, installs, sync passes, pushes. A
//   job that finds no idle thread starts one, so jobs never wait on each
//   other; the cap (blocking_threads) is a safeguard, not the normal path.
//   Work that grows with the user's data never starts a job per item: a
//   push after a local change is a coalesced job of its kind (one running,
//   one more asked for), which sends every dirty row of that kind.
// - The commands' lane (Lane::Commands): only the commands of the page that
//   wait on the server. Background work never runs there, so however much
//   of it waits on a silent host a command still starts at once; its own
//   cap (command_threads) bounds what the page can ask for at once.
// - Below both, the HTTP client lets only a few transfers reach one host at
//   once (fewer for background work than for the commands' lane) and
//   shares one connection cache, so a silent host costs a fixed number of
//   descriptors however many jobs wait on it.
// Cancellation is cooperative through std::stop_token.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/clock.hpp"
#include "support/error.hpp"

namespace support {

namespace detail {
struct RuntimeAsio;
}

struct RuntimeOptions {
  // 0 picks the default: one per CPU this process may run on, at least 2 (a
  // task may wait for another task it started).
  std::size_t worker_threads = 0;
  // The most blocking jobs that run at once; 0 picks the default of 512.
  // A job that finds no idle thread starts one, so jobs that wait never hold
  // back each other; threads left idle end after a while, all but one.
  std::size_t blocking_threads = 0;
  // The most jobs of the commands' lane that run at once; 0 picks the
  // default of 64. Threads start and end as in the blocking pool.
  std::size_t command_threads = 0;
};

// Where a blocking job runs: with the background work, or in the lane of the
// commands that wait on the server, which background work cannot fill.
enum class Lane { Background, Commands };

// True on a thread of a runtime's commands' lane.
bool on_command_lane();

class Runtime {
 public:
  // A thread that cannot be started is an error, not an abort.
  static Result<std::shared_ptr<Runtime>> create(RuntimeOptions options = {});

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts down. May run inside one of the runtime's own tasks (when a task
  // held the last reference); it then does not wait for that task.
  ~Runtime();

  // Runs `task` on a worker, detached. An exception escaping it is logged at
  // error level and swallowed. False (and `task` dropped) once shut down.
  bool spawn(std::function<void()> task);

  // Runs `job` on the blocking pool of `lane`, detached, with spawn's
  // logging of an escaping exception: for network transfers and other long
  // waits.
  bool spawn_blocking_detached(std::function<void()> job, Lane lane = Lane::Background);

  // Runs `job` on the background pool unless a job of the same `key` is
  // running: then `job` replaces any job of that key already waiting and
  // runs once the running one has ended. So at most one job of a key runs
  // and one waits, however often it is asked for. Tracked like spawn; false
  // (and `job` dropped) once shut down.
  bool spawn_coalesced(std::string key, std::function<void()> job);

  // Runs `task` on a worker once `delay` has passed, holding no thread while
  // it waits. `task` gets false instead when `stop` (or the runtime's stop) was
  // requested first; it then runs at once. Tracked like spawn. False (and
  // `task` dropped) once shut down.
  bool spawn_after(std::chrono::nanoseconds delay, std::stop_token stop, std::function<void(bool)> task);

  // Runs `job` on the blocking pool of `lane`. The future holds its value
  // or its exception; it is broken (see join) when the job never ran because
  // the runtime shut down first.
  template <class F>
  auto spawn_blocking(F&& job, Lane lane = Lane::Background) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(job));
    auto future = task->get_future();
    post_blocking([task = std::move(task)] { (*task)(); }, lane);
    return future;
  }

  // Waits until every task and blocking job spawned so far, and those they
  // spawned, has finished. Never call it from inside a task of this runtime.
  void wait_idle();
  // As wait_idle, for at most `timeout`; true when idle.
  bool wait_idle_for(std::chrono::nanoseconds timeout);

  // Stops accepting work, asks running tasks to stop (stop_token()), drops
  // queued work that has not started, waits for running work and joins the
  // threads. Idempotent.
  void shutdown();

  // Requested when the runtime shuts down; long-running tasks watch it.
  [[nodiscard]] std::stop_token stop_token() const;

  struct Impl;

 private:
  friend struct detail::RuntimeAsio;
  explicit Runtime(std::shared_ptr<Impl> impl);
  void post_blocking(std::function<void()> job, Lane lane);

  std::shared_ptr<Impl> impl_;
};

// The outcome of a spawned job as a value: its result, "task panicked: …"
// when it threw, "task was cancelled" when it never ran.
template <class R>
Result<R> join(std::future<R> future) {
  try {
    if constexpr (std::is_void_v<R>) {
      future.get();
      return ok();
    } else {
      return future.get();
    }
  } catch (const std::future_error& e) {
    if (e.code() == std::future_errc::broken_promise) return Error("task was cancelled");
    return Error(fmt::format("task panicked: {}", e.what()));
  } catch (const std::exception& e) {
    return Error(fmt::format("task panicked: {}", e.what()));
  } catch (...) {
    return Error("task panicked: unknown exception");
  }
}

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits for `duration` (none when not positive). False when `stop` was
  // requested before or during the wait, true when the time has passed.
  virtual bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) = 0;
  // The monotonic time this sleeper's waits are measured on.
  [[nodiscard]] virtual std::chrono::steady_clock::time_point steady_now() const = 0;

  // Waits until `deadline` on steady_now(); no wait when it has passed.
  bool sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop);

  // The wait of sleep_for without a thread held: `then` runs as a task on
  // `runtime` with what sleep_for would have returned. This one runs
  // sleep_for in a task; the machine's sleeper uses a timer.
  virtual void after(Runtime& runtime, std::chrono::nanoseconds duration, std::stop_token stop,
                     std::function<void(bool)> then);
};

// Waits on the machine's monotonic clock; a stop request wakes it at once.
Sleeper& real_sleeper();

// For tests: every sleep returns at once, as if its time had passed, and is
// recorded. With a clock, each completed sleep advances it by the duration.
// Thread-safe.
class FakeSleeper final : public Sleeper {
 public:
  FakeSleeper();
  explicit FakeSleeper(ManualClock& clock);

  bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override;
  [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override;

  // After `sleeps` more completed sleeps, every further sleep returns false
  // as if cancelled: lets a test end a loop that never ends by itself.
  void cancel_after(std::size_t sleeps);

  // Every requested duration, in order, cancelled ones included.
  [[nodiscard]] std::vector<std::chrono::nanoseconds> requests() const;

 private:
  mutable std::mutex mutex_;
  ManualClock* clock_ = nullptr;
  std::chrono::steady_clock::time_point own_now_{};
  std::vector<std::chrono::nanoseconds> requests_;
  std::optional<std::size_t> remaining_;
};

// Calls `tick` at once and then on a fixed schedule every `period` after the
// start, measured on the sleeper's clock. A tick that overruns does not shift
// the schedule: each overdue tick fires at once until it has caught up.
// Returns when `stop` is requested (checked before every tick and during
// every wait). `period` must be positive.
void run_interval(std::chrono::nanoseconds period, std::stop_token stop, Sleeper& sleeper,
                  const std::function<void()>& tick);

// run_interval as tasks on `runtime`: no thread is held between ticks, each
// tick runs as a task of its own. `sleeper` outlives the schedule.
void spawn_interval(Runtime& runtime, std::chrono::nanoseconds period, std::stop_token stop, Sleeper& sleeper,
                    std::function<void()> tick);

// The default worker count: the CPUs in this process's affinity mask (the
// machine's count when it cannot be read), at least 2.
std::size_t default_worker_threads();

// One background task on a runtime with its own stop source. stop() asks it
// to stop and waits for it; the owner outlives the task. Runtime shutdown
// also requests the stop.
class StoppableTask {
 public:
  StoppableTask() = default;
  // When the runtime no longer accepts work the task never runs and the
  // handle is finished at once.
  static StoppableTask start(Runtime& runtime, std::function<void(std::stop_token)> body);

  StoppableTask(StoppableTask&&) noexcept = default;
  StoppableTask& operator=(StoppableTask&& other) noexcept;
  ~StoppableTask();

  // Asks the task to stop; returns at once, also when it has finished.
  void request_stop();
  // Waits for the task to end (by itself or after request_stop).
  void wait();
  // request_stop() then wait(). Never call it from inside the task itself.
  void stop();
  // True when there is no task or it has ended.
  [[nodiscard]] bool finished() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace support
