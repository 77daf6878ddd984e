#include "platform/runtime/runtime.hpp"

#include "platform/runtime/common_clock.hpp"
#include "platform/runtime/detail/task_end.hpp"
#include "platform/runtime/detail/thread_start.hpp"
#include "tests/support/block_within.hpp"
#include "tests/support/time_limit.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
namespace rt = corvane::runtime;

namespace {

// Sets a flag when destroyed, to see that an aborted task unwinds.
struct Unwound {
  std::atomic<bool>* flag;
  ~Unwound() { *flag = true; }
};

// `running`, when given, is counted down once the guard is in place.
rt::Task<void> wait_forever(rt::Receiver<int> rx, std::atomic<bool>* unwound,
                            std::latch* running = nullptr) {
  Unwound guard{unwound};
  if (running != nullptr) running->count_down();
  co_await rx.recv();
}

// A runtime with one worker held by a task that never awaits anything and one pool thread held
// by a job that never returns, both until release() (or the end of the process: an abandoned
// thread still holds the latches after its test). Returns once both are stuck.
struct Stuck {
  std::unique_ptr<rt::Runtime> runtime = std::make_unique<rt::Runtime>();
  std::shared_ptr<std::latch> release_latch = std::make_shared<std::latch>(1);

  Stuck() {
    auto started = std::make_shared<std::latch>(2);
    runtime->spawn([](std::shared_ptr<std::latch> started,
                      std::shared_ptr<std::latch> release) -> rt::Task<void> {
      auto job = rt::blocking([started, release] {
        started->count_down();
        release->wait();
      });
      co_await std::move(job);
    }(started, release_latch));
    runtime->spawn([](std::shared_ptr<std::latch> started,
                      std::shared_ptr<std::latch> release) -> rt::Task<void> {
      started->count_down();
      release->wait();
      co_return;
    }(started, release_latch));
    corvane::test::wait_within(*started, 60s, "a stuck task and a stuck job");
  }
  ~Stuck() {
    runtime.reset();
    release();
  }
  void release() {
    if (!release_latch->try_wait()) release_latch->count_down();
  }
};

}  // namespace

TEST(VirtualTime, GrowingWaitsRunWithoutWaiting) {
  rt::Runtime runtime{rt::Runtime::virtual_time()};
  auto wall_start = std::chrono::steady_clock::now();
  auto waits = runtime.block_on([]() -> rt::Task<std::vector<rt::Duration>> {
    std::vector<rt::Duration> seen;
    for (auto wait : {2s, 4s, 6s}) {
      auto before = rt::now();
      co_await rt::sleep(wait);
      seen.push_back(rt::now() - before);
    }
    co_await rt::sleep(1800s);
    co_return seen;
  }());
  EXPECT_EQ(waits, (std::vector<rt::Duration>{2s, 4s, 6s}));
  // A thirtieth of the half hour it stands for, however busy the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - wall_start, 60s);
}

TEST(VirtualTime, ManualAdvanceFiresTimersInOrderIncludingOnesArmedOnTheWay) {
  rt::Runtime runtime{rt::Runtime::virtual_time(rt::AutoAdvance::no)};
  auto start = runtime.now();
  auto [tx, rx] = rt::unbounded_channel<rt::Duration>();
  runtime.spawn([](rt::UnboundedSender<rt::Duration> tx, rt::Instant start) -> rt::Task<void> {
    co_await rt::sleep(10s);
    tx.send(rt::now() - start);
    co_await rt::sleep(10s);  // armed while advance() runs
    tx.send(rt::now() - start);
    co_await rt::sleep(30s);
    tx.send(rt::now() - start);
  }(tx, start));

  runtime.advance(9s);
  EXPECT_FALSE(rx.try_recv());
  runtime.advance(16s);
  EXPECT_EQ(rx.try_recv(), 10s);
  EXPECT_EQ(rx.try_recv(), 20s);
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(runtime.now() - start, 25s);
  runtime.advance(25s);
  EXPECT_EQ(rx.try_recv(), 50s);
  // The clock handle reads the same virtual clock.
  EXPECT_EQ(runtime.clock().now() - start, 50s);
}

