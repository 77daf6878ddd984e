/*
 * Tests how PoisonableMutex decides that its data is suspect and how a locker recovers. The cases
 * cover an exception leaving a held guard, locks taken while another exception is in flight,
 * contention between threads, and condition variable waits. Scoped blocks release each guard
 * before the same thread locks again, as the mutex is not recursive.
 */
#include "platform/common/lock.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>
#include <thread>

namespace corvane::common {
namespace {

TEST(PoisonableMutex, ExceptionThroughHeldGuardPoisons) {
  PoisonableMutex<int> value(1);
  {
    auto guard = value.lock();
    ASSERT_TRUE(guard);
    **guard = 2;
  }
  EXPECT_FALSE(value.is_poisoned());

  EXPECT_THROW(
      {
        auto guard = value.lock();
        **guard = 3;
        throw std::runtime_error("half-way");
      },
      std::runtime_error);
  EXPECT_TRUE(value.is_poisoned());

  // Later lockers hold the lock but are told; they can take the data over.
  auto again = value.lock();
  ASSERT_FALSE(again);
  auto taken = std::move(again.error()).into_guard();
  EXPECT_EQ(*taken, 3);
}

TEST(PoisonableMutex, LockTakenDuringUnwindingOrCaughtExceptionDoesNotPoison) {
  PoisonableMutex<> mutex;
  struct TouchesLockWhenDestroyed {
    PoisonableMutex<>& m;
    // An exception is already in flight when this guard is taken, so the count has not risen by
    // the time it is released.
    ~TouchesLockWhenDestroyed() { auto g = m.lock(); }
  };
  try {
    TouchesLockWhenDestroyed t{mutex};
    throw std::runtime_error("unrelated");
  } catch (const std::exception&) {
    auto g = mutex.lock();  // taken and released inside a handler
  }
  EXPECT_FALSE(mutex.is_poisoned());
  EXPECT_TRUE(mutex.lock());
}

TEST(PoisonableMutex, TryLockAndPoisonFromAnotherThread) {
  PoisonableMutex<int> value(0);
  {
    auto held = value.lock();
    // Tried from a second thread because try_lock on a std::mutex the calling thread already owns
    // is undefined.
    std::thread other([&] { EXPECT_FALSE(value.try_lock().has_value()); });
    other.join();
  }
  std::thread thrower([&] {
    try {
      auto g = value.lock();
      throw 1;
    } catch (int) {
    }
  });
  thrower.join();
  {
    auto attempt = value.try_lock();
    ASSERT_TRUE(attempt.has_value());
    // The outer optional says the lock was obtained, the inner expected that the data is poisoned.
    EXPECT_FALSE(attempt->has_value());
  }
  value.clear_poison();
  EXPECT_TRUE(value.lock());
}

TEST(PoisonableMutex, GuardWorksWithConditionVariable) {
  PoisonableMutex<bool> ready(false);
  std::condition_variable cv;
  std::thread setter([&] {
    **ready.lock() = true;
    // The temporary guard above ended with its statement, so the lock is already free here.
    cv.notify_one();
  });
  auto guard = ready.lock();
  ASSERT_TRUE(guard);
  cv.wait(guard->unique_lock(), [&] { return **guard; });
  EXPECT_TRUE(**guard);
  setter.join();
}

}  // namespace
}  // namespace corvane::common
