#include "support/runtime.hpp"
#include "support/runtime_asio.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "support/log.hpp"

namespace support {
namespace {

constexpr std::string_view TARGET = "support::runtime";
constexpr std::size_t MAX_THREADS = 1024;
constexpr std::size_t DEFAULT_BLOCKING_THREADS = 512;
constexpr std::size_t DEFAULT_COMMAND_THREADS = 64;
// A blocking thread without work this long ends (all but the last one).
constexpr std::chrono::seconds BLOCKING_KEEP_ALIVE{10};
// Waits are cut into pieces this long so that a deadline never overflows the
// clock's representation.
constexpr std::chrono::nanoseconds MAX_WAIT = std::chrono::hours(24 * 365 * 100);

struct Pool {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
};

// The blocking pool: a job that finds no idle thread starts one, up to the
// cap, so a job that waits (a transfer to a silent host) never holds back
// the next one; threads left idle end after a while.
struct BlockingPool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::move_only_function<void()>> jobs;
  std::unordered_map<std::thread::id, std::thread> threads;
  // Threads that ended idle, joined by the next start or at stop.
  std::vector<std::thread> ended;
  std::size_t idle = 0;
  std::size_t max_threads = 1;
  bool stopping = false;
  Lane lane = Lane::Background;
};

// A key of spawn_coalesced while its job runs: the job asked for meanwhile.
struct Coalesced {
  std::optional<std::function<void()>> next;
};

// Which runtime the current thread belongs to, so that a shutdown from inside
// one of its own tasks neither waits for nor joins itself.
thread_local const void* current_runtime = nullptr;
thread_local bool current_on_command_lane = false;

// Runs `body`; false, with one error line, when an exception escaped it.
template <class F>
bool run_logged(std::string_view what, F&& body) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    LOG_ERROR(TARGET, "{} panicked: {}", what, e.what());
  } catch (...) {
    LOG_ERROR(TARGET, "{} panicked: unknown exception", what);
  }
  return false;
}

void run_caught(const std::function<void()>& task) { (void)run_logged("task", task); }

}  // namespace

struct Runtime::Impl {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t pending = 0;
  bool accepting = true;
  std::atomic<bool> draining{false};
  std::stop_source stop;
  std::mutex shutdown_mutex;
  std::mutex coalesced_mutex;
  std::unordered_map<std::string, Coalesced> coalesced;
  // Declared last: queued handlers dropped with the pools still reach the
  // members above.
  Pool workers;
  BlockingPool blocking;
  BlockingPool commands;

  BlockingPool& lane(Lane which) { return which == Lane::Commands ? commands : blocking; }

  void finish_one() {
    std::lock_guard lock(mutex);
    if (--pending == 0) idle.notify_all();
  }
};

namespace {

// One tracked unit of work; finishes it when dropped, run or not.
class Ticket {
 public:
  explicit Ticket(Runtime::Impl* impl) : impl_(impl) {}
  Ticket(Ticket&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}
  Ticket& operator=(Ticket&&) = delete;
  ~Ticket() {
    if (impl_ != nullptr) impl_->finish_one();
  }

 private:
  Runtime::Impl* impl_;
};

void run_pool(std::shared_ptr<Runtime::Impl> impl, boost::asio::io_context* io) {
  current_runtime = impl.get();
  // A handler posted straight to the executor may throw; the thread carries on.
  while (!run_logged("handler", [io] { io->run(); })) {
  }
}

void start_pool(const std::shared_ptr<Runtime::Impl>& impl, Pool& pool, std::size_t count) {
  pool.guard.emplace(pool.io.get_executor());
  for (std::size_t i = 0; i < count; ++i) pool.threads.emplace_back(run_pool, impl, &pool.io);
}

void stop_pool(Pool& pool) {
  pool.guard.reset();
  pool.io.stop();
  for (auto& thread : pool.threads) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // ends when the current task returns
    } else {
      thread.join();
    }
  }
}

void run_blocking(std::shared_ptr<Runtime::Impl> impl, BlockingPool* lane);

