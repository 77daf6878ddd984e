#include "platform/runtime/detail/wait_queue.hpp"

#include "platform/runtime/detail/waiter.hpp"

#include <cassert>

namespace corvane::runtime::detail {

WaitQueue::~WaitQueue() {
  // Owners outlive their waiters; a queue destroyed with waiters would leave
  // them parked forever, so end their waits instead.
  while (head_ != nullptr) {
    Waiter* w = head_;
    remove_locked(w);
    w->complete(aborted_code());
  }
}

Task<void> WaitQueue::wait(std::unique_lock<std::mutex>& lock) {
  assert(lock.owns_lock() && lock.mutex() == guard_);
  auto enqueue = [this, &lock](Waiter* w) {
    push_locked(w);
    if (w->slot.is_connected()) w->slot.assign([this, w](asio::cancellation_type) { cancel(w); });
    lock.unlock();
  };
  co_await park(std::move(enqueue));
}

bool WaitQueue::wake_one() {
  Waiter* w = head_;
  if (w == nullptr) return false;
  remove_locked(w);
  w->complete({});
  return true;
}

void WaitQueue::wake_all() {
  while (wake_one()) {
  }
}

void WaitQueue::push_locked(Waiter* w) noexcept {
  w->prev = tail_;
  w->next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = w;
  } else {
    head_ = w;
  }
  tail_ = w;
  w->queued = true;
}

void WaitQueue::remove_locked(Waiter* w) noexcept {
  if (w->prev != nullptr) {
    w->prev->next = w->next;
  } else {
    head_ = w->next;
  }
  if (w->next != nullptr) {
    w->next->prev = w->prev;
  } else {
    tail_ = w->prev;
  }
  w->prev = w->next = nullptr;
  w->queued = false;
}

// Runs on the parked task's executor when its wait is cancelled. A waiter that
// was already woken is left alone: its resumption is on its way.
void WaitQueue::cancel(Waiter* w) {
  {
    std::lock_guard lock(*guard_);
    if (!w->queued) return;
    remove_locked(w);
  }
  w->complete(aborted_code());
}

}  // namespace corvane::runtime::detail