TEST(VirtualTime, TheCommonClockMovesWithTheRuntime) {
  rt::Runtime runtime{rt::Runtime::virtual_time()};
  auto clock = rt::common_clock(runtime, 1'700'000'000'000);
  EXPECT_EQ(clock->wall_ms(), 1'700'000'000'000u);
  runtime.block_on(rt::sleep(300s));
  EXPECT_EQ(clock->wall_ms(), 1'700'000'300'000u);
  EXPECT_EQ(clock->monotonic(), runtime.now());
}

TEST(VirtualTime, IntervalTicksAtOnceThenSkipsMissedTicks) {
  rt::Runtime runtime{rt::Runtime::virtual_time()};
  auto ticks = runtime.block_on([]() -> rt::Task<std::vector<rt::Duration>> {
    auto start = rt::now();
    rt::Interval every(10s);
    std::vector<rt::Duration> at;
    auto tick = [&]() -> rt::Task<void> {
      co_await every.tick();
      at.push_back(rt::now() - start);
    };
    co_await tick();          // immediate
    co_await tick();          // 10
    co_await rt::sleep(35s);  // busy until 45: ticks 20, 30, 40 are missed
    co_await tick();          // late tick, at once
    co_await tick();          // back on phase: 50
    co_return at;
  }());
  EXPECT_EQ(ticks, (std::vector<rt::Duration>{0s, 10s, 45s, 50s}));
}

TEST(VirtualTime, LateWakeUpsReadTheClockLateWhileIntervalsKeepTheirSchedule) {
  rt::Runtime runtime{rt::Runtime::virtual_time()};
  runtime.set_wake_lag(3ms);
  auto seen = runtime.block_on([]() -> rt::Task<std::vector<rt::Duration>> {
    const auto start = rt::now();
    std::vector<rt::Duration> at;
    co_await rt::sleep(2s);
    at.push_back(rt::now() - start);
    rt::Interval every(10s);
    const auto phase = rt::now();
    for (int i = 0; i < 3; ++i) {
      const rt::Instant due = co_await every.tick();
      at.push_back(due - phase);
      at.push_back(rt::now() - phase);
    }
    co_return at;
  }());
  EXPECT_EQ(seen, (std::vector<rt::Duration>{2003ms, 0s, 0s, 10s, 10003ms, 20s, 20003ms}));

  // Manual time: a timer due within a step but woken after it waits for the next step.
  rt::Runtime manual{rt::Runtime::virtual_time(rt::AutoAdvance::no)};
  manual.set_wake_lag(20ms);
  const auto start = manual.now();
  auto [tx, rx] = rt::unbounded_channel<rt::Duration>();
  manual.spawn([](rt::UnboundedSender<rt::Duration> tx, rt::Instant start) -> rt::Task<void> {
    co_await rt::sleep(1s);
    tx.send(rt::now() - start);
  }(tx, start));
  manual.advance(1010ms);
  EXPECT_FALSE(rx.try_recv());
  manual.set_wake_lag(0ms);  // the lag in force when the clock moves decides
  manual.advance(10ms);
  EXPECT_EQ(rx.try_recv(), 1010ms);
  EXPECT_EQ(manual.now() - start, 1020ms);
}

TEST(VirtualTime, TimeoutCancelsTheSlowSideAndPassesResultsAndErrors) {
  rt::Runtime runtime{rt::Runtime::virtual_time()};
  runtime.block_on([]() -> rt::Task<void> {
    auto start = rt::now();
    auto slow = co_await rt::timeout(5s, []() -> rt::Task<int> {
      co_await rt::sleep(10s);
      co_return 1;
    }());
    EXPECT_FALSE(slow.has_value());
    EXPECT_EQ(rt::now() - start, 5s);

    auto fast = co_await rt::timeout(5s, []() -> rt::Task<int> {
      co_await rt::sleep(1s);
      co_return 2;
    }());
    EXPECT_EQ(fast.value_or(0), 2);

    // A failure comes back at once rather than as a time-out.
    auto before = rt::now();
    EXPECT_THROW(co_await rt::timeout(5s,
                                      []() -> rt::Task<void> {
                                        co_await rt::sleep(1s);
                                        throw std::runtime_error("boom");
                                      }()),
                 std::runtime_error);
    EXPECT_EQ(rt::now() - before, 1s);
  }());
}

