// A mutex that owns its data and is poisoned when an exception unwinds through a held guard,
// so that later lockers learn the data may be half-updated.
//
//   corvane::common::PoisonableMutex<State> state;
//   auto guard = state.lock();                      // expected<Guard, Poisoned>
//   if (!guard) return std::unexpected("Native session state is unavailable.");
//   State& s = **guard;                             // *guard is the Guard, **guard the State
//   s.count += 1;                                   // (or (*guard)->count)
//
//   // Taking the data over despite the poison (the guard travels inside the error):
//   auto g = state.lock();
//   auto held = g ? std::move(*g) : std::move(g.error()).into_guard();
//
//   auto maybe = state.try_lock();                  // optional<expected<Guard, Poisoned>>
//   std::condition_variable cv; cv.wait(guard->unique_lock(), pred);  // waits are allowed
//
// PoisonableMutex<> (no data) is a plain lock with the same poisoning.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane::common {

struct NoData {};

template <class T = NoData>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      // More exceptions in flight than when the guard was taken: we are being unwound.
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_lock_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

    T& operator*() const { return owner_->data_; }
    T* operator->() const { return &owner_->data_; }
    // For std::condition_variable waits on the underlying mutex.
    std::unique_lock<std::mutex>& unique_lock() { return lock_; }

   private:
    friend class PoisonableMutex;
    Guard(PoisonableMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}

    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  // The error of lock(): the lock is held all the same, and the guard can be taken out.
  class Poisoned {
   public:
    explicit Poisoned(Guard guard) : guard_(std::move(guard)) {}
    Guard into_guard() && { return std::move(guard_); }

   private:
    Guard guard_;
  };

  using LockResult = std::expected<Guard, Poisoned>;

  PoisonableMutex() = default;
  explicit PoisonableMutex(T value) : data_(std::move(value)) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  LockResult lock() { return wrap(std::unique_lock(mutex_)); }

  // nullopt when another thread holds the lock.
  std::optional<LockResult> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return wrap(std::move(lock));
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() { poisoned_.store(false, std::memory_order_release); }
  // Marks the data unusable without an exception (for a failure found while holding the lock).
  void poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  LockResult wrap(std::unique_lock<std::mutex> lock) {
    Guard guard(this, std::move(lock));
    if (is_poisoned()) return std::unexpected(Poisoned(std::move(guard)));
    return guard;
  }

  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T data_{};
};

}  // namespace corvane::common
