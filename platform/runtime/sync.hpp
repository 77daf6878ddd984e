#pragma once
// Notify, Semaphore and an asynchronous Mutex. Each must outlive the tasks
// waiting on it.
//
//   Notify n;  n.notify_one();  co_await n.notified();
//   Semaphore s{3};  SemaphorePermit p = co_await s.acquire();
//   Mutex m;  MutexGuard g = co_await m.lock();  co_await sleep(1s);  // still held

#include "platform/runtime/detail/wait_queue.hpp"

#include <cstddef>
#include <mutex>
#include <optional>

namespace corvane::runtime {

// Wakes waiting tasks. notify_one with nobody waiting stores one permit that the
// next notified() consumes at once; notify_waiters wakes everyone waiting now and
// stores nothing.
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  Task<void> notified();
  void notify_one();
  void notify_waiters();

 private:
  std::mutex mutex_;
  detail::WaitQueue waiting_{mutex_};
  bool permit_ = false;
};

class Semaphore;

// Gives its permit back when destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& o) noexcept : sem_(o.sem_) { o.sem_ = nullptr; }
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  ~SemaphorePermit();
  // Keeps the permit taken for good.
  void forget() noexcept { sem_ = nullptr; }

 private:
  friend class Semaphore;
  explicit SemaphorePermit(Semaphore* s) noexcept : sem_(s) {}
  Semaphore* sem_;
};

// Counting semaphore; waiters are served first come, first served.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : permits_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  Task<SemaphorePermit> acquire();
  std::optional<SemaphorePermit> try_acquire();
  void add_permits(std::size_t n);
  std::size_t available_permits() const;

 private:
  friend class SemaphorePermit;
  void release();
  mutable std::mutex mutex_;
  detail::WaitQueue waiting_{mutex_};
  std::size_t permits_;
};

class MutexGuard {
 public:
  MutexGuard(MutexGuard&&) noexcept = default;
  MutexGuard& operator=(MutexGuard&&) noexcept = default;
  // Unlocks early; the destructor then does nothing.
  void unlock() noexcept { permit_.reset(); }

 private:
  friend class Mutex;
  explicit MutexGuard(SemaphorePermit p) : permit_(std::move(p)) {}
  std::optional<SemaphorePermit> permit_;
};

// A mutex that may stay locked across waits (unlike std::mutex, which must never
// be held over a co_await). Fair: lockers get it in arrival order.
class Mutex {
 public:
  Mutex() = default;
  Task<MutexGuard> lock();
  std::optional<MutexGuard> try_lock();

 private:
  Semaphore sem_{1};
};

}  // namespace corvane::runtime
