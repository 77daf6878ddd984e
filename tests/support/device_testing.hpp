#pragma once
// Test helpers for the device handles and drivers (used by tests only).

#include <chrono>
#include <memory>

#include "platform/runtime/runtime.hpp"

namespace corvane::devices::testing {

// Waits (in virtual time, at most `limit`) until the handle's snapshot satisfies `done`.
template <class Handle, class Done>
runtime::Task<decltype(std::declval<Handle&>().snapshot())> wait_for(
    Handle* handle, Done done, runtime::Duration limit = std::chrono::minutes(5)) {
  using Snapshot = decltype(std::declval<Handle&>().snapshot());
  auto changes = handle->subscribe();
  const runtime::Instant deadline = runtime::now() + limit;
  for (;;) {
    Snapshot snapshot = handle->snapshot();
    if (done(snapshot)) co_return snapshot;
    auto changed = co_await runtime::timeout(deadline - runtime::now(), changes.changed());
    if (!changed || !*changed) co_return snapshot;  // the caller's check reports the miss
  }
}

}  // namespace corvane::devices::testing
