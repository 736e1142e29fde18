/*
 * Exercises the task runtime with real threads, and its timing logic mostly with a fake clock.
 * Work enters through the spawn functions onto worker threads, background blocking threads or the
 * separate commands' lane, and each test waits for it with wait_idle, join or a future before
 * checking results. Latches and condition variables force the wanted interleaving instead of
 * sleeps, and waits that could hang are mostly bounded by PROMPT. Sleepers are passed into the
 * interval functions, so hours of schedule run at once. Several tests swap the process-wide log
 * sink and put back a null one afterwards.
 */
#include "support/runtime.hpp"
#include "support/runtime_asio.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "support/log.hpp"
#include "support_testing/must.hpp"

namespace support {
namespace {

using namespace std::chrono_literals;

// Generous bound for "returns promptly": far below any real timeout under
// test, far above scheduling noise under sanitizers.
constexpr auto PROMPT = 30s;

// Unwraps the Result of Runtime::create, since a test cannot go on without a runtime.
std::shared_ptr<Runtime> make_runtime(RuntimeOptions options = {}) {
  return support_testing::must(Runtime::create(options));
}

TEST(Runtime, ManyConcurrentSpawnsFinishBeforeWaitIdle) {
  // The tasks hold references to done, which is destroyed before runtime because it is declared
  // later. Waiting for idle before the test returns keeps those references valid.
  auto runtime = make_runtime({.worker_threads = 4, .blocking_threads = 2});
  std::atomic<int> done = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(runtime->spawn([&] { ++done; }));
  }
  // Tasks that spawn follow-ups, and blocking jobs, count until they end too.
  for (int i = 0; i < 50; ++i) {
    runtime->spawn([&, r = runtime.get()] {
      // Each of the 50 tasks adds two: one through a chain of two further spawns, one through a
      // blocking job. With the first loop that makes 1000 + 50 * 2 = 1100, and a wait that
      // overlooked follow-up work would see less.
      r->spawn([&, r] { r->spawn([&] { ++done; }); });
      (void)r->spawn_blocking([&] { ++done; });
    });
  }
  runtime->wait_idle();
  EXPECT_EQ(done.load(), 1100);
  EXPECT_TRUE(runtime->wait_idle_for(0ns));
}

TEST(Runtime, WaitIdleForReportsARunningTask) {
  auto runtime = make_runtime({.worker_threads = 2});
  std::latch release(1);
  runtime->spawn([&] { release.wait(); });
  // A zero wait only asks for the present state. The task cannot finish before the latch opens, so
  // the answer is false whether it is still queued or already running.
  EXPECT_FALSE(runtime->wait_idle_for(0ns));
  release.count_down();
  EXPECT_TRUE(runtime->wait_idle_for(PROMPT));
}

TEST(Runtime, SpawnBlockingReturnsValuesAndErrors) {
  auto runtime = make_runtime({.worker_threads = 2, .blocking_threads = 2});

  auto value = join(runtime->spawn_blocking([] { return 42; }));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 42);

