#pragma once
// The companion's one asynchronous runtime: two worker threads running C++20
// coroutines, a blocking pool, timers on a real or virtual clock.
//
// Usage
//   #include "platform/runtime/runtime.hpp"
//   namespace rt = corvane::runtime;
//
//   rt::Runtime runtime;                          // 2 workers, real time
//   auto [tx, rx] = rt::channel<int>(8);          // bounded, capacity 8
//   rt::TaskHandle h = runtime.spawn([](rt::Receiver<int> rx) -> rt::Task<void> {
//     for (;;) { auto v = co_await rx.recv(); if (!v) break; ... }  // nullopt once closed
//   }(std::move(rx)));
//   runtime.block_on(tx.send(1));                 // run a task from a plain thread
//   h.abort();                                    // ends it at its current wait
//   runtime.shutdown(std::chrono::seconds(2));    // never hangs past the limit
//
//   Inside a task:
//     co_await rt::sleep(2s);                     co_await rt::sleep_until(t);
//     rt::Instant t = rt::now();                  // the runtime's (maybe virtual) clock
//     rt::Interval every{30s}; co_await every.tick();   // first tick at once
//     auto r = co_await rt::timeout(5s, fetch()); // std::expected<T, rt::Elapsed>
//     auto job = rt::blocking([db] { return db->work(); });  // blocking pool
//     int n = co_await std::move(job);            // (see the g++ 12 note below)
//     rt::spawn(other());                         // on the current runtime
//
// Coroutines: pass arguments by value (a coroutine outlives the caller's
// temporaries) and never capture in a coroutine lambda; pass through parameters
// as above.
//
// COMPILER BUG (g++ 12, our compiler): in a statement that contains co_await, a
// temporary lambda with captures or a brace-initialised aggregate is destroyed
// twice (double free, corrupted shared_ptr counts). Build such values in a
// statement of their own:
//   WRONG  co_await tx.send(Event{"a", 1});      co_await rt::blocking([db] {...});
//   RIGHT  Event e{"a", 1};  co_await tx.send(std::move(e));
//          auto job = rt::blocking([db] {...});  auto r = co_await std::move(job);
// Temporaries made by a constructor call (std::string("x"), Foo(1)) and
// captureless lambdas are not affected. The same compiler also miscompiled a
// co_await inside an `if` condition in a template; `bool ok = co_await ...;`
// then `if (ok)` is the safe form.
//
// Abort: TaskHandle::abort() makes the wait the task is in (or its next one)
// throw std::system_error(asio::error::operation_aborted); destructors run as the
// exception unwinds. Do not swallow that exception in a loop: catch specific
// errors, or rethrow when `rt::is_abort(e)`. Dropping a TaskHandle does not
// abort the task. Once aborted, every further wait of the task throws at once,
// so clean-up belongs in destructors, not in awaits. Runtime::shutdown (call
// it from outside the runtime's threads) aborts every task, waits for them up
// to the limit and then leaves stuck threads behind rather than hanging.
// rt::spawn and rt::now throw std::logic_error outside the runtime's threads;
// use Runtime::spawn and Runtime::now there.
//
// Shutdown and blocking jobs: an aborted waiter leaves its job running, and a
// job still running at the shutdown's limit is left behind. A job that can take
// long stops on rt::shutdown_token() instead (desktop::run_program does: the
// program it runs is ended), so that the shutdown need not leave it. A job left
// behind may go on using the runtime safely: Runtime::current() and rt::spawn
// reach the runtime's shared core, which lives as long as the job, never the
// Runtime object it was made as; spawning then drops the task unstarted. Whatever
// a shutdown leaves running, threads_left_behind() then says so: the process ends
// without exit()'s clean-up, which would free libraries' state under it.
//
// Virtual time (tests): `Runtime runtime{Runtime::virtual_time()};`
//   Every sleep, interval and timeout of that runtime runs on a virtual clock
//   that starts at the real monotonic now and only moves when told:
//   - auto advance (the default, like tokio's paused time): whenever every task
//     is parked and no blocking job runs, the clock jumps to the next timer. Drive
//     the test through block_on(...) so the test body counts as a task: a task
//     that waits 2, 4 and 6 s finishes in microseconds and sees rt::now() move by
//     exactly 12 s. A test thread that acts outside block_on (feeding a fake,
//     say) races with the jumps: use manual mode there.
//   - manual: `Runtime::virtual_time(AutoAdvance::no)`; the test thread calls
//     advance(d), which fires the due timers in deadline order and lets the
//     tasks settle after each deadline, so timers armed on the way fire too.
//   - late wake-ups: set_wake_lag(d) makes every timer fire d after its deadline,
//     the clock reading that later instant, as a real machine's wake-ups come
//     late; vary it between steps to test code that must not trust now() to
//     read its deadline. Zero (the default) fires timers at their deadlines.
//   settle() waits until every task is parked. now() and clock() read the same
//   clock as the tasks, so code that takes an injected clock can be given it;
//   platform/runtime/common_clock.hpp turns it into a common::Clock.
//   Real sockets keep real time; auto advance does not wait for them.

