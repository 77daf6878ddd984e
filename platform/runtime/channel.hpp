#pragma once
// Multi-producer, single-consumer channels.
//
//   auto [tx, rx] = channel<Event>(8);        // bounded: send waits for room
//   co_await tx.send(e);                      // false once closed
//   tx.try_send(e);                           // SendResult::full when no room
//   tx.force_send(e);                         // drops the oldest when full
//   auto [utx, urx] = unbounded_channel<Event>();
//   utx.send(e);                              // never waits
//   auto e = co_await rx.recv();              // nullopt: closed and drained
//   (await into a variable, never inside an if/while condition: g++ 12 miscompiles that)
//
// The channel closes when close() is called on either side, when the receiver
// is dropped, or (for receiving) when every sender is dropped. Closing wakes every
// waiting sender and the receiver; buffered values are still received.

#include "platform/runtime/detail/wait_queue.hpp"

#include <cassert>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane::runtime {

enum class SendResult { sent, full, closed };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  WaitQueue senders_waiting{mutex};
  WaitQueue receiver_waiting{mutex};
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;

  void close_locked() {
    closed = true;
    senders_waiting.wake_all();
    receiver_waiting.wake_all();
  }
  // Pushes when there is room; needs the mutex.
  SendResult offer_locked(T& value) {
    if (closed) return SendResult::closed;
    if (items.size() >= capacity) return SendResult::full;
    items.push_back(std::move(value));
    receiver_waiting.wake_one();
    return SendResult::sent;
  }
};

template <class T>
class SenderBase {
 public:
  explicit SenderBase(std::shared_ptr<ChannelState<T>> s) : state_(std::move(s)) {}
  SenderBase(const SenderBase& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  SenderBase(SenderBase&& o) noexcept = default;
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~SenderBase() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->receiver_waiting.wake_all();
  }

  // Closes the channel for everyone; buffered values stay receivable.
  void close() const {
    std::lock_guard lock(state_->mutex);
    state_->close_locked();
  }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 protected:
  std::shared_ptr<ChannelState<T>> state_;
};

}  // namespace detail

template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Waits for room; false (value dropped) when the channel is or becomes closed.
  // The returned task keeps the channel alive on its own.
  Task<bool> send(T value) const { return send_on(this->state_, std::move(value)); }

  // Never waits; the value is dropped unless sent.
  SendResult try_send(T value) const {
    std::lock_guard lock(this->state_->mutex);
    return this->state_->offer_locked(value);
  }
  // Never waits: when the channel is full the oldest queued value is dropped to make room.
  // False (value dropped) only when the channel is closed.
  bool force_send(T value) const {
    std::optional<T> displaced;  // destroyed after the lock is released
    std::lock_guard lock(this->state_->mutex);
    auto& s = *this->state_;
    if (s.closed) return false;
    if (s.items.size() >= s.capacity) {
      displaced.emplace(std::move(s.items.front()));
      s.items.pop_front();
    }
    s.items.push_back(std::move(value));
    s.receiver_waiting.wake_one();
    return true;
  }

 private:
  static Task<bool> send_on(std::shared_ptr<detail::ChannelState<T>> state, T value) {
    for (;;) {
      std::unique_lock lock(state->mutex);
      switch (state->offer_locked(value)) {
        case SendResult::sent:
          co_return true;
        case SendResult::closed:
          co_return false;
        case SendResult::full:
          break;
      }
      co_await state->senders_waiting.wait(lock);
    }
  }
};

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;
  // Never waits; false (value dropped) when closed.
  bool send(T value) const {
    std::lock_guard lock(this->state_->mutex);
    return this->state_->offer_locked(value) == SendResult::sent;
  }
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    Receiver old(std::move(*this));
    state_ = std::move(o.state_);
    return *this;
  }
  ~Receiver() {
    if (!state_) return;
    std::deque<T> dropped;
    std::lock_guard lock(state_->mutex);
    state_->close_locked();
    dropped.swap(state_->items);
    // `dropped` dies after the lock is released (declared first).
  }

  // The next value; nullopt once the channel is closed (or every sender is gone)
  // and drained. The returned task keeps the channel alive on its own.
  Task<std::optional<T>> recv() { return recv_on(state_); }

  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked(*state_);
  }

  // Refuses further sends and wakes waiting senders; buffered values stay.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->close_locked();
  }
  // True once nothing more can arrive beyond what is buffered.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed || state_->senders == 0;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  static Task<std::optional<T>> recv_on(std::shared_ptr<detail::ChannelState<T>> state) {
    for (;;) {
      std::unique_lock lock(state->mutex);
      if (auto v = take_locked(*state)) co_return v;
      if (state->closed || state->senders == 0) co_return std::nullopt;
      co_await state->receiver_waiting.wait(lock);
    }
  }
  static std::optional<T> take_locked(detail::ChannelState<T>& s) {
    if (s.items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s.items.front()));
    s.items.pop_front();
    s.senders_waiting.wake_one();
    return v;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  assert(capacity > 0);
  auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(s), Receiver<T>(s)};
}

}  // namespace corvane::runtime
