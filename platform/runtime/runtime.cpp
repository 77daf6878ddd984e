#include "platform/runtime/runtime.hpp"

#include "platform/runtime/race.hpp"

#include "platform/runtime/detail/task_end.hpp"
#include "platform/runtime/detail/thread_start.hpp"
#include "platform/runtime/detail/waiter.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>
#include "platform/common/log.hpp"

namespace corvane::runtime {

namespace detail {

std::atomic<StartThread> start_pool_thread{&::pthread_create};
std::atomic<TaskEnding> task_ending{nullptr};

struct Core;

namespace {
thread_local Core* tl_core = nullptr;
thread_local Runtime* tl_runtime = nullptr;

// Set once any runtime's shutdown has let one of its threads go unjoined.
std::atomic<bool> g_threads_left_behind{false};

// Lets `thread` go unjoined: it ends by itself, whenever that is.
void leave_behind(pthread_t thread) {
  g_threads_left_behind.store(true);
  ::pthread_detach(thread);
}

// Joins `thread` unless it is still running at `deadline`. Measured on the monotonic clock, as
// the deadline is: a wall-clock time (pthread_timedjoin_np) ends the wait at once after the clock
// is stepped back and holds it past the deadline after a step forward. The thread is looked at
// until then rather than joined with pthread_clockjoin_np, which ThreadSanitizer does not know:
// to it, every thread joined so would stay unjoined.
bool join_until(pthread_t thread, std::chrono::steady_clock::time_point deadline) {
  constexpr std::chrono::steady_clock::duration kLongestPause = std::chrono::milliseconds(10);
  std::chrono::steady_clock::duration pause = std::chrono::microseconds(100);
  for (;;) {
    const int result = ::pthread_tryjoin_np(thread, nullptr);
    if (result != EBUSY) return result == 0;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min(pause, deadline - now));
    pause = std::min(pause * 2, kLongestPause);
  }
}
}  // namespace

// Runs handlers on the io_context and counts the ones queued or running, so the
// runtime knows when every task is parked (virtual time advances then, settle()
// returns then). Never runs a handler inline.
class CountingExecutor {
 public:
  explicit CountingExecutor(Core* core) noexcept : core_(core) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept;
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  CountingExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& f) const;

  friend bool operator==(const CountingExecutor& a, const CountingExecutor& b) noexcept {
    return a.core_ == b.core_;
  }
  friend bool operator!=(const CountingExecutor& a, const CountingExecutor& b) noexcept {
    return a.core_ != b.core_;
  }

 private:
  Core* core_;
};

using Strand = asio::strand<CountingExecutor>;

// The blocking pool: threads are started on demand up to a limit and end after
// ten idle seconds. Threads share ownership of the pool, so a job stuck past
// shutdown cannot hang it: such a thread is left behind. Every other thread is
// joined, not merely counted out: a thread's exit runs the destructors of the
// thread-local state that libraries keep for it (libcrypto's error state, once
// a thread has used libcurl), and a thread still exiting when the process
// ends would have its state outlive the library's own clean-up at exit, where
// it is lost.
struct BlockingPool : std::enable_shared_from_this<BlockingPool> {
  explicit BlockingPool(std::size_t max) : max_threads(max == 0 ? 1 : max) {}
  ~BlockingPool() {
    // Only an abandoned thread can drop the last reference: it may be this one.
    if (ended) ::pthread_detach(*ended);
  }

  // Queues the job, starting a thread for it when none is free. A job refused, because the pool
  // is stopping or no thread could be started for it, is not queued: it never runs for a caller
  // that was told it failed.
  std::error_code submit(std::function<void()>& job) {
    std::lock_guard lock(mutex);
    if (stopping) return aborted_code();
    if (idle == 0 && threads < max_threads) {
      auto self = std::make_unique<std::shared_ptr<BlockingPool>>(shared_from_this());
      pthread_t thread;
      const int error =
          start_pool_thread.load()(&thread, nullptr, &BlockingPool::start, self.get());
      if (error != 0) return {error, std::generic_category()};
      self.release();  // the thread's now
      ++threads;
    }
    jobs.push_back(std::move(job));
    wake.notify_one();
    return {};
  }

  static void* start(void* arg) noexcept {
    std::unique_ptr<std::shared_ptr<BlockingPool>> self(
        static_cast<std::shared_ptr<BlockingPool>*>(arg));
    (*self)->run();
    return nullptr;
  }