#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/sync.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace corvane::runtime {

namespace detail {
struct Core;
struct TaskState;
}  // namespace detail

enum class TaskEnd { completed, aborted, failed };

// Refers to a spawned task. Copyable; dropping it leaves the task running.
class TaskHandle {
 public:
  TaskHandle() = default;
  // Ends the task at its current or next wait. Safe from any thread, any time.
  void abort() const;
  bool is_finished() const;
  // How the task ended; empty while it runs.
  std::optional<TaskEnd> outcome() const;
  // Waits for the task to end (an already finished task returns at once).
  Task<TaskEnd> join() const;

 private:
  friend class Runtime;
  friend struct detail::Core;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState> state_;
};

enum class AutoAdvance { no, yes };

// How long a shutdown waits for its workers to leave past its limit once every task has ended:
// they have nothing left to run but their way out, which a busy machine can stretch.
inline constexpr Duration kWorkerExitLimit = std::chrono::milliseconds(500);

struct Options {
  std::size_t worker_threads = 2;
  std::size_t max_blocking_threads = 16;
  bool virtual_time = false;
  AutoAdvance auto_advance = AutoAdvance::yes;
  Duration worker_exit_limit = kWorkerExitLimit;
};

// A copyable reader of a runtime's monotonic clock, usable from any thread.
class Clock {
 public:
  Instant now() const;
  bool is_virtual() const;

 private:
  friend class Runtime;
  explicit Clock(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;
};

class Runtime {
 public:
  Runtime();
  explicit Runtime(Options options);
  // Options for a runtime on a virtual clock (see the top of this file).
  static Options virtual_time(AutoAdvance auto_advance = AutoAdvance::yes);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts down with a 5 s limit unless shutdown() ran.
  ~Runtime();

  // Starts the task on a worker. After shutdown began the task is dropped
  // unstarted and the handle reports it aborted. A task that fails is logged.
  TaskHandle spawn(Task<void> task);

  // Runs the task on the runtime and blocks the calling thread (never a worker)
  // until it ends; its result is returned and its exception rethrown, not logged.
  template <class T>
  T block_on(Task<T> task);

  Instant now() const;
  Clock clock() const;

  // Aborts every task, waits up to `limit` for tasks, workers and blocking jobs,
  // then abandons whatever is stuck. Once the tasks have ended (or the limit has
  // passed) it requests the stop of shutdown_token(): no task takes the result of
  // a stopped job. Once every task has ended the workers have nothing left to run:
  // they are joined whatever the blocking jobs take, waited for up to
  // Options::worker_exit_limit past `limit` where their exit takes that long.
  // Returns true when all of it stopped in time. Later calls return at once.
  bool shutdown(Duration limit);

  bool is_virtual() const;
  // Virtual time only, from a thread that is not a worker: moves the clock
  // forward by `by`, firing due timers in order and settling after each.
  void advance(Duration by);
  // Virtual time only: from now on a timer fires `lag` after its deadline (see the top).
  void set_wake_lag(Duration lag);
  // Blocks until every task is parked and no blocking job runs.
  void settle();

  // The runtime whose worker or blocking thread calls this; null elsewhere. It is
  // the runtime's own handle, which lives as long as the runtime's core: as long as
  // the task or job that reads it, a job left running past the shutdown included,
  // and possibly longer than the Runtime object the runtime was made as.
  static Runtime* current() noexcept;

