#pragma once
// A single value from one sender to one receiver.
//
//   auto [tx, rx] = oneshot<Reply>();
//   tx.send(reply);                    // false when the receiver is gone
//   std::optional<Reply> r = co_await rx.recv();   // nullopt: sender dropped unsent

#include "platform/runtime/detail/wait_queue.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane::runtime {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  WaitQueue waiting{mutex};
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    OneshotSender old(std::move(*this));
    state_ = std::move(o.state_);
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers the value; false (value dropped) when the receiver is gone or a
  // value was already sent.
  bool send(T value) {
    if (!state_) return false;
    bool delivered = false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_alive) {
        state_->value.emplace(std::move(value));
        delivered = true;
      }
      state_->sender_alive = false;
      state_->waiting.wake_all();
    }
    state_.reset();
    return delivered;
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->waiting.wake_all();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    OneshotReceiver old(std::move(*this));
    state_ = std::move(o.state_);
    return *this;
  }
  ~OneshotReceiver() {
    if (!state_) return;
    std::optional<T> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->value);
  }

  // The value, or nullopt when the sender was dropped without sending (or the
  // value was already taken). The returned task keeps the state alive on its own.
  Task<std::optional<T>> recv() { return recv_on(state_); }

  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked(*state_);
  }
  // True when the sender is gone without a value left to take.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender_alive && !state_->value;
  }

 private:
  static Task<std::optional<T>> recv_on(std::shared_ptr<detail::OneshotState<T>> state) {
    for (;;) {
      std::unique_lock lock(state->mutex);
      if (auto v = take_locked(*state)) co_return v;
      if (!state->sender_alive) co_return std::nullopt;
      co_await state->waiting.wait(lock);
    }
  }
  static std::optional<T> take_locked(detail::OneshotState<T>& s) {
    std::optional<T> v;
    v.swap(s.value);
    return v;
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace corvane::runtime