TEST(VirtualTime, AResultReadyAtTheDeadlineIsKept) {
  // Both sides wake at the same instant, the timer first. The body was already
  // woken when the cancellation came, so it finishes: its value must win.
  rt::Runtime runtime{rt::Runtime::virtual_time()};
  auto r = runtime.block_on([]() -> rt::Task<std::expected<int, rt::Elapsed>> {
    auto deadline = rt::now() + 5s;
    auto body = [](rt::Instant deadline) -> rt::Task<int> {
      co_await rt::yield_now();  // arm after the time-out's own timer
      co_await rt::sleep_until(deadline);
      co_return 42;
    }(deadline);
    auto result = co_await rt::timeout(5s, std::move(body));
    co_return result;
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
}

TEST(VirtualTime, BlockingJobHoldsTheClock) {
  // A blocking job is work in progress: the clock must not jump past a time-out
  // while it runs.
  rt::Runtime runtime{rt::Runtime::virtual_time()};
  auto r = runtime.block_on(rt::timeout(1s, rt::blocking([] {
                                          std::this_thread::sleep_for(30ms);
                                          return 5;
                                        })));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 5);
}

TEST(Spawn, AbortEndsAWaitingTaskAndUnwindsIt) {
  rt::Runtime runtime;
  auto [tx, rx] = rt::channel<int>(1);
  std::atomic<bool> unwound{false};
  auto handle = runtime.spawn(wait_forever(std::move(rx), &unwound));
  handle.abort();
  EXPECT_EQ(runtime.block_on(handle.join()), rt::TaskEnd::aborted);
  EXPECT_TRUE(unwound);
  EXPECT_EQ(handle.outcome(), rt::TaskEnd::aborted);
  handle.abort();  // after the end: harmless
}

TEST(Spawn, DroppingTheHandleLeavesTheTaskRunning) {
  rt::Runtime runtime{rt::Runtime::virtual_time()};
  auto [tx, rx] = rt::oneshot<int>();
  runtime.spawn([](rt::OneshotSender<int> tx) -> rt::Task<void> {
    co_await rt::sleep(1s);
    tx.send(3);
  }(std::move(tx)));
  EXPECT_EQ(runtime.block_on(rx.recv()), 3);
}

// A spawned task's failure reaches no one else, so it is logged; block_on hands its task's
// failure to the caller instead.
TEST(Spawn, OutcomesAndBlockOnErrors) {
  rt::Runtime runtime;
  testing::internal::CaptureStderr();
  auto ok = runtime.spawn([]() -> rt::Task<void> { co_return; }());
  auto bad = runtime.spawn([]() -> rt::Task<void> {
    throw std::runtime_error("task error");
    co_return;
  }());
  EXPECT_EQ(runtime.block_on(ok.join()), rt::TaskEnd::completed);
  EXPECT_EQ(runtime.block_on(bad.join()), rt::TaskEnd::failed);
  EXPECT_THROW(runtime.block_on([]() -> rt::Task<int> {
    throw std::runtime_error("x");
    co_return 1;
  }()),
               std::runtime_error);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "corvane runtime: a task failed: task error\n");
}

TEST(Blocking, RunsOffTheWorkersAndRethrows) {
  rt::Runtime runtime;
  auto [worker, pool] =
      runtime.block_on([]() -> rt::Task<std::pair<std::thread::id, std::thread::id>> {
        auto here = std::this_thread::get_id();
        auto there = co_await rt::blocking([] { return std::this_thread::get_id(); });
        co_return std::pair{here, there};
      }());
  EXPECT_NE(worker, pool);
  EXPECT_THROW(runtime.block_on(rt::blocking([]() -> int { throw std::runtime_error("disk"); })),
               std::runtime_error);
}

TEST(Blocking, AnAbortedWaiterLeavesTheJobToFinish) {
  rt::Runtime runtime;
  std::latch started(1);
  std::latch release(1);
  std::atomic<bool> job_done{false};
  auto handle = runtime.spawn(
      [](std::latch* started, std::latch* release, std::atomic<bool>* done) -> rt::Task<void> {
        auto job = rt::blocking([started, release, done] {
          started->count_down();
          release->wait();
          *done = true;
        });
        co_await std::move(job);
      }(&started, &release, &job_done));
  corvane::test::wait_within(started, 60s, "the job to start");
  handle.abort();
  EXPECT_EQ(runtime.block_on(handle.join()), rt::TaskEnd::aborted);
  EXPECT_FALSE(job_done);
  release.count_down();
  EXPECT_TRUE(runtime.shutdown(5s));
  EXPECT_TRUE(job_done);
}

