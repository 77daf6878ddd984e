#pragma once
// Test helpers for the device handles and drivers (used by tests only).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// A handle that gave up connecting, and the one device it tried.
template <class Handle>
struct GaveUp {
  decltype(std::declval<Handle&>().snapshot()) snapshot;
  std::shared_ptr<ble::fake::Peripheral> device;
};

// Scans, then connects to `id` (the one device, `peripheral`, whose `op` always answers
// `outcome`) until the handle gives up (phase 8).
template <class Handle>
GaveUp<Handle> give_up_connecting(ble::PeripheralId peripheral,
                                  ble::PeripheralProperties properties,
                                  std::vector<ble::Characteristic> characteristics,
                                  ble::fake::Op op, ble::fake::Outcome outcome,
                                  const std::string& id) {
  using Snapshot = decltype(std::declval<Handle&>().snapshot());
  runtime::Runtime runtime{runtime::Runtime::virtual_time()};
  auto central = std::make_shared<ble::fake::Central>();
  auto device = central->add_adapter()->add_peripheral(std::move(peripheral), std::move(properties),
                                                       std::move(characteristics));
  device->set_default(op, outcome);
  Handle handle(runtime, central, runtime::common_clock(runtime));
  handle.scan();
  runtime.block_on(
      wait_for(&handle, [](const Snapshot& s) { return s.phase == devices::DevicePhase::Idle; }));
  handle.connect(id);
  Snapshot s = runtime.block_on(
      wait_for(&handle, [](const Snapshot& s) { return s.phase == devices::DevicePhase::Failed; }));
  return {s, device};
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
    return until([](const Snapshot& s) { return s.phase != devices::DevicePhase::Scanning; });
  }

  runtime::Runtime runtime_{runtime::Runtime::virtual_time()};
  std::shared_ptr<ble::fake::Central> central_ = std::make_shared<ble::fake::Central>();
  std::shared_ptr<ble::fake::Adapter> adapter_ = central_->add_adapter();
  std::shared_ptr<const common::Clock> clock_ = runtime::common_clock(runtime_);
  std::unique_ptr<Handle> handle_ = std::make_unique<Handle>(runtime_, central_, clock_);
};

}  // namespace corvane::devices::testing
