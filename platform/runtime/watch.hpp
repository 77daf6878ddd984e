#pragma once
// A latest-value channel: one sender, any number of receivers.
//
//   auto [tx, rx] = watch<Status>(Status{});
//   tx.send(s);                          // replaces the value, wakes receivers
//   for (;;) {
//     bool changed = co_await rx.changed();  // false once the sender is dropped
//     if (!changed) break;
//     Status now = rx.borrow();
//   }
//   (g++ 12 corrupts a coroutine's parameters when co_await sits in an if/while condition:
//   await into a named variable first, as above.)
//
// A receiver starts with the current value marked seen; sends made before it
// looks merge into one change (it sees only the latest). A value sent just
// before the sender is dropped is still reported as a change.

#include "platform/runtime/detail/wait_queue.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace corvane::runtime {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  WaitQueue waiting{mutex};
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    seen_ = state_->version;
  }
  // A copy keeps this receiver's seen mark.
  WatchReceiver(const WatchReceiver& o) : state_(o.state_), seen_(o.seen_) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  WatchReceiver(WatchReceiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(state_, o.state_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // Waits until a value this receiver has not seen exists and marks it seen.
  // False when the sender is dropped with nothing unseen.
  Task<bool> changed() {
    auto state = state_;
    for (;;) {
      std::unique_lock lock(state->mutex);
      if (state->version != seen_) {
        seen_ = state->version;
        co_return true;
      }
      if (!state->sender_alive) co_return false;
      co_await state->waiting.wait(lock);
    }
  }

  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }
  // A copy of the latest value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A copy of the latest value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  bool sender_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender_alive;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    WatchSender old(std::move(*this));
    state_ = std::move(o.state_);
    return *this;
  }
  ~WatchSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->waiting.wake_all();
  }

  // Replaces the value (even with no receivers) and wakes every receiver.
  void send(T value) {
    T old = std::move(value);
    std::lock_guard lock(state_->mutex);
    std::swap(state_->value, old);
    ++state_->version;
    state_->waiting.wake_all();
  }
  // Edits the value in place under the lock; `f` must not block. When `f`
  // returns false nothing is reported as changed.
  template <class F>
  void send_if_modified(F&& f) {
    std::lock_guard lock(state_->mutex);
    if (f(state_->value)) {
      ++state_->version;
      state_->waiting.wake_all();
    }
  }
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> rx(s);
  return {WatchSender<T>(std::move(s)), std::move(rx)};
}

}  // namespace corvane::runtime