// Under the pool's lock. Throws std::system_error when no thread can start.
void start_blocking_thread(const std::shared_ptr<Runtime::Impl>& impl, BlockingPool& pool) {
  for (auto& thread : std::exchange(pool.ended, {})) thread.join();
  std::thread thread(run_blocking, impl, &pool);
  const auto id = thread.get_id();
  pool.threads.emplace(id, std::move(thread));
}

void run_blocking(std::shared_ptr<Runtime::Impl> impl, BlockingPool* lane) {
  current_runtime = impl.get();
  BlockingPool& pool = *lane;
  current_on_command_lane = pool.lane == Lane::Commands;
  std::unique_lock lock(pool.mutex);
  for (;;) {
    if (pool.stopping) return;
    if (pool.jobs.empty()) {
      ++pool.idle;
      const bool woken =
          pool.wake.wait_for(lock, BLOCKING_KEEP_ALIVE, [&] { return pool.stopping || !pool.jobs.empty(); });
      --pool.idle;
      if (!woken && pool.threads.size() > 1) {
        auto self = pool.threads.find(std::this_thread::get_id());
        pool.ended.push_back(std::move(self->second));
        pool.threads.erase(self);
        return;
      }
      continue;
    }
    auto job = std::move(pool.jobs.front());
    pool.jobs.pop_front();
    lock.unlock();
    (void)run_logged("handler", job);
    // What the job captured goes before the next one is taken.
    job = nullptr;
    lock.lock();
  }
}

void post_blocking_job(const std::shared_ptr<Runtime::Impl>& impl, Lane lane, std::move_only_function<void()> job) {
  BlockingPool& pool = impl->lane(lane);
  std::unique_lock lock(pool.mutex);
  if (pool.stopping) {
    // A shutdown from inside the runtime stopped the pool meanwhile.
    lock.unlock();
    job = nullptr;
    return;
  }
  pool.jobs.push_back(std::move(job));
  // Every queued job beyond the idle threads gets a thread of its own.
  if (pool.jobs.size() > pool.idle && pool.threads.size() < pool.max_threads) {
    try {
      start_blocking_thread(impl, pool);
    } catch (const std::system_error& e) {
      // The running threads take the job in turn.
      LOG_WARN(TARGET, "blocking thread not started ({} running): {}", pool.threads.size(), e.what());
    }
  }
  pool.wake.notify_one();
}

// Joins every blocking thread but the calling one; jobs still queued are
// dropped.
void stop_blocking(BlockingPool& pool) {
  std::deque<std::move_only_function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(pool.mutex);
    pool.stopping = true;
    dropped.swap(pool.jobs);
    threads.swap(pool.ended);
    for (auto& [id, thread] : pool.threads) threads.push_back(std::move(thread));
    pool.threads.clear();
  }
  pool.wake.notify_all();
  dropped.clear();
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // ends when the current job returns
    } else {
      thread.join();
    }
  }
}

// Tracks `task` and hands it to `post` unless the runtime is shutting down.
template <class Post>
bool post_tracked(Runtime::Impl& impl, std::function<void()> task, Post&& post) {
  {
    std::lock_guard lock(impl.mutex);
    if (!impl.accepting) return false;
    ++impl.pending;
  }
  Ticket ticket(&impl);
  post([impl = &impl, ticket = std::move(ticket), task = std::move(task)]() mutable {
    // Finished only after the task and what it captured are gone.
    Ticket done = std::move(ticket);
    auto body = std::move(task);
    if (!impl->draining.load()) run_caught(body);
  });
  return true;
}

}  // namespace

bool on_command_lane() { return current_on_command_lane; }

std::size_t default_worker_threads() {
  std::size_t count = 0;
  // Room for machines with more CPUs than cpu_set_t holds.
  constexpr int MAX_CPUS = 8192;
  if (cpu_set_t* set = CPU_ALLOC(MAX_CPUS)) {
    const std::size_t size = CPU_ALLOC_SIZE(MAX_CPUS);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) count = static_cast<std::size_t>(CPU_COUNT_S(size, set));
    CPU_FREE(set);
  }
  if (count == 0) count = std::thread::hardware_concurrency();
  return std::max<std::size_t>(2, count);
}