// The machine refuses another thread (its limit of threads or of memory is reached): the caller's
// wait fails as a failed job's would, the job is not left queued to run later for a caller already
// told it failed, and the runtime does not count it as running.
TEST(Blocking, AThreadThatCannotBeStartedFailsTheCallerAndLeavesNothingBehind) {
  rt::Runtime runtime{rt::Runtime::virtual_time()};
  auto ran = std::make_shared<std::atomic<bool>>(false);
  {
    struct RefuseThreads {
      rt::detail::StartThread saved = rt::detail::start_pool_thread.exchange(
          [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; });
      ~RefuseThreads() { rt::detail::start_pool_thread = saved; }
    } refuse;
    // Caught in the task: rethrown here by block_on, the exception could be freed by a worker in
    // a way ThreadSanitizer cannot see ordered after the reads here (libstdc++ counts its owners).
    auto failure = runtime.block_on(
        [](std::shared_ptr<std::atomic<bool>> ran) -> rt::Task<std::optional<std::error_code>> {
          try {
            auto job = rt::blocking([ran] { *ran = true; });
            co_await std::move(job);
          } catch (const std::system_error& e) {
            co_return e.code();
          }
          co_return std::nullopt;
        }(ran));
    ASSERT_TRUE(failure.has_value()) << "the job was taken";
    EXPECT_EQ(*failure, std::errc::resource_unavailable_try_again);
  }
  // Virtual time moves on only while no blocking job is counted as running.
  auto slept = runtime.spawn(rt::sleep(1s));
  const auto ceiling = std::chrono::steady_clock::now() + 30s;
  while (!slept.is_finished() && std::chrono::steady_clock::now() < ceiling) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(slept.outcome(), rt::TaskEnd::completed);
  // The next job's thread would take a job left queued before its own.
  EXPECT_EQ(runtime.block_on(rt::blocking([] { return 7; })), 7);
  EXPECT_FALSE(*ran);
}

// The wall clock as this process reads it, stepped away from the kernel's own, as NTP or a
// resumed machine steps it: the kernel goes on measuring an absolute CLOCK_REALTIME wait by its
// own clock. Every read of CLOCK_REALTIME in the process, through the standard library's too,
// comes here.
namespace {
std::atomic<std::int64_t> g_wall_step_ns{0};

struct WallClockStep {
  explicit WallClockStep(std::chrono::nanoseconds step)
      : step_(step), unstepped_(std::chrono::system_clock::now()) {
    g_wall_step_ns = step.count();
  }
  ~WallClockStep() { g_wall_step_ns = 0; }
  // Whether the process reads the stepped clock: not where the standard library reads the clock
  // other than through clock_gettime (linked statically, say).
  static constexpr const char* kUnseen =
      "the wall clock cannot be stepped for this process: its reads do not come here";
  bool seen() const {
    const auto off = std::chrono::system_clock::now() - (unstepped_ + step_);
    return std::chrono::abs(off) < std::chrono::minutes(1);
  }
  WallClockStep(const WallClockStep&) = delete;
  WallClockStep& operator=(const WallClockStep&) = delete;

 private:
  std::chrono::nanoseconds step_;
  std::chrono::system_clock::time_point unstepped_;
};
}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* at) noexcept {
  using Real = int (*)(clockid_t, timespec*);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "clock_gettime"));
  const int result = real(clock, at);
  const std::int64_t step = g_wall_step_ns.load(std::memory_order_relaxed);
  if (result == 0 && step != 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
    constexpr std::int64_t kSecond = 1'000'000'000;
    std::int64_t ns = static_cast<std::int64_t>(at->tv_nsec) + step % kSecond;
    std::int64_t s = static_cast<std::int64_t>(at->tv_sec) + step / kSecond;
    if (ns < 0) {
      ns += kSecond;
      --s;
    } else if (ns >= kSecond) {
      ns -= kSecond;
      ++s;
    }
    at->tv_sec = static_cast<time_t>(s);
    at->tv_nsec = static_cast<long>(ns);
  }
  return result;
}

