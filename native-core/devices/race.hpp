#pragma once
// Racing asynchronous steps: the first to finish wins and the others are abandoned.
//
//   auto [tick, note] = co_await devices::race(interval_tick(i), next_note(stream));
//   // each optional is set when that side finished before the other was stopped
//   std::optional<int> r = co_await devices::unless(cancelled(g), work());   // nullopt: cancelled
//
// Every contender runs as its own task, so it must own what it touches (pass shared pointers by
// value). Losers are aborted at their current wait and waited for before the race returns, so
// nothing of them runs afterwards.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/runtime/task.hpp"

namespace corvane::devices {

// Runs the tasks until the first ends; says for each whether it ran to its end. An exception of
// a contender (other than being aborted) is rethrown.
runtime::Task<std::vector<bool>> first_of(std::vector<runtime::Task<void>> tasks);

template <class T>
using Outcome = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {
template <class T>
runtime::Task<void> store(runtime::Task<T> task, std::shared_ptr<std::optional<Outcome<T>>> out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out->emplace();
  } else {
    out->emplace(co_await std::move(task));
  }
}
}  // namespace detail

template <class A, class B>
runtime::Task<std::pair<std::optional<Outcome<A>>, std::optional<Outcome<B>>>> race(
    runtime::Task<A> a, runtime::Task<B> b) {
  auto first = std::make_shared<std::optional<Outcome<A>>>();
  auto second = std::make_shared<std::optional<Outcome<B>>>();
  std::vector<runtime::Task<void>> tasks;
  tasks.push_back(detail::store(std::move(a), first));
  tasks.push_back(detail::store(std::move(b), second));
  co_await first_of(std::move(tasks));
  co_return std::pair{std::move(*first), std::move(*second)};
}

// Runs `step` unless `cancel` finishes first; a cancellation wins a tie.
template <class T>
runtime::Task<std::optional<Outcome<T>>> unless(runtime::Task<void> cancel, runtime::Task<T> step) {
  auto [cancelled, result] = co_await race(std::move(cancel), std::move(step));
  if (cancelled) co_return std::nullopt;
  co_return std::move(result);
}

}  // namespace corvane::devices