Result<std::shared_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  const std::size_t workers = options.worker_threads != 0 ? options.worker_threads : default_worker_threads();
  const std::size_t blocking =
      options.blocking_threads != 0 ? options.blocking_threads : DEFAULT_BLOCKING_THREADS;
  const std::size_t commands = options.command_threads != 0 ? options.command_threads : DEFAULT_COMMAND_THREADS;
  if (workers > MAX_THREADS || blocking > MAX_THREADS || commands > MAX_THREADS) {
    return Error(fmt::format("{} worker, {} blocking and {} command threads requested; at most {} each", workers,
                             blocking, commands, MAX_THREADS));
  }
  auto impl = std::make_shared<Impl>();
  impl->blocking.max_threads = blocking;
  impl->commands.max_threads = commands;
  impl->commands.lane = Lane::Commands;
  try {
    start_pool(impl, impl->workers, workers);
    for (BlockingPool* pool : {&impl->blocking, &impl->commands}) {
      std::lock_guard lock(pool->mutex);
      start_blocking_thread(impl, *pool);
    }
  } catch (const std::system_error& e) {
    stop_pool(impl->workers);
    stop_blocking(impl->blocking);
    stop_blocking(impl->commands);
    return Error(fmt::format("start runtime threads: {}", e.what()));
  }
  return std::shared_ptr<Runtime>(new Runtime(std::move(impl)));
}

Runtime::Runtime(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() { shutdown(); }

bool Runtime::spawn(std::function<void()> task) {
  return post_tracked(*impl_, std::move(task),
                      [this](auto handler) { boost::asio::post(impl_->workers.io, std::move(handler)); });
}

bool Runtime::spawn_blocking_detached(std::function<void()> job, Lane lane) {
  return post_tracked(*impl_, std::move(job),
                      [this, lane](auto handler) { post_blocking_job(impl_, lane, std::move(handler)); });
}

namespace {

struct CoalescedRelease {
  CoalescedRelease(Runtime::Impl* impl, std::string key) : impl(impl), key(std::move(key)) {}
  CoalescedRelease(const CoalescedRelease&) = delete;
  CoalescedRelease& operator=(const CoalescedRelease&) = delete;
  ~CoalescedRelease() {
    if (!armed) return;
    std::lock_guard lock(impl->coalesced_mutex);
    impl->coalesced.erase(key);
  }
  Runtime::Impl* impl;
  std::string key;
  bool armed = true;
};

}  // namespace

bool Runtime::spawn_coalesced(std::string key, std::function<void()> job) {
  {
    std::lock_guard lock(impl_->coalesced_mutex);
    if (auto running = impl_->coalesced.find(key); running != impl_->coalesced.end()) {
      // Replaced, not queued: one job more covers every ask since it began.
      running->second.next = std::move(job);
      return true;
    }
    impl_->coalesced.emplace(key, Coalesced{});
  }
  // One tracked job runs the first body and each one asked for while it ran.
  auto runner = [impl = impl_.get(), key, job = std::move(job)]() mutable {
    for (;;) {
      (void)run_logged("coalesced job", job);
      job = nullptr;
      std::lock_guard lock(impl->coalesced_mutex);
      auto entry = impl->coalesced.find(key);
      if (impl->draining.load() || !entry->second.next) {
        impl->coalesced.erase(entry);
        return;
      }
      job = std::move(*entry->second.next);
      entry->second.next.reset();
    }
  };
  // The key is released also when the runner is dropped unrun (a shutdown).
  auto release = std::make_shared<CoalescedRelease>(impl_.get(), std::move(key));
  return spawn_blocking_detached([runner = std::move(runner), release]() mutable {
    release->armed = false;
    runner();
  });
}

namespace {

// A timer of its own strand, so that a cancel from a stop request's thread
// never races the wait.
struct Delayed {
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using Callback = std::stop_callback<std::function<void()>>;

  explicit Delayed(boost::asio::io_context& io) : strand(boost::asio::make_strand(io)), timer(strand) {}

  // Holds the timer only weakly: a stop request after the wait has ended
  // finds nothing to cancel.
  static std::function<void()> canceller(const std::shared_ptr<Delayed>& delayed) {
    return [strand = delayed->strand, weak = std::weak_ptr(delayed)] {
      boost::asio::post(strand, [weak] {
        if (auto live = weak.lock()) live->timer.cancel();
      });
    };
  }

  Strand strand;
  boost::asio::steady_timer timer;
  std::optional<Callback> on_stop;
  std::optional<Callback> on_shutdown;
};

}  // namespace

bool Runtime::spawn_after(std::chrono::nanoseconds delay, std::stop_token stop, std::function<void(bool)> task) {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    if (!impl.accepting) return false;
    ++impl.pending;
  }
  auto delayed = std::make_shared<Delayed>(impl.workers.io);
  delayed->timer.expires_after(std::clamp(delay, std::chrono::nanoseconds(0), MAX_WAIT));
  Ticket ticket(&impl);
  auto on_fire = [impl = &impl, delayed, ticket = std::move(ticket), stop, runtime_stop = impl.stop.get_token(),
                  task = std::move(task)](const boost::system::error_code& error) mutable {
    // The timer and its stop callbacks go before the ticket is finished.
    Ticket done = std::move(ticket);
    auto body = std::move(task);
    delayed.reset();
    if (impl->draining.load()) return;
    const bool elapsed = !error && !stop.stop_requested() && !runtime_stop.stop_requested();
    run_caught([&] { body(elapsed); });
  };
  boost::asio::post(delayed->strand, [delayed, on_fire = std::move(on_fire)]() mutable {
    delayed->timer.async_wait(std::move(on_fire));
  });
  // Registered after the wait was queued, so that a cancel always follows it.
  delayed->on_stop.emplace(stop, Delayed::canceller(delayed));
  delayed->on_shutdown.emplace(impl.stop.get_token(), Delayed::canceller(delayed));
  return true;
}

