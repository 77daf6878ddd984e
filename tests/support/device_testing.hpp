#pragma once
// Test helpers for the device handles and drivers (used by tests only).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native-core/devices/device_phase.hpp"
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

// What becomes of the adapter under a list with nothing connected.
enum class AdapterStep { SwitchOff, SwitchOn, Unplug, StopBluetooth };

// Acts the step out on the scripted central, as BlueZ shows it: a change of power is an event,
// an unplugged adapter is no longer listed and ends its events, and a stopped Bluetooth service
// ends them and answers nothing.
inline void act(AdapterStep step, ble::fake::Central& central,
                const std::shared_ptr<ble::fake::Adapter>& adapter) {
  using ble::fake::Op;
  using ble::fake::Outcome;
  switch (step) {
    case AdapterStep::SwitchOff:
    case AdapterStep::SwitchOn:
      adapter->set_power(step == AdapterStep::SwitchOn ? ble::AdapterState::PoweredOn
                                                       : ble::AdapterState::PoweredOff);
      adapter->emit({ble::CentralEvent::Kind::StateUpdate, {}});
      break;
    case AdapterStep::Unplug:
      central.remove_adapter(adapter);
      break;
    case AdapterStep::StopBluetooth:
      adapter->set_default(Op::adapter_state, Outcome::fail);
      central.set_default(Op::adapters, Outcome::fail);
      adapter->end_events();
      break;
  }
}

// Sequences of adapter changes under a listed scan, each ending where a person would look.
struct AdapterSequence {
  const char* name;
  std::vector<AdapterStep> steps;
};
inline std::vector<AdapterSequence> adapter_sequences() {
  using enum AdapterStep;
  return {
      {"OffThenUnplugged", {SwitchOff, Unplug}},
      {"OffThenBluetoothStopped", {SwitchOff, StopBluetooth}},
      {"OffThenOn", {SwitchOff, SwitchOn}},
      {"OffOnThenUnplugged", {SwitchOff, SwitchOn, Unplug}},
      {"OffOnOffOn", {SwitchOff, SwitchOn, SwitchOff, SwitchOn}},
  };
}

// The device's messages for a switched-off adapter, one unplugged, and Bluetooth stopped.
struct AdapterMessages {
  std::uint8_t off;
  std::uint8_t no_adapter;
  std::uint8_t unavailable;
};

// What the card shows after each step: switched off, the list stays beside the message; on
// again, the message goes; unplugged or stopped, the list goes with the reason.
template <class Snapshot>
bool shows_step(const Snapshot& s, AdapterStep step, const AdapterMessages& messages,
                std::size_t listed) {
  std::optional<std::uint8_t> message;
  if (s.message) message = static_cast<std::uint8_t>(*s.message);
  switch (step) {
    case AdapterStep::SwitchOff:
      return s.phase == DevicePhase::Failed && message == messages.off &&
             s.devices.size() == listed;
    case AdapterStep::SwitchOn:
      return s.phase == DevicePhase::Idle && !message && s.devices.size() == listed;
    case AdapterStep::Unplug:
      return s.phase == DevicePhase::Failed && message == messages.no_adapter && s.devices.empty();
    case AdapterStep::StopBluetooth:
      return s.phase == DevicePhase::Failed && message == messages.unavailable && s.devices.empty();
  }
  return false;
}

// Acts out the steps on a listed scan, each from this task so that the virtual clock cannot
// run between a step and its check, and checks what each shows. Once a step shows, the time it
// takes every task to settle passes, and nothing more is written: no step is reported twice.
template <class Handle>
runtime::Task<void> follow_adapter(Handle* handle, ble::fake::Central* central,
                                   std::shared_ptr<ble::fake::Adapter> adapter,
                                   AdapterSequence sequence, AdapterMessages messages) {
  using Snapshot = decltype(std::declval<Handle&>().snapshot());
  const std::size_t listed = handle->snapshot().devices.size();
  for (const AdapterStep step : sequence.steps) {
    act(step, *central, adapter);
    auto shown = [&](const Snapshot& s) { return shows_step(s, step, messages, listed); };
    const Snapshot after = co_await wait_for(handle, shown);
    EXPECT_TRUE(shown(after)) << sequence.name << ": step " << static_cast<int>(step) << ", phase "
                              << static_cast<int>(after.phase) << ", " << after.devices.size()
                              << " listed";
    auto changes = handle->subscribe();
    co_await runtime::sleep(std::chrono::seconds(1));  // ends once every task waits
    EXPECT_FALSE(changes.has_changed()) << sequence.name << ": step " << static_cast<int>(step);
  }
}

// Runs every adapter sequence on a fresh listed scan of what `add` puts on the adapter. A
// sequence that leaves the adapter on ends with a connect from the list, which reaches its
// device.
template <class Handle>
void follow_adapter_sequences(void (*add)(ble::fake::Adapter&), AdapterMessages messages) {
  using Snapshot = decltype(std::declval<Handle&>().snapshot());
  for (const AdapterSequence& sequence : adapter_sequences()) {
    runtime::Runtime runtime{runtime::Runtime::virtual_time()};
    auto central = std::make_shared<ble::fake::Central>();
    auto adapter = central->add_adapter();
    add(*adapter);
    Handle handle(runtime, central, runtime::common_clock(runtime));
    handle.scan();
    const Snapshot listed = runtime.block_on(
        wait_for(&handle, [](const Snapshot& s) { return s.phase != DevicePhase::Scanning; }));
    ASSERT_EQ(listed.phase, DevicePhase::Idle) << sequence.name;
    ASSERT_FALSE(listed.devices.empty()) << sequence.name;
    runtime.block_on(follow_adapter(&handle, central.get(), adapter, sequence, messages));
    if (sequence.steps.back() != AdapterStep::SwitchOn) continue;
    handle.connect(listed.devices.front().id);
    const Snapshot connected = runtime.block_on(
        wait_for(&handle, [](const Snapshot& s) { return s.phase == DevicePhase::Waiting; }));
    EXPECT_EQ(connected.phase, DevicePhase::Waiting) << sequence.name;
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
    return until([](const Snapshot& s) { return s.phase != devices::DevicePhase::Scanning; });
  }

  runtime::Runtime runtime_{runtime::Runtime::virtual_time()};
  std::shared_ptr<ble::fake::Central> central_ = std::make_shared<ble::fake::Central>();
  std::shared_ptr<ble::fake::Adapter> adapter_ = central_->add_adapter();
  std::shared_ptr<const common::Clock> clock_ = runtime::common_clock(runtime_);
  std::unique_ptr<Handle> handle_ = std::make_unique<Handle>(runtime_, central_, clock_);
};

}  // namespace corvane::devices::testing