  // The unique_ptr makes the closure move-only, so this compiles only if the runtime never copies
  // its jobs.
  auto moved = join(runtime->spawn_blocking([p = std::make_unique<int>(7)] { return *p; }));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, 7);

  auto nothing = join(runtime->spawn_blocking([] {}));
  EXPECT_TRUE(nothing.has_value());

  auto failed = join(runtime->spawn_blocking([]() -> Result<int> { return Error("disk full"); }));
  // There are two layers of result: the outer one says whether the job ran to its end, the inner
  // one is what the job returned. A returned Error is therefore an outer success, while an
  // exception below becomes an outer error.
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  EXPECT_EQ(failed->error().full(), "disk full");

  auto threw = join(runtime->spawn_blocking([]() -> int { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(threw.has_value());
  EXPECT_EQ(threw.error().full(), "task panicked: boom");

  // An exception that is not a std::exception has no message to quote, so a fixed text stands in.
  auto threw_other = join(runtime->spawn_blocking([] { throw 5; }));
  ASSERT_FALSE(threw_other.has_value());
  EXPECT_EQ(threw_other.error().full(), "task panicked: unknown exception");
}

TEST(Runtime, BlockingJobsRunBesideBusyWorkers) {
  // Every worker waits for a blocking job: the pools must be separate.
  auto runtime = make_runtime({.worker_threads = 2, .blocking_threads = 1});
  std::atomic<int> answers = 0;
  for (int i = 0; i < 2; ++i) {
    runtime->spawn([&, r = runtime.get()] {
      // The worker blocks in join until the single blocking thread has answered. If both kinds of
      // work shared the two workers, both would wait here and no thread would be left to answer.
      if (join(r->spawn_blocking([] { return 1; })).value_or(0) == 1) ++answers;
    });
  }
  ASSERT_TRUE(runtime->wait_idle_for(PROMPT));
  EXPECT_EQ(answers.load(), 2);
}

TEST(Runtime, BlockingJobsThatWaitNeverHoldBackTheNextOne) {
  // Far more jobs than CPUs, each waiting until all of them run (as pushes
  // to a silent host wait beside the update check and the download).
  constexpr int JOBS = 40;
  // blocking_threads keeps its default of 512, far above the 40 jobs.
  auto runtime = make_runtime({.worker_threads = 2});
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  bool released = false;
  for (int i = 0; i < JOBS; ++i) {
    ASSERT_TRUE(runtime->spawn_blocking_detached([&] {
      std::unique_lock lock(mutex);
      ++running;
      changed.notify_all();
      // wait gives up the mutex, which is what lets the next job enter and raise running.
      changed.wait(lock, [&] { return released; });
    }));
  }
  int at_once = 0;
  {
    // Bounded: a job queued behind the waiting ones would never start.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, PROMPT, [&] { return running == JOBS; });
    // The count is taken and released is set under the same lock, before any check. Even if some
    // job never started, the others are let go and the runtime can become idle.
    at_once = running;
    released = true;
  }
  changed.notify_all();
  ASSERT_TRUE(runtime->wait_idle_for(PROMPT));
  EXPECT_EQ(at_once, JOBS) << "jobs running at once";
}

TEST(Runtime, TheCommandsLaneStartsAJobWhateverTheBackgroundHolds) {
  // The background pool full of jobs that wait (pushes to a silent host).
  auto runtime = make_runtime({.worker_threads = 2, .blocking_threads = 2});
  std::latch release(1);
  // Four jobs on two background threads: two run and two stay queued, so a job sent to the same
  // pool could not start.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(runtime->spawn_blocking_detached([&] { release.wait(); }));
  auto on_lane = runtime->spawn_blocking([] { return on_command_lane(); }, Lane::Commands);
  const bool started = on_lane.wait_for(PROMPT) == std::future_status::ready;
  // The latch opens before the ASSERT below, so a failure does not return while jobs still wait on
  // a local latch.
  release.count_down();
  ASSERT_TRUE(started) << "a job of the commands' lane waited for the background";
  EXPECT_TRUE(on_lane.get());
  // Without a lane argument a job runs in the background, where on_command_lane() must be false.
  EXPECT_FALSE(join(runtime->spawn_blocking([] { return on_command_lane(); })).value());
  ASSERT_TRUE(runtime->wait_idle_for(PROMPT));
}

TEST(Runtime, ACoalescedJobAskedForWhileItRunsRunsOnceMoreWithTheLatestBody) {
  auto runtime = make_runtime({.worker_threads = 2});
  std::mutex mutex;
  std::condition_variable changed;
  bool first_running = false;
  bool release = false;
  std::vector<int> ran;
  int at_once = 0;
  int running = 0;
  auto body = [&](int n) {
    // n is copied because it is a parameter of the outer lambda and ends when that returns; the
    // other captures are locals of the test and outlive the jobs.
    return [&, n] {
      std::unique_lock lock(mutex);
      // running counts bodies of both keys, so at_once would pass 2 if one key ever ran twice at
      // the same time.
      at_once = std::max(at_once, ++running);
      ran.push_back(n);
      first_running = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      --running;
    };
  };
  ASSERT_TRUE(runtime->spawn_coalesced("cards", body(0)));
  {
    std::unique_lock lock(mutex);
    // The asks below must arrive while body 0 is running, not while it is still queued, so the
    // test waits for its signal first.
    ASSERT_TRUE(changed.wait_for(lock, PROMPT, [&] { return first_running; }));
  }
  // A thousand asks while the first runs: one more run, with the last body.
  for (int n = 1; n <= 1000; ++n) ASSERT_TRUE(runtime->spawn_coalesced("cards", body(n)));
  // Another key runs beside it.
  ASSERT_TRUE(runtime->spawn_coalesced("reviews", body(-1)));
  bool both = false;
  {
    std::unique_lock lock(mutex);
    // Two running bodies means "cards" and "reviews" side by side: the thousand asks may not start
    // a second "cards" body while the first is held.
    both = changed.wait_for(lock, PROMPT, [&] { return running == 2; });
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(both) << "the other key's job never ran beside the first";
  ASSERT_TRUE(runtime->wait_idle_for(PROMPT));
  // The two keys finish in no fixed order, so the list is sorted before it is compared. Of the
  // thousand asks only body 1000 is left.
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<int>{-1, 0, 1000}));
  EXPECT_EQ(at_once, 2) << "one job of each key at once";

  // Once it has ended, the key starts afresh.
  ran.clear();
  ASSERT_TRUE(runtime->spawn_coalesced("cards", body(7)));
  ASSERT_TRUE(runtime->wait_idle_for(PROMPT));
  EXPECT_EQ(ran, (std::vector<int>{7}));
}

TEST(Runtime, ACoalescedJobStillQueuedAtShutdownNeverRuns) {
  auto runtime = make_runtime({.worker_threads = 1, .blocking_threads = 1});
  // The one blocking thread is busy until the shutdown, so the coalesced job
  // waits in the queue.
  ASSERT_TRUE(runtime->spawn_blocking_detached([stop = runtime->stop_token()] {
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    // The predicate is false for good, so nothing but the stop request ends this wait. The job
    // thus holds the only blocking thread until shutdown asks for the stop.
    stopped.wait(lock, stop, [] { return false; });
  }));
  std::atomic<int> runs = 0;
  ASSERT_TRUE(runtime->spawn_coalesced("cards", [&] { ++runs; }));
  // Shutdown frees the blocking thread, yet the queued job must be dropped rather than picked up
  // by it.
  runtime->shutdown();
  EXPECT_EQ(runs.load(), 0);
  EXPECT_FALSE(runtime->spawn_coalesced("cards", [&] { ++runs; }));
}

struct Collect final : log::Sink {
  std::mutex mutex;
  std::vector<std::string> lines;
  void write(const log::Record& r) override {
    // Records arrive from the runtime's own threads, so the list needs the lock.
    std::lock_guard lock(mutex);
    lines.push_back(fmt::format("{} {} {}", log::level_text(r.level), r.target, r.message));
  }
};

TEST(Runtime, ExceptionInDetachedTaskIsLoggedAndRuntimeGoesOn) {
  auto sink = std::make_shared<Collect>();
  log::replace_for_tests(sink, log::Filter::at(log::Level::Trace));
  // One worker takes the tasks in the order they were spawned, which fixes the order of the two
  // expected lines. The third task shows that the worker survives both exceptions.
  auto runtime = make_runtime({.worker_threads = 1});

  runtime->spawn([] { throw std::runtime_error("push failed"); });
  runtime->spawn([] { throw 17; });
  std::atomic<bool> ran = false;
  runtime->spawn([&] { ran = true; });
  // Idle comes before the sink is swapped and before lines is read without the lock; otherwise a
  // late record could be lost or race with the comparison.
  runtime->wait_idle();
  log::replace_for_tests(nullptr, log::Filter::at(log::Level::Error));

  EXPECT_TRUE(ran);
  EXPECT_EQ(sink->lines, (std::vector<std::string>{
                             "ERROR support::runtime task panicked: push failed",
                             "ERROR support::runtime task panicked: unknown exception",
                         }));
}

TEST(Runtime, RefusesImpossibleThreadCounts) {
  // Only the worker count is set; the 512 and 64 in the message are the defaults of the other two
  // pools. Each count is held to 1024 separately, not their sum.
  auto runtime = Runtime::create({.worker_threads = 100000});
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().full(), "100000 worker, 512 blocking and 64 command threads requested; at most 1024 each");
}

