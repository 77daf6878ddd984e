#pragma once
// The coroutine type of every asynchronous function in the companion, and the
// runtime's time types. Kept apart from runtime.hpp so that a header which only
// declares `Task<T> f();` stays light.

#include <asio/awaitable.hpp>

#include <chrono>

namespace corvane::runtime {

// A lazily started coroutine: nothing runs until it is awaited or spawned.
// Write `Task<int> f() { co_return 1; }` and `int x = co_await f();`.
template <class T>
using Task = asio::awaitable<T>;

// The runtime's monotonic time. Under virtual time these instants come from the
// virtual clock, so code must read them through the runtime (`runtime::now()`).
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

}  // namespace corvane::runtime
