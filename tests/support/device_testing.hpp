#pragma once
// Test helpers for the device handles and drivers (used by tests only).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <utility>

#include "platform/runtime/common_clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/fake_central.hpp"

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

// A driver's handle on a scripted central with one adapter, in virtual time.
template <class Handle>
class DriverTest : public ::testing::Test {
 protected:
  using Snapshot = decltype(std::declval<Handle&>().snapshot());

  template <class Done>
  Snapshot until(Done done) {
    return runtime_.block_on(wait_for(handle_.get(), done));
  }
  // Scans and waits until the scan has ended.
  Snapshot scanned() {
    handle_->scan();
    return until([](const Snapshot& s) { return s.phase != 1; });
  }

  runtime::Runtime runtime_{runtime::Runtime::virtual_time()};
  std::shared_ptr<ble::fake::Central> central_ = std::make_shared<ble::fake::Central>();
  std::shared_ptr<ble::fake::Adapter> adapter_ = central_->add_adapter();
  std::shared_ptr<const common::Clock> clock_ = runtime::common_clock(runtime_);
  std::unique_ptr<Handle> handle_ = std::make_unique<Handle>(runtime_, central_, clock_);
};

}  // namespace corvane::devices::testing
