#pragma once
// The coroutine type of every asynchronous function in the companion, and the
// runtime's time types. Kept apart from runtime.hpp so that a header which only
// declares `Task<T> f();` stays light.

#include <asio/awaitable.hpp>

#include <chrono>

// g++ 12 reports -Wmismatched-new-delete at the closing brace of coroutines whose frame asio
// allocates: asio's awaitable frame declares its own operator new and operator delete as a pair,
// and that compiler matches the frame's delete against the global new. It is a false positive of
// g++ 12 alone, so it is switched off for every file that can hold a coroutine, and nowhere else.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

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