// A library's state for each thread (libcrypto keeps its error queue so, once a thread has used
// libcurl) is freed as the thread exits; the library frees its own at process exit and forgets
// the threads' then. Once shutdown returns, every blocking thread that stopped in time has
// exited, its state freed, so none is still exiting when the process ends right after. Here the
// state takes its time to go, as a thread's exit can on a busy machine.
namespace {
std::atomic<int> g_thread_states_freed{0};
void free_thread_state(void*) {
  std::this_thread::sleep_for(300ms);
  ++g_thread_states_freed;
}
}  // namespace

// Shutdown's limit is on the monotonic clock: a wall clock stepped back does not make it give up
// on the exits at once.
TEST(Shutdown, BlockingThreadsHaveExitedWhenItReturns) {
  for (const auto step : {0min, -60min}) {
    SCOPED_TRACE("the wall clock stepped by " + std::to_string(step.count()) + " min");
    const WallClockStep stepped(step);
    if (!stepped.seen()) GTEST_SKIP() << WallClockStep::kUnseen;
    g_thread_states_freed = 0;
    pthread_key_t key;
    ASSERT_EQ(::pthread_key_create(&key, &free_thread_state), 0);
    constexpr int kThreads = 3;
    {
      rt::Runtime runtime;
      // Each job waits for the others, so each has a thread of its own.
      std::latch together(kThreads + 1);
      for (int i = 0; i < kThreads; ++i) {
        runtime.spawn([](std::latch* together, pthread_key_t key) -> rt::Task<void> {
          auto job = rt::blocking([together, key] {
            ::pthread_setspecific(key, together);
            together->arrive_and_wait();
          });
          co_await std::move(job);
        }(&together, key));
      }
      together.arrive_and_wait();
      EXPECT_TRUE(runtime.shutdown(30s));
      EXPECT_EQ(g_thread_states_freed, kThreads);
    }
    ::pthread_key_delete(key);
  }
}

// With the wall clock an hour ahead, shutdown still gives up at its limit on a thread whose exit
// does not end, rather than waiting out the hour.
namespace {
struct HeldExit {
  std::latch released{1};
  std::atomic<bool> done{false};
  void release() {
    if (!released.try_wait()) released.count_down();
  }
};
// The thread's exit keeps its own reference: it may end after the test.
void hold_exit(void* held) {
  const std::unique_ptr<std::shared_ptr<HeldExit>> own(
      static_cast<std::shared_ptr<HeldExit>*>(held));
  (*own)->released.wait();
  (*own)->done = true;
}
}  // namespace

TEST(Shutdown, GivesUpAtItsLimitWithTheWallClockSteppedForward) {
  pthread_key_t key;
  ASSERT_EQ(::pthread_key_create(&key, &hold_exit), 0);
  auto held = std::make_shared<HeldExit>();
  {
    rt::Runtime runtime;
    struct LetGo {
      HeldExit& held;
      ~LetGo() { held.release(); }
    } let_go{*held};
    runtime.block_on(rt::blocking(
        [held, key] { ::pthread_setspecific(key, new std::shared_ptr<HeldExit>(held)); }));
    const WallClockStep ahead(60min);
    if (!ahead.seen()) GTEST_SKIP() << WallClockStep::kUnseen;
    auto shut = std::async(std::launch::async, [&runtime] { return runtime.shutdown(200ms); });
    const bool returned = shut.wait_for(30s) == std::future_status::ready;
    held->release();
    EXPECT_TRUE(returned) << "shutdown waited past its limit";
    EXPECT_FALSE(shut.get());
  }
  const auto ceiling = std::chrono::steady_clock::now() + 30s;
  while (!held->done && std::chrono::steady_clock::now() < ceiling) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(held->done) << "the thread left behind never ended";
  ::pthread_key_delete(key);
}

// A blocking job still running when shutdown gives up may end later while the runtime lives on
// (the process goes on to its end): its thread, which no one will join, detaches itself. The
// thread looks at itself as it exits, after the pool is done with it; ThreadSanitizer, which runs
// these tests too, would also report an ended thread left unjoined at exit.
namespace {
std::atomic<int> g_exiting_thread_detached{-1};
void note_detach_state(void*) {
  pthread_attr_t attr;
  int state = PTHREAD_CREATE_JOINABLE;
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    ::pthread_attr_getdetachstate(&attr, &state);
    ::pthread_attr_destroy(&attr);
  }
  g_exiting_thread_detached = state == PTHREAD_CREATE_DETACHED ? 1 : 0;
}
}  // namespace