  void run() {
    tl_core = core;
    tl_runtime = runtime;
    std::unique_lock lock(mutex);
    for (;;) {
      while (jobs.empty() && !stopping) {
        ++idle;
        bool woke = wake.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return !jobs.empty() || stopping; });
        --idle;
        if (!woke) break;
      }
      if (jobs.empty()) break;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      ++running;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      --running;
    }
    if (abandoned) {
      // stop() has given up waiting for this thread: no one is left to join it.
      --threads;
      exited.notify_all();
      lock.unlock();
      ::pthread_detach(::pthread_self());
      return;
    }
    // Each thread that ends joins the one that ended before it and leaves itself to
    // be joined by the next, or by stop(): at most one ended thread is unjoined.
    const std::optional<pthread_t> previous = std::exchange(ended, ::pthread_self());
    --threads;
    exited.notify_all();
    lock.unlock();
    if (previous) ::pthread_join(*previous, nullptr);
  }

  // Refuses new jobs, drops queued ones and waits for running ones until `deadline`.
  bool stop(std::chrono::steady_clock::time_point deadline) {
    std::deque<std::function<void()>> dropped;
    std::unique_lock lock(mutex);
    stopping = true;
    dropped.swap(jobs);
    wake.notify_all();
    bool done = exited.wait_until(lock, deadline, [&] { return threads == 0; });
    const std::optional<pthread_t> last = std::exchange(ended, std::nullopt);
    // Threads still running past the limit detach themselves when they end.
    abandoned = abandoned || !done;
    lock.unlock();
    if (!done) g_threads_left_behind.store(true);
    // The last thread to end joined the others before it ended.
    if (last && !join_until(*last, deadline)) {
      leave_behind(*last);
      done = false;
    }
    return done;
  }

  // The pool's core, and its own handle: a thread reads them only while it runs a job, which
  // keeps the core alive.
  Core* core = nullptr;
  Runtime* runtime = nullptr;
  const std::size_t max_threads;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable exited;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t running = 0;
  bool stopping = false;
  bool abandoned = false;          // stop() gave up on threads still running
  std::optional<pthread_t> ended;  // the last thread to end, not yet joined
};

struct TaskState {
  std::weak_ptr<Core> core;
  std::mutex mutex;
  // Reset when the task ends: a strand must not outlive its io_context.
  std::optional<Strand> strand;
  // Touched only on the strand.
  asio::cancellation_signal signal;
  bool ended_on_strand = false;
  WaitQueue joiners{mutex};
  std::condition_variable ended;
  std::optional<TaskEnd> end;
  std::exception_ptr error;
  bool abort_requested = false;
  // Its failure goes to a caller that waits for it (block_on), who deals with it; other tasks'
  // failures reach no one and are logged.
  bool failure_to_caller = false;
};

struct Core : std::enable_shared_from_this<Core> {
  explicit Core(const Options& o)
      : options(o),
        io(static_cast<int>(o.worker_threads == 0 ? 1 : o.worker_threads)),
        guard(asio::make_work_guard(io)),
        pool(std::make_shared<BlockingPool>(o.max_blocking_threads)),
        virtual_now(std::chrono::steady_clock::now().time_since_epoch().count()) {}

  void start() {
    pool->core = this;
    pool->runtime = &handle;
    std::size_t n = options.worker_threads == 0 ? 1 : options.worker_threads;
    for (std::size_t i = 0; i < n; ++i) {
      // Each worker owns the core, which a worker left behind by the shutdown may outlive.
      auto self = std::make_unique<std::shared_ptr<Core>>(shared_from_this());
      pthread_t thread;
      const int error = ::pthread_create(&thread, nullptr, &Core::start_worker, self.get());
      if (error != 0) {
        guard.reset();
        io.stop();
        for (pthread_t w : workers) ::pthread_join(w, nullptr);
        workers.clear();
        throw std::system_error(error, std::generic_category(), "corvane runtime: a worker");
      }
      self.release();  // the thread's now
      workers.push_back(thread);
    }
  }

  static void* start_worker(void* arg) noexcept {
    std::unique_ptr<std::shared_ptr<Core>> self(static_cast<std::shared_ptr<Core>*>(arg));
    (*self)->worker();
    return nullptr;
  }

  void worker() {
    tl_core = this;
    tl_runtime = &handle;
    for (;;) {
      try {
        io.run();
        break;
      } catch (const std::exception& e) {
        log::line(std::string("corvane runtime: a handler threw: ") + e.what());
      } catch (...) {
        log::line("corvane runtime: a handler threw");
      }
    }
  }

