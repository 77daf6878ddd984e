#pragma once
// The one suspension primitive the synchronisation types are built on.

#include "platform/runtime/task.hpp"

#include <cstddef>
#include <mutex>

namespace corvane::runtime::detail {

struct Waiter;

// A FIFO of parked tasks guarded by the owner's mutex. A parked task resumes
// only when woken (wake_one/wake_all) or, when its task is aborted, by an
// exception; there are no spurious wake-ups, so a woken waiter may treat the
// wake as a hand-over (a permit, a notification).
class WaitQueue {
 public:
  explicit WaitQueue(std::mutex& guard) noexcept : guard_(&guard) {}
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  ~WaitQueue();

  // `lock` must hold the guarding mutex. The task is queued and the lock is
  // released while it is parked; on return the lock is NOT held.
  Task<void> wait(std::unique_lock<std::mutex>& lock);

  // Both require the guarding mutex to be held.
  bool wake_one();
  void wake_all();
  bool empty() const noexcept { return head_ == nullptr; }

 private:
  friend struct Waiter;
  void push_locked(Waiter* w) noexcept;
  void remove_locked(Waiter* w) noexcept;
  void cancel(Waiter* w);

  std::mutex* guard_;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

}  // namespace corvane::runtime::detail