TEST(Shutdown, AJobThatEndsAfterShutdownGaveUpLeavesNoThreadToJoin) {
  // Reachable until the process ends, as the companion's runtime is while it exits; its first
  // run shuts it down for good, so a repeat in the same process has nothing to run on.
  static rt::Runtime* const runtime = new rt::Runtime();
  static bool ran = false;
  if (std::exchange(ran, true)) {
    GTEST_SKIP() << "runs once in a process: its runtime, kept until the process ends, was shut "
                    "down by its first run";
  }
  g_exiting_thread_detached = -1;
  pthread_key_t key;
  ASSERT_EQ(::pthread_key_create(&key, &note_detach_state), 0);
  auto started = std::make_shared<std::latch>(1);
  auto release = std::make_shared<std::latch>(1);
  runtime->spawn([](std::shared_ptr<std::latch> started, std::shared_ptr<std::latch> release,
                    pthread_key_t key) -> rt::Task<void> {
    auto job = rt::blocking([started, release, key] {
      ::pthread_setspecific(key, started.get());
      started->count_down();
      release->wait();
    });
    co_await std::move(job);
  }(started, release, key));
  corvane::test::wait_within(*started, 60s, "the job to start");
  EXPECT_FALSE(runtime->shutdown(100ms));
  release->count_down();
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (g_exiting_thread_detached < 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(g_exiting_thread_detached, 1);
  ::pthread_key_delete(key);
}

// Tasks that a task spawns as shut-down begins on another thread are aborted too, however each
// one's start falls against the shut-down's, so shut-down need not wait out its limit for them.
TEST(Shutdown, TasksSpawnedAsItBeginsAreAbortedToo) {
  for (int round = 0; round < 20; ++round) {
    rt::Runtime runtime;
    std::atomic<int> spawned{0};
    runtime.spawn([](std::atomic<int>* spawned) -> rt::Task<void> {
      for (;;) {
        rt::spawn(rt::sleep(std::chrono::hours(1)));
        ++*spawned;
        co_await rt::yield_now();
      }
    }(&spawned));
    while (spawned < 1 + round % 5) std::this_thread::yield();
    EXPECT_TRUE(runtime.shutdown(30s)) << "round " << round;
  }
}

// A job held past the shutdown's limit, its waiter gone: what the runtime leaves behind.
namespace {
struct LeftJob {
  std::shared_ptr<std::latch> started = std::make_shared<std::latch>(1);
  std::shared_ptr<std::latch> release = std::make_shared<std::latch>(1);
  // Starts `job` on the blocking pool of `runtime`, once `release` opens, and returns once it has
  // begun to wait for that, its waiter aborted and ended.
  void start(rt::Runtime& runtime, std::function<void()> job) {
    auto handle =
        runtime.spawn([](std::shared_ptr<std::latch> started, std::shared_ptr<std::latch> release,
                         std::function<void()> job) -> rt::Task<void> {
          auto held = rt::blocking([started, release, job] {
            started->count_down();
            release->wait();
            job();
          });
          co_await std::move(held);
        }(started, release, std::move(job)));
    corvane::test::wait_within(*started, corvane::test::time_left(), "the job to start");
    handle.abort();
    (void)runtime.block_on(handle.join());
  }
  void let_go() {
    if (!release->try_wait()) release->count_down();
  }
  ~LeftJob() { let_go(); }
};
}  // namespace

// A job left behind by the shutdown goes on once released, after the Runtime it was started on
// has gone and its memory serves something else, as the end of a program has it: the runtime
// it reaches is the runtime's own, whose spawn drops the task and reports it aborted.
TEST(Shutdown, AJobLeftBehindSpawnsSafelyOnceItsRuntimeHasGone) {
  struct Spawned {
    std::optional<rt::TaskEnd> through_current;
    std::optional<rt::TaskEnd> through_spawn;
  };
  auto spawned = std::make_shared<std::promise<Spawned>>();
  auto outcome = spawned->get_future();
  LeftJob left;
  alignas(rt::Runtime) std::byte storage[sizeof(rt::Runtime)];
  auto* runtime = new (storage) rt::Runtime();
  left.start(*runtime, [spawned] {
    const auto nothing = []() -> rt::Task<void> { co_return; };
    Spawned seen;
    seen.through_current = rt::Runtime::current()->spawn(nothing()).outcome();
    seen.through_spawn = rt::spawn(nothing()).outcome();
    spawned->set_value(seen);
  });
  EXPECT_FALSE(runtime->shutdown(0ms));
  runtime->~Runtime();
  std::memset(storage, 0xa5, sizeof storage);
  left.let_go();
  ASSERT_EQ(outcome.wait_for(corvane::test::time_left()), std::future_status::ready);
  const Spawned seen = outcome.get();
  EXPECT_EQ(seen.through_current, rt::TaskEnd::aborted);
  EXPECT_EQ(seen.through_spawn, rt::TaskEnd::aborted);
}

// One worker, whose way out takes as long as its thread's exit runs `exit` with the key's value
// (set as it ran a task): a busy machine can stretch a thread's exit so, or a library's state
// for it never end. `worker_exit_limit` is how long the shutdown waits for it past its limit.
namespace {
struct SlowWorker {
  pthread_key_t key{};
  std::unique_ptr<rt::Runtime> runtime;
  SlowWorker(void (*exit)(void*), void* value, rt::Duration worker_exit_limit) {
    EXPECT_EQ(::pthread_key_create(&key, exit), 0);
    rt::Options options;
    options.worker_threads = 1;
    options.worker_exit_limit = worker_exit_limit;
    runtime = std::make_unique<rt::Runtime>(options);
    runtime->block_on([](pthread_key_t key, void* value) -> rt::Task<void> {
      ::pthread_setspecific(key, value);
      co_return;
    }(key, value));
  }
  ~SlowWorker() {
    runtime.reset();
    ::pthread_key_delete(key);
  }
};
}  // namespace

// Every task ended, the worker is joined even where a job holds the pool past the limit, and
// where its way out takes past the limit itself: none is still on its way out when the shutdown
// returns, as the process may end right after.
TEST(Shutdown, JoinsTheWorkersWhileAJobHoldsThePoolPastItsLimit) {
  g_thread_states_freed = 0;
  int value = 0;
  SlowWorker worker(&free_thread_state, &value, corvane::test::time_left());
  LeftJob left;
  left.start(*worker.runtime, [] {});
  EXPECT_FALSE(worker.runtime->shutdown(0ms));
  EXPECT_EQ(g_thread_states_freed, 1);
}

// A worker whose way out does not end holds the shutdown no longer than its limit and the
// workers' own: it is left behind, and the process is told so.
TEST(Shutdown, AWorkerWhoseExitDoesNotEndIsLeftBehind) {
  auto held = std::make_shared<HeldExit>();
  struct LetGo {
    HeldExit& held;
    ~LetGo() { held.release(); }
  } let_go{*held};
  SlowWorker worker(&hold_exit, new std::shared_ptr<HeldExit>(held), 200ms);
  auto shut = std::async(std::launch::async, [&worker] { return worker.runtime->shutdown(0ms); });
  const bool returned = shut.wait_for(30s) == std::future_status::ready;
  held->release();
  EXPECT_TRUE(returned) << "shutdown waited for the worker past its limits";
  EXPECT_FALSE(shut.get());
  EXPECT_TRUE(rt::threads_left_behind());
}

// A task that a join or a block_on has seen end is no longer live: a shutdown right after finds
// no task to wait for, and joins the worker once its way out is done, whatever the limit. Here
// the moment between the task's end and its being seen is held, as a busy machine may hold it.
namespace {
void hold_task_end() {
  std::this_thread::sleep_for(100ms);
}
}  // namespace

TEST(Shutdown, ATaskSeenToEndIsNoLongerLive) {
  struct Held {
    Held() { rt::detail::task_ending = &hold_task_end; }
    ~Held() { rt::detail::task_ending = nullptr; }
  };
  const std::pair<const char*, std::function<void(rt::Runtime&)>> cases[] = {
      {"block_on", [](rt::Runtime& runtime) { runtime.block_on(rt::yield_now()); }},
      {"join",
       [](rt::Runtime& runtime) {
         const rt::TaskHandle task = runtime.spawn(rt::yield_now());
         runtime.block_on([](rt::TaskHandle task) -> rt::Task<void> {
           const rt::TaskEnd end = co_await task.join();
           (void)end;
         }(task));
       }},
  };
  for (const auto& [name, end_a_task] : cases) {
    SCOPED_TRACE(name);
    rt::Options options;
    options.worker_exit_limit = corvane::test::time_left();
    rt::Runtime runtime(options);
    {
      const Held held;
      end_a_task(runtime);
    }
    EXPECT_TRUE(runtime.shutdown(0ms));
  }
}

// Whether a shutdown left a thread of its runtime running, as the end of the process reads it,
// each case in a process of its own: a shutdown in time, a job held past the limit, and a worker
// whose exit is held past the limit and the workers' own.
TEST(ShutdownDeathTest, TellsTheProcessWhenItLeftAThreadRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto left = [](const std::function<void(rt::Runtime&)>& run) {
    if (rt::threads_left_behind()) std::_Exit(2);
    {
      rt::Runtime runtime;
      run(runtime);
    }
    std::_Exit(rt::threads_left_behind() ? 1 : 0);
  };
  EXPECT_EXIT(left([](rt::Runtime& runtime) {
                runtime.block_on(rt::blocking([] {}));
                runtime.shutdown(corvane::test::time_left());
              }),
              testing::ExitedWithCode(0), "");
  EXPECT_EXIT(left([](rt::Runtime& runtime) {
                LeftJob left;
                left.start(runtime, [] {});
                runtime.shutdown(0ms);
              }),
              testing::ExitedWithCode(1), "");
  EXPECT_EXIT(
      {
        if (rt::threads_left_behind()) std::_Exit(2);
        auto held = std::make_shared<HeldExit>();
        SlowWorker worker(&hold_exit, new std::shared_ptr<HeldExit>(held), 0ms);
        worker.runtime->shutdown(0ms);
        std::_Exit(rt::threads_left_behind() ? 1 : 0);
      },
      testing::ExitedWithCode(1), "");
}

// A job that stops on the shutdown's token gives back what is not its work's outcome: no task
// takes it, however soon the job gives it back, and the shutdown need not wait for the job.
TEST(Shutdown, NoTaskTakesWhatAStoppedJobGivesBack) {
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    rt::Runtime runtime;
    std::atomic<bool> taken{false};
    std::latch waiting(1);
    runtime.spawn([](std::atomic<bool>* taken, std::latch* waiting) -> rt::Task<void> {
      auto job = rt::blocking([waiting] {
        std::mutex mutex;
        std::condition_variable_any stopped;
        std::unique_lock lock(mutex);
        waiting->count_down();
        return stopped.wait(lock, rt::shutdown_token(), [] { return false; });
      });
      (void)co_await std::move(job);
      *taken = true;
    }(&taken, &waiting));
    corvane::test::wait_within(waiting, corvane::test::time_left(), "the job to wait");
    EXPECT_TRUE(runtime.shutdown(corvane::test::time_left()));
    ASSERT_FALSE(taken);
  }
}