  CountingExecutor executor() { return CountingExecutor(this); }

  void work_started() noexcept { pending.fetch_add(1, std::memory_order_relaxed); }
  void work_finished() {
    if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1) on_idle();
  }
  void blocking_finished() {
    if (blocking.fetch_sub(1, std::memory_order_acq_rel) == 1) on_idle();
  }
  bool idle() const {
    return pending.load(std::memory_order_acquire) == 0 &&
           blocking.load(std::memory_order_acquire) == 0;
  }

  void on_idle() {
    if (!idle()) return;
    {
      std::lock_guard lock(idle_mutex);
      idle_cv.notify_all();
    }
    if (options.virtual_time && options.auto_advance == AutoAdvance::yes) {
      std::lock_guard lock(time_mutex);
      if (!idle() || timers.empty()) return;
      set_now_locked(timers.begin()->first.first + wake_lag);
      fire_due_locked();
    }
  }

  Instant now() const {
    if (!options.virtual_time) return std::chrono::steady_clock::now();
    return Instant(Duration(virtual_now.load(std::memory_order_acquire)));
  }
  void set_now_locked(Instant t) {
    if (t.time_since_epoch().count() > virtual_now.load())
      virtual_now.store(t.time_since_epoch().count());
  }
  // Fires the timers whose wake-up, their deadline plus the lag, has come.
  void fire_due_locked() {
    Instant t = now();
    while (!timers.empty() && timers.begin()->first.first + wake_lag <= t) {
      Waiter* w = timers.begin()->second;
      timers.erase(timers.begin());
      w->queued = false;
      w->complete({});
    }
  }

  Task<void> virtual_sleep_until(Instant deadline) {
    auto arm = [this, deadline](Waiter* w) {
      std::unique_lock lock(time_mutex);
      if (deadline <= now()) {
        lock.unlock();
        w->complete({});
        return;
      }
      w->deadline = deadline;
      w->seq = ++timer_seq;
      w->queued = true;
      timers.emplace(std::pair{deadline, w->seq}, w);
      if (w->slot.is_connected())
        w->slot.assign([this, w](asio::cancellation_type) { cancel_timer(w); });
    };
    co_await park(std::move(arm));
  }
  void cancel_timer(Waiter* w) {
    {
      std::lock_guard lock(time_mutex);
      if (!w->queued) return;
      timers.erase(std::pair{w->deadline, w->seq});
      w->queued = false;
    }
    w->complete(aborted_code());
  }

  void advance(Duration by) {
    Instant target;
    {
      std::lock_guard lock(time_mutex);
      target = now() + by;
    }
    for (;;) {
      settle();
      std::lock_guard lock(time_mutex);
      if (!timers.empty() && timers.begin()->first.first + wake_lag <= target) {
        set_now_locked(timers.begin()->first.first + wake_lag);
        fire_due_locked();
        continue;
      }
      set_now_locked(target);
      break;
    }
    settle();
  }

  void settle() {
    std::unique_lock lock(idle_mutex);
    idle_cv.wait(lock, [&] { return idle(); });
  }

  TaskHandle spawn(Task<void> task, bool failure_to_caller = false);
  void finish(const std::shared_ptr<TaskState>& state, std::exception_ptr e);
  bool shutdown(Duration limit);

  Options options;
  // What Runtime::current() gives out: it lives as long as the core, whose tasks' frames the
  // io_context below may still hold as it goes.
  Runtime handle{*this};
  // Requested once the shutdown has ended the tasks (shutdown_token()).
  std::stop_source stop;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<pthread_t> workers;
  std::shared_ptr<BlockingPool> pool;

  std::atomic<std::size_t> pending{0};
  std::atomic<std::size_t> blocking{0};
  std::mutex idle_mutex;
  std::condition_variable idle_cv;

  std::mutex time_mutex;
  std::atomic<Duration::rep> virtual_now;
  std::map<std::pair<Instant, std::uint64_t>, Waiter*> timers;
  std::uint64_t timer_seq = 0;
  Duration wake_lag{0};  // guarded by time_mutex

  std::mutex tasks_mutex;
  std::condition_variable tasks_cv;
  std::unordered_set<std::shared_ptr<TaskState>> live;
  std::atomic<bool> stopping{false};
  std::optional<bool> shutdown_result;
};

asio::execution_context& CountingExecutor::query(asio::execution::context_t) const noexcept {
  return core_->io;
}