void Runtime::post_blocking(std::function<void()> job, Lane lane) {
  // Refused: the job is dropped here and its future reports the cancellation.
  spawn_blocking_detached(std::move(job), lane);
}

void Runtime::wait_idle() {
  std::unique_lock lock(impl_->mutex);
  impl_->idle.wait(lock, [&] { return impl_->pending == 0; });
}

bool Runtime::wait_idle_for(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->idle.wait_for(lock, std::clamp(timeout, std::chrono::nanoseconds(0), MAX_WAIT),
                              [&] { return impl_->pending == 0; });
}

void Runtime::shutdown() {
  Impl& impl = *impl_;
  std::lock_guard serial(impl.shutdown_mutex);
  {
    std::lock_guard lock(impl.mutex);
    if (!impl.accepting) return;
    impl.accepting = false;
  }
  impl.draining = true;
  impl.stop.request_stop();
  if (current_runtime != &impl) {
    std::unique_lock lock(impl.mutex);
    impl.idle.wait(lock, [&] { return impl.pending == 0; });
  }
  stop_pool(impl.workers);
  stop_blocking(impl.blocking);
  stop_blocking(impl.commands);
}

std::stop_token Runtime::stop_token() const { return impl_->stop.get_token(); }

boost::asio::io_context::executor_type detail::RuntimeAsio::executor(const Runtime& runtime) {
  return runtime.impl_->workers.io.get_executor();
}

bool Sleeper::sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  const auto now = steady_now();
  if (deadline <= now) return !stop.stop_requested();
  return sleep_for(deadline - now, std::move(stop));
}

namespace {

class RealSleeper final : public Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    while (duration > std::chrono::nanoseconds(0)) {
      const auto piece = std::min(duration, MAX_WAIT);
      wake.wait_for(lock, stop, piece, [] { return false; });
      if (stop.stop_requested()) return false;
      duration -= piece;
    }
    return !stop.stop_requested();
  }

  [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }

  void after(Runtime& runtime, std::chrono::nanoseconds duration, std::stop_token stop,
             std::function<void(bool)> then) override {
    runtime.spawn_after(duration, std::move(stop), std::move(then));
  }
};

}  // namespace

void Sleeper::after(Runtime& runtime, std::chrono::nanoseconds duration, std::stop_token stop,
                    std::function<void(bool)> then) {
  runtime.spawn([this, duration, stop = std::move(stop), then = std::move(then)] { then(sleep_for(duration, stop)); });
}