TEST(Runtime, ExecutorRunsAsioHandlers) {
  auto runtime = make_runtime({.worker_threads = 2});
  std::promise<std::thread::id> where;
  boost::asio::post(asio_executor(*runtime), [&] { where.set_value(std::this_thread::get_id()); });
  auto future = where.get_future();
  ASSERT_EQ(future.wait_for(PROMPT), std::future_status::ready);
  // A different thread id shows that the handler was handed over and not run inside post.
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST(Runtime, ShutdownStopsRunningTasksAndDropsQueuedOnes) {
  auto runtime = make_runtime({.worker_threads = 1, .blocking_threads = 1});
  // Both long sleeps must have begun before the shutdown. A task still queued at that point would
  // be dropped, and its cancelled flag would stay false.
  std::latch running(2);
  std::atomic<bool> task_cancelled = false;
  std::atomic<bool> job_cancelled = false;
  runtime->spawn([&, stop = runtime->stop_token()] {
    running.count_down();
    // sleep_for returns false when the stop token cut it short, so the flag is set only by a
    // cancelled sleep.
    task_cancelled = !real_sleeper().sleep_for(1h, stop);
  });
  auto busy_job = runtime->spawn_blocking([&, stop = runtime->stop_token()] {
    running.count_down();
    job_cancelled = !real_sleeper().sleep_for(1h, stop);
  });
  std::atomic<int> queued_ran = 0;
  for (int i = 0; i < 10; ++i) runtime->spawn([&] { ++queued_ran; });
  auto queued_job = runtime->spawn_blocking([] { return 1; });
  running.wait();

  const auto started = std::chrono::steady_clock::now();
  runtime->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, PROMPT);

  EXPECT_TRUE(task_cancelled);
  EXPECT_TRUE(job_cancelled);
  EXPECT_EQ(queued_ran.load(), 0);
  // A job already running at shutdown ends in its own way and delivers its result; the queued one
  // gets "task was cancelled" instead of leaving its future unanswered.
  EXPECT_TRUE(join(std::move(busy_job)).has_value());
  auto dropped = join(std::move(queued_job));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().full(), "task was cancelled");

  // Closed for good; a second shutdown is harmless.
  EXPECT_FALSE(runtime->spawn([&] { ++queued_ran; }));
  auto late = join(runtime->spawn_blocking([] { return 1; }));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().full(), "task was cancelled");
  EXPECT_TRUE(runtime->wait_idle_for(0ns));
  runtime->shutdown();
  EXPECT_EQ(queued_ran.load(), 0);
}

