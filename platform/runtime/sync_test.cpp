/*
 * Exercises Notify, Mutex and Semaphore through spawned tasks and checks where a permit ends up
 * after each wake, release or abort. The tests settle the runtime after spawning, because their
 * expectations depend on the tasks already being queued when the signal comes. Handles are joined
 * before the final counts are read, so that permits held in coroutine frames have been given back.
 */
#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace rt = corvane::runtime;

TEST(Notify, OnePermitIsStoredNotifyWaitersStoresNone) {
  rt::Runtime runtime;
  rt::Notify notify;
  notify.notify_one();
  notify.notify_one();  // permits do not add up
  runtime.block_on(notify.notified());

  auto woken = std::make_shared<std::atomic<int>>(0);
  // The lambda captures nothing and takes its state as parameters, which are copied into the
  // coroutine frame.
  auto wait = [](rt::Notify* n, std::shared_ptr<std::atomic<int>> woken) -> rt::Task<void> {
    co_await n->notified();
    ++*woken;
  };
  auto a = runtime.spawn(wait(&notify, woken));
  auto b = runtime.spawn(wait(&notify, woken));
  runtime.settle();
  EXPECT_EQ(*woken, 0);  // the second notify_one above left nothing behind
  notify.notify_waiters();
  runtime.block_on(a.join());
  runtime.block_on(b.join());
  EXPECT_EQ(*woken, 2);

  auto c = runtime.spawn(wait(&notify, woken));
  runtime.settle();
  EXPECT_FALSE(c.is_finished());  // notify_waiters stored no permit
  notify.notify_one();
  runtime.block_on(c.join());
}

TEST(Mutex, HeldAcrossWaitsAndHandedOverInOrder) {
  rt::Runtime runtime{rt::Runtime::virtual_time()};
  rt::Mutex mutex;
  auto log = std::make_shared<std::vector<int>>();
  std::vector<rt::TaskHandle> tasks;
  for (int id = 0; id < 3; ++id) {
    tasks.push_back(runtime.spawn(
        [](rt::Mutex* m, std::shared_ptr<std::vector<int>> log, int id) -> rt::Task<void> {
          auto guard = co_await m->lock();
          log->push_back(id);
          co_await rt::sleep(1s);  // still held
          log->push_back(id);
        }(&mutex, log, id)));
    // Settling after each spawn fixes the arrival order at 0, 1, 2; without it the tasks could
    // reach lock() in another order and the expected log would not hold.
    runtime.settle();
  }
  for (auto& t : tasks) runtime.block_on(t.join());
  EXPECT_EQ(*log, (std::vector<int>{0, 0, 1, 1, 2, 2}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(Semaphore, LimitsHoldersAndAnAbortedWaiterGivesNothingAway) {
  // Without auto-advance the 10s sleep ends only at advance(), so the waiter still holds its
  // permit while the counts are checked.
  rt::Runtime runtime{rt::Runtime::virtual_time(rt::AutoAdvance::no)};
  rt::Semaphore sem(2);
  auto p1 = sem.try_acquire();
  auto p2 = sem.try_acquire();
  ASSERT_TRUE(p1 && p2);
  EXPECT_FALSE(sem.try_acquire());

  auto got = std::make_shared<std::atomic<int>>(0);
  auto acquire = [](rt::Semaphore* s, std::shared_ptr<std::atomic<int>> got) -> rt::Task<void> {
    auto permit = co_await s->acquire();
    ++*got;
    co_await rt::sleep(10s);
  };
  auto waiting = runtime.spawn(acquire(&sem, got));
  auto aborted = runtime.spawn(acquire(&sem, got));
  runtime.settle();
  aborted.abort();
  EXPECT_EQ(runtime.block_on(aborted.join()), rt::TaskEnd::aborted);

  p1.reset();  // goes to the waiter, not back to the pool
  runtime.settle();
  EXPECT_EQ(*got, 1);
  EXPECT_EQ(sem.available_permits(), 0u);
  runtime.advance(10s);
  EXPECT_EQ(runtime.block_on(waiting.join()), rt::TaskEnd::completed);
  // The finished waiter gave its permit back while p2 still holds the other, leaving 1. Adding 2
  // then makes 3, since the count is not capped at the initial 2.
  EXPECT_EQ(sem.available_permits(), 1u);
  sem.add_permits(2);
  EXPECT_EQ(sem.available_permits(), 3u);
}

TEST(Semaphore, AbortsRacingHandOversLoseNoPermit) {
  // Aborts and releases from two threads at once: a permit handed to a waiter
  // that is being aborted must come back when that task unwinds.
  rt::Runtime runtime;
  // Starting at zero forces every task that runs to queue, so permits reach tasks by hand-over.
  rt::Semaphore sem(0);
  constexpr int kTasks = 64;
  std::vector<rt::TaskHandle> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(runtime.spawn([](rt::Semaphore* s) -> rt::Task<void> {
      auto permit = co_await s->acquire();
      // Suspends with the permit held, so an abort can also land after the hand-over.
      co_await rt::yield_now();
    }(&sem)));
  }
  runtime.settle();
  std::thread aborter([&] {
    for (int i = 0; i < kTasks; i += 2) tasks[i].abort();
  });
  for (int i = 0; i < kTasks; ++i) sem.add_permits(1);
  aborter.join();
  for (auto& t : tasks) runtime.block_on(t.join());
  // A permit either found no waiter and raised the count, or was held by a task and returned by
  // its destructor, so all 64 are back however the race went.
  EXPECT_EQ(sem.available_permits(), std::size_t{kTasks});
}
