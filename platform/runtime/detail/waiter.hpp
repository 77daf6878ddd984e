#pragma once
// Internal to the runtime's sources: a parked coroutine's completion handler.

#include "platform/runtime/task.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

namespace corvane::runtime::detail {

class WaitQueue;

struct Waiter {
  virtual ~Waiter() = default;
  // Resumes the parked task with `ec` (operation_aborted makes its co_await
  // throw). Always posted to the task's executor, never run inline; the waiter
  // deletes itself there, after clearing its cancellation slot.
  virtual void complete(std::error_code ec) = 0;

  asio::cancellation_slot slot;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool queued = false;
  // Virtual timers only.
  Instant deadline{};
  std::uint64_t seq = 0;
};

template <class Handler>
struct HandlerWaiter final : Waiter {
  explicit HandlerWaiter(Handler&& h) : handler(std::move(h)) {
    slot = asio::get_associated_cancellation_slot(handler);
  }
  void complete(std::error_code ec) override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [self = std::unique_ptr<HandlerWaiter>(this), ec]() mutable {
      if (self->slot.is_connected()) self->slot.clear();
      Handler h = std::move(self->handler);
      self.reset();
      std::move(h)(ec);
    });
  }
  Handler handler;
};

// Suspends the calling coroutine; `init(Waiter*)` runs right after suspension,
// on the same thread, and must arrange for the waiter's completion.
template <class Init>
Task<void> park(Init init) {
  auto initiation = [&init](auto handler) {
    using H = std::decay_t<decltype(handler)>;
    init(static_cast<Waiter*>(new HandlerWaiter<H>(std::move(handler))));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      std::move(initiation), asio::use_awaitable);
}

inline std::error_code aborted_code() {
  return asio::error::make_error_code(asio::error::operation_aborted);
}

}  // namespace corvane::runtime::detail
