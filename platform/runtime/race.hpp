#pragma once
// Racing two tasks: the first to end wins and the other is cancelled.
//
//   auto [msg, tick] = co_await rt::first_of(rx.recv(), every.tick());
//   auto v = co_await rt::unless(cancelled(), work());   // nullopt once `cancelled` ended
//
// rt::timeout (runtime.hpp) is a task racing a sleep on these same steps. Both sides run as
// children of the calling task, so aborting it ends them too; pass them what they use by value.

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/runtime/task.hpp"

namespace corvane::runtime {

// What a finished task gave: its value, or std::monostate for Task<void>.
template <class T>
using Outcome = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// Runs both tasks on the caller's strand until the first ends, then cancels the other (aborts it
// at its current wait) and waits for it to end too. The first one's exception is rethrown (an
// abort of the caller included); so is the other's, unless it is the cancellation it was given.
Task<void> race(Task<void> first, Task<void> second);

template <class T>
Task<void> store_outcome(Task<T> task, std::optional<Outcome<T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out.emplace();
  } else {
    out.emplace(co_await std::move(task));
  }
}

}  // namespace detail

// Runs both tasks until the first ends; the other is cancelled and has ended, its resources
// released, when this returns. Each side is set when that task ran to its end: both are when the
// loser finished all the same (it was already woken when the cancellation came), so nothing it
// took, a received message say, is lost.
template <class A, class B>
Task<std::pair<std::optional<Outcome<A>>, std::optional<Outcome<B>>>> first_of(Task<A> a,
                                                                               Task<B> b) {
  std::pair<std::optional<Outcome<A>>, std::optional<Outcome<B>>> out;
  Task<void> first = detail::store_outcome(std::move(a), out.first);
  Task<void> second = detail::store_outcome(std::move(b), out.second);
  Task<void> race = detail::race(std::move(first), std::move(second));
  co_await std::move(race);
  co_return out;
}

// Runs `task` unless `stop` ends first; nullopt then. A stop that has ended wins a tie: the caller
// has been told to give the work up. (The time-out keeps a tie's value instead: a timer that
// fired took nothing, while the task may have taken a message.)
template <class T>
Task<std::optional<Outcome<T>>> unless(Task<void> stop, Task<T> task) {
  auto race = first_of(std::move(stop), std::move(task));
  auto [stopped, value] = co_await std::move(race);
  if (stopped) co_return std::nullopt;
  co_return std::move(value);
}

}  // namespace corvane::runtime