template <class F>
void CountingExecutor::execute(F&& f) const {
  Core* core = core_;
  core->work_started();
  struct Finish {
    Core* core;
    ~Finish() { core->work_finished(); }
  };
  asio::execution::execute(asio::require(core->io.get_executor(), asio::execution::blocking.never),
                           [core, f = std::forward<F>(f)]() mutable {
                             Finish finish{core};
                             std::move(f)();
                           });
}

namespace {

Core& current_core() {
  if (tl_core == nullptr)
    throw std::logic_error("corvane runtime: called outside a runtime thread");
  return *tl_core;
}

// Cancels the task's current wait, on its strand.
void post_abort(const std::shared_ptr<TaskState>& state, const Strand& strand) {
  asio::post(strand, [state] {
    if (!state->ended_on_strand) state->signal.emit(asio::cancellation_type::terminal);
  });
}

void request_abort(const std::shared_ptr<TaskState>& state) {
  auto core = state->core.lock();
  std::optional<Strand> strand;
  {
    std::lock_guard lock(state->mutex);
    if (state->end) return;
    state->abort_requested = true;
    strand = state->strand;
  }
  // A task not yet on its strand is aborted by spawn, once it is.
  if (!core || !strand) return;
  post_abort(state, *strand);
}

}  // namespace

TaskHandle Core::spawn(Task<void> task, bool failure_to_caller) {
  auto state = std::make_shared<TaskState>();
  state->failure_to_caller = failure_to_caller;
  state->core = weak_from_this();
  {
    std::lock_guard lock(tasks_mutex);
    if (stopping.load()) {
      state->end = TaskEnd::aborted;
      return TaskHandle(state);
    }
    live.insert(state);
  }
  Strand strand = asio::make_strand(executor());
  asio::co_spawn(
      strand, std::move(task),
      asio::bind_cancellation_slot(state->signal.slot(), [this, state](std::exception_ptr e) {
        finish(state, std::move(e));
      }));
  // Known to aborts only now that the task's start is queued on its strand ahead of them. An
  // abort asked for since it became live (a shut-down begun on another thread) was left to here.
  bool abort_now = false;
  {
    std::lock_guard lock(state->mutex);
    if (!state->end) {
      state->strand = strand;
      abort_now = state->abort_requested;
    }
  }
  if (abort_now) post_abort(state, strand);
  return TaskHandle(state);
}

// Runs on the task's strand when its coroutine has ended.
void Core::finish(const std::shared_ptr<TaskState>& state, std::exception_ptr e) {
  state->ended_on_strand = true;
  state->signal.slot().clear();
  TaskEnd end = TaskEnd::completed;
  if (e) {
    end = is_abort(e) ? TaskEnd::aborted : TaskEnd::failed;
    if (end == TaskEnd::failed && !state->failure_to_caller) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log::line(std::string("corvane runtime: a task failed: ") + ex.what());
      } catch (...) {
        log::line("corvane runtime: a task failed");
      }
    }
  }
  // Gone from the live tasks before its end is seen: whoever has seen a task end (a join, a
  // block_on) and then shuts the runtime down finds it ended too, not still live.
  {
    std::lock_guard lock(tasks_mutex);
    live.erase(state);
    tasks_cv.notify_all();
  }
  if (const TaskEnding hold = task_ending.load()) hold();
  std::lock_guard lock(state->mutex);
  state->end = end;
  state->error = std::move(e);
  state->strand.reset();
  state->joiners.wake_all();
  state->ended.notify_all();
}

