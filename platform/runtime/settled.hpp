#pragma once
// Awaiting work whose failure the caller answers in its own words:
//
//   auto job = rt::blocking([db] { return db->scan(); });
//   auto rows = co_await rt::settled(std::move(job));   // nullopt when the job threw
//   if (!rows) co_return fail("Scan unavailable.");
//
// Only the task's own failure is turned into nullopt; an abort of the awaiting task still
// unwinds it (see rt::is_abort).

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::runtime {

// The task's value (std::monostate for Task<void>), or nullopt when it threw.
template <class T>
Task<std::optional<Outcome<T>>> settled(Task<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return std::optional<std::monostate>(std::in_place);
    } else {
      T value = co_await std::move(task);
      co_return std::optional<T>(std::move(value));
    }
  } catch (const std::exception& e) {
    if (is_abort(e)) throw;
  }
  co_return std::nullopt;
}

}  // namespace corvane::runtime