TEST(Shutdown, StuckTasksAndJobsDoNotHangIt) {
  Stuck stuck;
  auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(stuck.runtime->shutdown(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);  // what is stuck stays stuck
  EXPECT_EQ(stuck.runtime->spawn([]() -> rt::Task<void> { co_return; }()).outcome(),
            rt::TaskEnd::aborted);
}

// The abort reaches a waiting task and unwinds it while a worker and a pool thread are stuck.
// Shutdown's limit is generous: at its end, shutdown stops the workers whatever they had left to
// run, and a worker kept from the processor past a short limit, as on a busy machine, would leave
// the abort unrun.
TEST(Shutdown, AbortsAndUnwindsAWaitingTaskBesideStuckOnes) {
  Stuck stuck;
  auto [tx, rx] = rt::channel<int>(1);
  std::atomic<bool> unwound{false};
  std::latch running(1);
  stuck.runtime->spawn(wait_forever(std::move(rx), &unwound, &running));
  // Aborted before it ran, the task would end without its body, and its guard, ever existing.
  corvane::test::wait_within(running, 60s, "the task to start");
  auto shut = std::async(std::launch::async, [&stuck] { return stuck.runtime->shutdown(60s); });
  const auto ceiling = std::chrono::steady_clock::now() + 30s;
  while (!unwound && std::chrono::steady_clock::now() < ceiling) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(unwound);
  stuck.release();
  EXPECT_TRUE(shut.get());
}