bool Core::shutdown(Duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::shared_ptr<TaskState>> tasks;
  {
    std::lock_guard lock(tasks_mutex);
    if (shutdown_result) return *shutdown_result;
    if (stopping.exchange(true)) return false;  // another thread is shutting down
    tasks.assign(live.begin(), live.end());
  }
  for (auto& t : tasks) request_abort(t);
  tasks.clear();

  bool clean;
  {
    std::unique_lock lock(tasks_mutex);
    clean = tasks_cv.wait_until(lock, deadline, [&] { return live.empty(); });
  }
  // Jobs that watch it (a program they run) end early, once no task is left to take what they
  // give back as they are stopped, which is not their work's outcome.
  stop.request_stop();

  // The workers before the blocking pool, whose jobs may take the whole limit: once every task
  // has ended, the workers have nothing left to run but their way out of the io_context, and
  // are joined, given a little past the limit where their way out takes that long (the exits of
  // their threads included, which free what libraries keep for each thread). A task that did
  // not end may hold one in a handler: that one gets the limit. A worker still running then is
  // left behind; it owns the core.
  guard.reset();
  io.stop();
  const bool on_worker = tl_core == this;
  const auto workers_deadline =
      clean && !on_worker
          ? std::max(deadline, std::chrono::steady_clock::now() + options.worker_exit_limit)
          : deadline;
  bool workers_clean = !on_worker;
  for (pthread_t w : workers) {
    if (::pthread_equal(w, ::pthread_self())) {
      leave_behind(w);  // the caller, a worker itself
    } else if (!join_until(w, workers_deadline)) {
      leave_behind(w);
      workers_clean = false;
    }
  }
  workers.clear();

  bool pool_clean = pool->stop(deadline);
  {
    std::lock_guard lock(tasks_mutex);
    for (auto& t : live) {
      std::lock_guard task_lock(t->mutex);
      t->strand.reset();
    }
    live.clear();
    shutdown_result = clean && pool_clean && workers_clean && !on_worker;
    return *shutdown_result;
  }
}

// Abandoned (the waiter was aborted) or finished, whichever comes first.
struct BlockingOp {
  std::mutex mutex;
  Waiter* waiter = nullptr;
  Waiter* take() {
    std::lock_guard lock(mutex);
    return std::exchange(waiter, nullptr);
  }
};

Task<void> run_blocking(std::function<void()> job) {
  Core& core = current_core();
  std::error_code refused;
  auto submit = [&core, &job, &refused](Waiter* w) {
    auto op = std::make_shared<BlockingOp>();
    op->waiter = w;
    if (w->slot.is_connected()) {
      w->slot.assign([op](asio::cancellation_type) {
        if (Waiter* mine = op->take()) mine->complete(aborted_code());
      });
    }
    core.blocking.fetch_add(1);
    // The job may finish after shutdown: it keeps the core alive until then.
    auto c = core.shared_from_this();
    std::function<void()> run = [c, op, job = std::move(job)]() mutable {
      job();
      job = nullptr;
      if (Waiter* mine = op->take()) mine->complete({});
      c->blocking_finished();
    };
    try {
      refused = core.pool->submit(run);
    } catch (const std::bad_alloc&) {
      refused = std::make_error_code(std::errc::not_enough_memory);
    }
    if (refused) {
      // Thrown once the wait ends, where a failure of the job itself would be.
      if (Waiter* mine = op->take()) mine->complete({});
      core.blocking_finished();
    }
  };
  co_await park(std::move(submit));
  if (refused) throw std::system_error(refused, "corvane runtime: a blocking job cannot start");
}

Task<void> race(Task<void> first, Task<void> second) {
  auto ex = co_await asio::this_coro::executor;
  auto first_op = asio::co_spawn(ex, std::move(first), asio::experimental::deferred);
  auto second_op = asio::co_spawn(ex, std::move(second), asio::experimental::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(first_op), std::move(second_op));
  // The group cancels the other side once one ends, passes a cancellation of this
  // task on to both, and completes only when both have ended.
  auto ended = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto& [order, first_error, second_error] = ended;
  const std::exception_ptr& winner = order[0] == 0 ? first_error : second_error;
  const std::exception_ptr& loser = order[0] == 0 ? second_error : first_error;
  // The race only cancels the loser: a winner that was aborted means this task was.
  if (winner) std::rethrow_exception(winner);
  if (loser && !is_abort(loser)) std::rethrow_exception(loser);
}

// The time-out is the body racing a sleep, except that the body wins a tie: a timer
// that fired took nothing, while a body that finished may have taken its value (a
// received message, say), which must be reported, never dropped.
Task<bool> run_with_timeout(Duration limit, Task<void> body) {
  Task<void> timer = sleep(limit);
  auto race = first_of(std::move(body), std::move(timer));
  auto [finished, elapsed] = co_await std::move(race);
  co_return finished.has_value();
}

}  // namespace detail

// TaskHandle

void TaskHandle::abort() const {
  if (state_) detail::request_abort(state_);
}

bool TaskHandle::is_finished() const {
  return outcome().has_value();
}

std::optional<TaskEnd> TaskHandle::outcome() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return state_->end;
}

namespace {
Task<TaskEnd> join_state(std::shared_ptr<detail::TaskState> state) {
  for (;;) {
    std::unique_lock lock(state->mutex);
    if (state->end) co_return *state->end;
    co_await state->joiners.wait(lock);
  }
}
}  // namespace