TEST(Runtime, LastReferenceDroppedInsideATask) {
  auto runtime = make_runtime({.worker_threads = 2});
  std::latch caller_let_go(1);
  std::promise<void> dropped;
  // mutable is needed so that the body can reset its captured copy.
  runtime->spawn([&, held = runtime]() mutable {
    // Waits until the test has dropped its own reference, so that held is certainly the last one
    // and the runtime is destroyed on its own worker.
    caller_let_go.wait();
    held.reset();
    dropped.set_value();
  });
  runtime.reset();
  caller_let_go.count_down();
  // The closure held the last reference; dropping it must neither hang nor
  // join the thread it runs on.
  auto future = dropped.get_future();
  ASSERT_EQ(future.wait_for(PROMPT), std::future_status::ready);
}

TEST(RealSleeper, StopsAtOnceWhenCancelled) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds duration;
  };
  // Adding the longest duration to the current time would overflow a 64-bit nanosecond count, so a
  // deadline cannot simply be computed for it.
  const Case cases[] = {{"an hour", 1h}, {"the longest duration", std::chrono::nanoseconds::max()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source source;
    std::latch entered(1);
    std::promise<bool> result;
    // Declared after the objects it refers to, so that it is joined before they are destroyed.
    std::jthread sleeper([&] {
      entered.count_down();
      result.set_value(real_sleeper().sleep_for(c.duration, source.get_token()));
    });
    // The latch only tells that the thread is about to sleep. The stop may come just before or
    // during the sleep, and both must give false.
    entered.wait();
    source.request_stop();
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(PROMPT), std::future_status::ready);
    EXPECT_FALSE(future.get());
  }
}