Sleeper& real_sleeper() {
  static RealSleeper sleeper;
  return sleeper;
}

FakeSleeper::FakeSleeper() = default;

FakeSleeper::FakeSleeper(ManualClock& clock) : clock_(&clock) {}

bool FakeSleeper::sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) {
  std::lock_guard lock(mutex_);
  requests_.push_back(duration);
  if (stop.stop_requested()) return false;
  if (remaining_) {
    if (*remaining_ == 0) return false;
    --*remaining_;
  }
  if (duration > std::chrono::nanoseconds(0)) {
    if (clock_ != nullptr) {
      clock_->advance(duration);
    } else {
      own_now_ += duration;
    }
  }
  return true;
}

std::chrono::steady_clock::time_point FakeSleeper::steady_now() const {
  std::lock_guard lock(mutex_);
  return clock_ != nullptr ? clock_->steady_now() : own_now_;
}

void FakeSleeper::cancel_after(std::size_t sleeps) {
  std::lock_guard lock(mutex_);
  remaining_ = sleeps;
}

std::vector<std::chrono::nanoseconds> FakeSleeper::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void run_interval(std::chrono::nanoseconds period, std::stop_token stop, Sleeper& sleeper,
                  const std::function<void()>& tick) {
  // Deadlines are fixed from the start, so overdue ticks fire back to back.
  auto next = sleeper.steady_now();
  while (!stop.stop_requested() && sleeper.sleep_until(next, stop)) {
    tick();
    next += period;
  }
}

namespace {

struct Interval {
  Runtime& runtime;
  std::chrono::nanoseconds period;
  std::stop_token stop;
  Sleeper& sleeper;
  std::function<void()> tick;
  std::chrono::steady_clock::time_point next;
};

void schedule_tick(const std::shared_ptr<Interval>& interval) {
  if (interval->stop.stop_requested()) return;
  const auto now = interval->sleeper.steady_now();
  const auto wait = interval->next > now ? interval->next - now : std::chrono::nanoseconds(0);
  interval->sleeper.after(interval->runtime, wait, interval->stop, [interval](bool elapsed) {
    if (!elapsed || interval->stop.stop_requested()) return;
    interval->tick();
    interval->next += interval->period;
    schedule_tick(interval);
  });
}

}  // namespace

void spawn_interval(Runtime& runtime, std::chrono::nanoseconds period, std::stop_token stop, Sleeper& sleeper,
                    std::function<void()> tick) {
  auto interval = std::make_shared<Interval>(
      Interval{runtime, period, std::move(stop), sleeper, std::move(tick), sleeper.steady_now()});
  schedule_tick(interval);
}

struct StoppableTask::State {
  std::stop_source source;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;

  void mark_done() {
    std::lock_guard lock(mutex);
    done = true;
    ended.notify_all();
  }
};

namespace {

// Shared by every copy of the task's closure: the task has ended when the last
// copy is gone, whether it ran, threw, or was dropped unrun.
struct DoneOnDrop {
  std::shared_ptr<StoppableTask::State> state;
  ~DoneOnDrop() { state->mark_done(); }
};

}  // namespace

StoppableTask StoppableTask::start(Runtime& runtime, std::function<void(std::stop_token)> body) {
  StoppableTask handle;
  handle.state_ = std::make_shared<State>();
  auto marker = std::make_shared<DoneOnDrop>(handle.state_);
  runtime.spawn([state = handle.state_, marker = std::move(marker),
                 runtime_stop = runtime.stop_token(), body = std::move(body)] {
    std::stop_callback link(runtime_stop, [&state] { state->source.request_stop(); });
    body(state->source.get_token());
  });
  return handle;
}

StoppableTask& StoppableTask::operator=(StoppableTask&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

StoppableTask::~StoppableTask() { stop(); }

void StoppableTask::request_stop() {
  if (state_) state_->source.request_stop();
}

void StoppableTask::wait() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->ended.wait(lock, [&] { return state_->done; });
}

void StoppableTask::stop() {
  request_stop();
  wait();
}

bool StoppableTask::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

}  // namespace support