Task<TaskEnd> TaskHandle::join() const {
  if (!state_) throw std::logic_error("corvane runtime: join on an empty task handle");
  return join_state(state_);
}

// Clock and Runtime

Instant Clock::now() const {
  return core_->now();
}
bool Clock::is_virtual() const {
  return core_->options.virtual_time;
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : owned_(std::make_shared<detail::Core>(options)), core_(owned_.get()) {
  core_->start();
}

Runtime::Runtime(detail::Core& core) noexcept : core_(&core) {}

Options Runtime::virtual_time(AutoAdvance auto_advance) {
  Options o;
  o.virtual_time = true;
  o.auto_advance = auto_advance;
  return o;
}

Runtime::~Runtime() {
  if (owned_) shutdown(std::chrono::seconds(5));
}

TaskHandle Runtime::spawn(Task<void> task) {
  return core_->spawn(std::move(task));
}

void Runtime::block_on_void(Task<void> task) {
  if (detail::tl_core == core_)
    throw std::logic_error("corvane runtime: block_on called on a runtime thread");
  TaskHandle handle = core_->spawn(std::move(task), /*failure_to_caller=*/true);
  auto& state = *handle.state_;
  std::unique_lock lock(state.mutex);
  state.ended.wait(lock, [&] { return state.end.has_value(); });
  if (state.error) std::rethrow_exception(state.error);
  if (*state.end == TaskEnd::aborted)
    throw std::system_error(asio::error::make_error_code(asio::error::operation_aborted),
                            "block_on");
}

Instant Runtime::now() const {
  return core_->now();
}
Clock Runtime::clock() const {
  return Clock(core_->shared_from_this());
}
bool Runtime::shutdown(Duration limit) {
  return core_->shutdown(limit);
}
bool Runtime::is_virtual() const {
  return core_->options.virtual_time;
}

void Runtime::advance(Duration by) {
  if (!core_->options.virtual_time)
    throw std::logic_error("corvane runtime: advance needs virtual time");
  if (detail::tl_core == core_)
    throw std::logic_error("corvane runtime: advance called on a runtime thread");
  core_->advance(by);
}

void Runtime::set_wake_lag(Duration lag) {
  if (!core_->options.virtual_time)
    throw std::logic_error("corvane runtime: a wake-up lag needs virtual time");
  std::lock_guard lock(core_->time_mutex);
  core_->wake_lag = lag > Duration::zero() ? lag : Duration::zero();
}

void Runtime::settle() {
  if (detail::tl_core == core_)
    throw std::logic_error("corvane runtime: settle called on a runtime thread");
  core_->settle();
}

Runtime* Runtime::current() noexcept {
  return detail::tl_runtime;
}

// Free functions

TaskHandle spawn(Task<void> task) {
  return detail::current_core().spawn(std::move(task));
}

Instant now() {
  return detail::current_core().now();
}

bool threads_left_behind() noexcept {
  return detail::g_threads_left_behind.load();
}

std::stop_token shutdown_token() noexcept {
  return detail::tl_core ? detail::tl_core->stop.get_token() : std::stop_token();
}

Task<void> sleep(Duration d) {
  co_await sleep_until(detail::current_core().now() + d);
}

Task<void> sleep_until(Instant deadline) {
  detail::Core& core = detail::current_core();
  if (core.options.virtual_time) {
    co_await core.virtual_sleep_until(deadline);
  } else {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

Task<void> yield_now() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

bool is_abort(const std::exception& e) noexcept {
  auto* se = dynamic_cast<const std::system_error*>(&e);
  return se != nullptr &&
         se->code() == asio::error::make_error_code(asio::error::operation_aborted);
}

bool is_abort(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return is_abort(ex);
  } catch (...) {
    return false;
  }
}

// Interval

Interval::Interval(Duration period) : period_(period > Duration::zero() ? period : Duration(1)) {}

Task<Instant> Interval::tick() {
  Instant current = now();
  if (!next_) next_ = current;
  Instant due = *next_;
  if (due > current) {
    co_await sleep_until(due);
    current = now();
  }
  // Ticks missed while the owner was busy are skipped; the phase stays.
  Instant next = due + period_;
  if (next <= current) next += period_ * ((current - next) / period_ + 1);
  next_ = next;
  co_return due;
}

void Interval::reset() {
  next_ = now() + period_;
}

}  // namespace corvane::runtime
