#include "platform/runtime/sync.hpp"

#include <utility>

namespace corvane::runtime {

Task<void> Notify::notified() {
  std::unique_lock lock(mutex_);
  if (permit_) {
    permit_ = false;
    co_return;
  }
  // A wake is a hand-over of the notification, so there is nothing to recheck.
  co_await waiting_.wait(lock);
}

void Notify::notify_one() {
  std::lock_guard lock(mutex_);
  if (!waiting_.wake_one()) permit_ = true;
}

void Notify::notify_waiters() {
  std::lock_guard lock(mutex_);
  waiting_.wake_all();
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    if (sem_ != nullptr) sem_->release();
    sem_ = std::exchange(o.sem_, nullptr);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() {
  if (sem_ != nullptr) sem_->release();
}

Task<SemaphorePermit> Semaphore::acquire() {
  std::unique_lock lock(mutex_);
  // Queued waiters go first, so a newcomer cannot overtake them.
  if (permits_ > 0 && waiting_.empty()) {
    --permits_;
    co_return SemaphorePermit(this);
  }
  // Woken means a releasing holder handed its permit over.
  co_await waiting_.wait(lock);
  co_return SemaphorePermit(this);
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (permits_ == 0 || !waiting_.empty()) return std::nullopt;
  --permits_;
  return SemaphorePermit(this);
}

void Semaphore::add_permits(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) release();
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(mutex_);
  return permits_;
}

void Semaphore::release() {
  std::lock_guard lock(mutex_);
  if (!waiting_.wake_one()) ++permits_;
}

Task<MutexGuard> Mutex::lock() {
  co_return MutexGuard(co_await sem_.acquire());
}

std::optional<MutexGuard> Mutex::try_lock() {
  auto permit = sem_.try_acquire();
  if (!permit) return std::nullopt;
  return MutexGuard(std::move(*permit));
}

}  // namespace corvane::runtime