TEST(RealSleeper, EdgeDurations) {
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(real_sleeper().sleep_for(1h, stopped.get_token()));
  // A stop already requested wins over a duration that has already passed, whereas the same zero
  // sleep with an empty token succeeds.
  EXPECT_FALSE(real_sleeper().sleep_for(0ns, stopped.get_token()));
  EXPECT_TRUE(real_sleeper().sleep_for(0ns, {}));
  EXPECT_TRUE(real_sleeper().sleep_for(-5s, {}));
  EXPECT_TRUE(real_sleeper().sleep_until(std::chrono::steady_clock::now() - 1s, {}));
}

TEST(FakeSleeper, RecordsAndAdvancesTheClock) {
  ManualClock clock(Instant::from_unix(1'700'000'000));
  FakeSleeper sleeper(clock);
  const auto start = clock.steady_now();
  EXPECT_TRUE(sleeper.sleep_for(30s, {}));
  // Thirty seconds have passed already, so the absolute deadline of 90 s is recorded as a request
  // for 60 s.
  EXPECT_TRUE(sleeper.sleep_until(start + 90s, {}));
  EXPECT_EQ(clock.steady_now() - start, 90s);
  EXPECT_EQ(clock.now(), Instant::from_unix(1'700'000'090));

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(sleeper.sleep_for(10s, stopped.get_token()));
  // A cancelled sleep is recorded but does not move the clock.
  EXPECT_EQ(clock.steady_now() - start, 90s);

  // Allows one more sleep and makes the following one return false, as if it had been cancelled.
  sleeper.cancel_after(1);
  EXPECT_TRUE(sleeper.sleep_for(1s, {}));
  EXPECT_FALSE(sleeper.sleep_for(1s, {}));
  EXPECT_EQ(sleeper.requests(), (std::vector<std::chrono::nanoseconds>{30s, 60s, 10s, 1s, 1s}));

  // Without a clock passed in, the sleeper keeps a time of its own that advances in the same way.
  FakeSleeper unclocked;
  const auto before = unclocked.steady_now();
  EXPECT_TRUE(unclocked.sleep_for(5s, {}));
  EXPECT_EQ(unclocked.steady_now() - before, 5s);
}

TEST(RunInterval, TicksAtOnceThenEveryPeriod) {
  FakeSleeper sleeper;
  std::stop_source source;
  int ticks = 0;
  run_interval(3600s, source.get_token(), sleeper, [&] {
    if (++ticks == 5) source.request_stop();
  });
  EXPECT_EQ(ticks, 5);
  // Five ticks need only four sleeps: the first comes without a wait, and the stop in the fifth
  // ends the loop before another sleep is asked for.
  EXPECT_EQ(sleeper.requests(), (std::vector<std::chrono::nanoseconds>(4, 3600s)));
}

TEST(RunInterval, OverdueTicksFireBackToBackOnTheOriginalSchedule) {
  ManualClock clock(Instant::from_unix(0));
  FakeSleeper sleeper(clock);
  std::stop_source source;
  const auto start = clock.steady_now();
  std::vector<std::chrono::nanoseconds> tick_times;
  run_interval(1h, source.get_token(), sleeper, [&] {
    tick_times.push_back(clock.steady_now() - start);
    // The ticks due at 1h and 2h are now late, so both fire at 150min without a sleep. The next is
    // due at 3h, hence a sleep of 30min, and then the full hour returns. Counting from the late
    // tick instead would shift the whole schedule.
    if (tick_times.size() == 1) clock.advance(150min);  // a pass that overruns two ticks
    if (tick_times.size() == 5) source.request_stop();
  });
  EXPECT_EQ(tick_times, (std::vector<std::chrono::nanoseconds>{0h, 150min, 150min, 3h, 4h}));
  EXPECT_EQ(sleeper.requests(), (std::vector<std::chrono::nanoseconds>{30min, 1h}));
}

TEST(RunInterval, StopsWhenCancelled) {
  struct Case {
    const char* name;
    bool stopped_before;
    // No value sets no limit, while 0 makes the very first sleep fail. Because a tick comes before
    // each sleep, n allowed sleeps give n + 1 ticks.
    std::optional<std::size_t> sleeps_allowed;
    int expected_ticks;
  };
  const Case cases[] = {
      {"stopped before the start", true, std::nullopt, 0},
      {"cancelled during the first wait", false, 0, 1},
      {"cancelled during the third wait", false, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSleeper sleeper;
    if (c.sleeps_allowed) sleeper.cancel_after(*c.sleeps_allowed);
    std::stop_source source;
    if (c.stopped_before) source.request_stop();
    int ticks = 0;
    run_interval(1h, source.get_token(), sleeper, [&] { ++ticks; });
    EXPECT_EQ(ticks, c.expected_ticks);
  }
}

TEST(RunInterval, RealSleeperStopsPromptlyFromAnotherThread) {
  std::stop_source source;
  std::latch first_tick(1);
  std::atomic<int> ticks = 0;
  std::promise<void> returned;
  std::jthread loop([&] {
    run_interval(3600s, source.get_token(), real_sleeper(), [&] {
      // The latch may be counted down once only, so later ticks must skip it.
      if (++ticks == 1) first_tick.count_down();
    });
    returned.set_value();
  });
  first_tick.wait();
  source.request_stop();
  auto future = returned.get_future();
  ASSERT_EQ(future.wait_for(PROMPT), std::future_status::ready);
  EXPECT_EQ(ticks.load(), 1);
}

TEST(SpawnAfter, WaitsHoldNoWorkerAndEndOnTimeStopOrShutdown) {
  auto runtime = make_runtime({.worker_threads = 2, .blocking_threads = 1});
  std::stop_source cancel;
  std::atomic<int> cancelled = 0;
  std::atomic<int> elapsed_early = 0;
  // Far more hour-long waits than workers.
  for (int i = 0; i < 20; ++i) {
    // The conditional picks one of the two counters, which is then raised. elapsed is false when
    // the wait was cut short by the stop token.
    ASSERT_TRUE(runtime->spawn_after(1h, cancel.get_token(), [&](bool elapsed) { ++(elapsed ? elapsed_early : cancelled); }));
  }
  std::promise<bool> short_wait;
  // A short wait must still fire, and a plain task still find a worker, while twenty long waits
  // are pending.
  runtime->spawn_after(1ms, {}, [&](bool elapsed) { short_wait.set_value(elapsed); });
  auto fired = short_wait.get_future();
  ASSERT_EQ(fired.wait_for(PROMPT), std::future_status::ready);
  EXPECT_TRUE(fired.get());
  std::promise<void> ran;
  runtime->spawn([&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(PROMPT), std::future_status::ready);

  cancel.request_stop();
  // Already stopped: runs at once with false.
  runtime->spawn_after(1h, cancel.get_token(), [&](bool elapsed) { ++(elapsed ? elapsed_early : cancelled); });
  ASSERT_TRUE(runtime->wait_idle_for(PROMPT));
  // Twenty pending waits and the one started after the stop: each runs its task exactly once, with
  // false.
  EXPECT_EQ(cancelled.load(), 21);
  EXPECT_EQ(elapsed_early.load(), 0);

  // Shutdown ends a pending wait without running its task.
  std::atomic<bool> late = false;
  runtime->spawn_after(1h, {}, [&](bool) { late = true; });
  // Shutdown is called from another thread than the one that made the runtime; joining it makes
  // the checks below come after it has returned.
  std::jthread stopper([&] { runtime->shutdown(); });
  stopper.join();
  EXPECT_FALSE(late.load());
  EXPECT_FALSE(runtime->spawn_after(0ns, {}, [](bool) {}));
}

TEST(SpawnInterval, TicksAsTasksOnTheOriginalSchedule) {
  auto runtime = make_runtime({.worker_threads = 2});
  ManualClock clock(Instant::from_unix(0));
  FakeSleeper sleeper(clock);
  // An allowance of four gives four ticks here, while run_interval above gets three ticks out of
  // two allowed sleeps.
  sleeper.cancel_after(4);
  const auto start = clock.steady_now();
  std::vector<std::chrono::nanoseconds> tick_times;
  spawn_interval(*runtime, 1h, {}, sleeper, [&] {
    // tick_times has no lock: the body relies on the ticks running one after another, and the test
    // reads the list only once the runtime is idle.
    tick_times.push_back(clock.steady_now() - start);
    if (tick_times.size() == 1) clock.advance(150min);
  });
  ASSERT_TRUE(runtime->wait_idle_for(PROMPT));
  EXPECT_EQ(tick_times, (std::vector<std::chrono::nanoseconds>{0h, 150min, 150min, 3h}));

  // The machine's sleeper: a stop ends the schedule during its wait.
  std::stop_source source;
  std::atomic<int> ticks = 0;
  spawn_interval(*runtime, 1h, source.get_token(), real_sleeper(), [&] { ++ticks; });
  std::promise<void> free_worker;
  runtime->spawn([&] { free_worker.set_value(); });
  ASSERT_EQ(free_worker.get_future().wait_for(PROMPT), std::future_status::ready);
  source.request_stop();
  ASSERT_TRUE(runtime->wait_idle_for(PROMPT));
  // The stop may arrive before the first tick has run or during the hour after it, so both 0 and 1
  // are right.
  EXPECT_LE(ticks.load(), 1);
}

TEST(Runtime, DefaultWorkersFollowTheAffinityMask) {
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  std::vector<std::size_t> seen;
  // sched_getaffinity reads the calling thread's mask: a thread of its own.
  std::jthread probe([&] {
    // The mask is changed on this thread alone and goes away with it, so the other tests keep
    // their CPUs.
    cpu_set_t original;
    ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
    int first = -1;
    int second = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && second < 0; ++cpu) {
      // Remembers the first two permitted CPUs; the numbers need not start at 0 or be consecutive
      // when the process itself is restricted.
      if (!CPU_ISSET(cpu, &original)) continue;
      (first < 0 ? first : second) = cpu;
    }
    ASSERT_GE(first, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    seen.push_back(default_worker_threads());
    // Three CPUs are above the floor of 2, so only then does the result show the mask itself. On a
    // smaller machine this step is skipped and seen holds one entry.
    if (second >= 0 && CPU_COUNT(&original) >= 3) {
      cpu_set_t three;
      CPU_ZERO(&three);
      int taken = 0;
      for (int cpu = 0; cpu < CPU_SETSIZE && taken < 3; ++cpu) {
        if (!CPU_ISSET(cpu, &original)) continue;
        CPU_SET(cpu, &three);
        ++taken;
      }
      ASSERT_EQ(::sched_setaffinity(0, sizeof three, &three), 0);
      seen.push_back(default_worker_threads());
    }
  });
  probe.join();
  // An ASSERT inside the lambda leaves only the lambda, so an early failure there would show up
  // here as an empty list.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], 2u);  // one CPU, and the floor of 2
  if (seen.size() > 1) {
    EXPECT_EQ(seen[1], 3u);
  }
  EXPECT_GE(cpus, 1);
}

TEST(StoppableTask, StopCancelsTheTaskAndWaitsForIt) {
  auto runtime = make_runtime({.worker_threads = 2});
  std::atomic<int> refreshes = 0;
  std::atomic<bool> ended = false;
  std::latch refreshed(1);
  auto task = StoppableTask::start(*runtime, [&](std::stop_token stop) {
    while (true) {
      if (++refreshes == 1) refreshed.count_down();
      // The 30 s sleep gives way to the stop token, which is why a single refresh is expected.
      if (!real_sleeper().sleep_for(30s, stop)) break;
    }
    ended = true;
  });
  refreshed.wait();
  EXPECT_FALSE(task.finished());
  task.stop();
  // No wait is needed before this check: stop() returns only after the body has ended.
  EXPECT_TRUE(ended);
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(refreshes.load(), 1);
  task.stop();  // again: nothing to do
  EXPECT_TRUE(runtime->wait_idle_for(PROMPT));
}

TEST(StoppableTask, EndsOnAllPaths) {
  auto runtime = make_runtime({.worker_threads = 2});

  auto by_itself = StoppableTask::start(*runtime, [](std::stop_token) {});
  by_itself.wait();
  EXPECT_TRUE(by_itself.finished());

  auto sink = std::make_shared<Collect>();
  log::replace_for_tests(sink, log::Filter::at(log::Level::Error));
  auto throwing = StoppableTask::start(*runtime, [](std::stop_token) { throw std::runtime_error("x"); });
  throwing.wait();
  // Lets everything around the task end, its log line included, before the sink is swapped and its
  // lines are counted.
  runtime->wait_idle();
  log::replace_for_tests(nullptr, log::Filter::at(log::Level::Error));
  EXPECT_EQ(sink->lines.size(), 1u);

  StoppableTask empty;
  EXPECT_TRUE(empty.finished());
  empty.stop();

  // Dropping the handle stops and waits; a moved-from handle owns nothing.
  std::atomic<bool> ended = false;
  {
    auto first = StoppableTask::start(*runtime, [&](std::stop_token stop) {
      real_sleeper().sleep_for(1h, stop);
      ended = true;
    });
    StoppableTask second = std::move(first);
    // The move leaves first with nothing to stop, so at the closing brace second alone cancels the
    // hour-long sleep and waits. ended lives outside the block because the body still writes to it
    // then.
    EXPECT_TRUE(first.finished());
  }
  EXPECT_TRUE(ended);
}

TEST(StoppableTask, RuntimeShutdownStopsItAndLateStartsNeverRun) {
  auto runtime = make_runtime({.worker_threads = 1});
  std::latch started(1);
  auto task = StoppableTask::start(*runtime, [&](std::stop_token stop) {
    started.count_down();
    real_sleeper().sleep_for(1h, stop);
  });
  std::atomic<bool> queued_ran = false;
  // The only worker is held by the first task, so this one stays queued until the shutdown drops
  // it. Its handle must still report finished, or a later stop or wait on it would hang.
  auto queued = StoppableTask::start(*runtime, [&](std::stop_token) { queued_ran = true; });
  started.wait();
  runtime->shutdown();
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(queued.finished());
  EXPECT_FALSE(queued_ran);

  // Starting on a closed runtime gives a handle that is finished from the beginning.
  auto late = StoppableTask::start(*runtime, [&](std::stop_token) { queued_ran = true; });
  EXPECT_TRUE(late.finished());
  EXPECT_FALSE(queued_ran);
}

}  // namespace
}  // namespace support