 private:
  friend struct detail::Core;
  // The core's own handle (current()), which does not own the core.
  explicit Runtime(detail::Core& core) noexcept;
  void block_on_void(Task<void> task);
  std::shared_ptr<detail::Core> owned_;  // empty in the core's own handle
  detail::Core* core_;
};

// The current runtime's spawn and clock (call from a task or blocking job).
TaskHandle spawn(Task<void> task);
Instant now();

// True once the shutdown of a runtime in this process has left one of its threads
// running (a blocking job past the limit, a task stuck in a handler, a thread whose
// exit does not end): it may be inside a library still, and the process must not
// run exit()'s clean-up of the libraries beside it.
bool threads_left_behind() noexcept;

// The stop the current runtime requests as its shutdown ends its tasks, for a
// blocking job that can take long (a program it runs, say) to end early rather than
// be left behind; off the runtime's threads, a token that no one stops.
std::stop_token shutdown_token() noexcept;

Task<void> sleep(Duration d);
Task<void> sleep_until(Instant deadline);
// Lets other tasks run before continuing.
Task<void> yield_now();

// Ticks every `period`; the first tick completes at once, ticks missed while the
// owner was busy are skipped (the next one keeps the original phase).
class Interval {
 public:
  explicit Interval(Duration period);
  // Waits for the next tick and returns its scheduled instant.
  Task<Instant> tick();
  // The next tick comes one period from now.
  void reset();
  Duration period() const noexcept { return period_; }

 private:
  Duration period_;
  std::optional<Instant> next_;
};

struct Elapsed {};

// True for the exception an aborted or cancelled wait throws.
bool is_abort(const std::exception& e) noexcept;
bool is_abort(const std::exception_ptr& e) noexcept;

namespace detail {

// Runs `body`, cancelling it when `limit` passes first. True when body finished;
// body's exception is rethrown.
Task<bool> run_with_timeout(Duration limit, Task<void> body);

// Runs `job` on the blocking pool and waits for it; an aborted waiter leaves the
// job running and drops its result.
Task<void> run_blocking(std::function<void()> job);

template <class R>
struct BlockingResult {
  std::optional<R> value;
  std::exception_ptr error;
};
template <>
struct BlockingResult<void> {
  std::exception_ptr error;
};

template <class T>
Task<void> store_into(Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

}  // namespace detail

// Awaits `task` for at most `limit`; on expiry the task is cancelled (aborted at
// its current wait) and Elapsed is returned.
template <class T>
Task<std::expected<T, Elapsed>> timeout(Duration limit, Task<T> task) {
  // Named steps throughout: g++ 12 miscompiles some awaitables built inside a
  // co_await expression.
  if constexpr (std::is_void_v<T>) {
    Task<bool> race = detail::run_with_timeout(limit, std::move(task));
    const bool finished = co_await std::move(race);
    if (!finished) co_return std::unexpected(Elapsed{});
    co_return std::expected<void, Elapsed>{};
  } else {
    std::optional<T> out;
    Task<void> body = detail::store_into(std::move(task), out);
    Task<bool> race = detail::run_with_timeout(limit, std::move(body));
    const bool finished = co_await std::move(race);
    if (!finished) co_return std::unexpected(Elapsed{});
    co_return std::move(*out);
  }
}

// Runs `f` on the blocking pool (SQLite, file trees, process scans, anything
// that blocks) and returns its result; its exception is rethrown here. `f` is
// moved to the pool and may outlive an aborted caller, so it must own what it uses.
template <class F>
auto blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto result = std::make_shared<detail::BlockingResult<R>>();
  auto fn = std::make_shared<F>(std::move(f));
  std::function<void()> job = [result, fn] {
    try {
      if constexpr (std::is_void_v<R>) {
        (*fn)();
      } else {
        result->value.emplace((*fn)());
      }
    } catch (...) {
      result->error = std::current_exception();
    }
  };
  co_await detail::run_blocking(std::move(job));
  if (result->error) std::rethrow_exception(result->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result->value);
}

template <class T>
T Runtime::block_on(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    block_on_void(std::move(task));
  } else {
    std::optional<T> out;
    block_on_void(detail::store_into(std::move(task), out));
    return std::move(*out);
  }
}

}  // namespace corvane::runtime
