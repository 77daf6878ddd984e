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
#include "native-core/devices/discovery.hpp"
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

// What becomes of the adapter under a card.
enum class AdapterStep { SwitchOff, SwitchOn, Unplug, StopBluetooth, PlugIn, StartBluetooth };

// Acts the step out on the scripted central, as BlueZ shows it: a change of power is an event
// (switched off, the adapter ends its links); an unplugged adapter is no longer listed and ends
// its events; a stopped Bluetooth service ends them and answers nothing; and each adapter coming
// or going, and the service stopping or starting, is a change of the machine's Bluetooth. An
// adapter plugged in again, and one under a service started again, is on.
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
      adapter->set_power(ble::AdapterState::PoweredOff);  // its links end
      adapter->set_default(Op::adapter_state, Outcome::fail);
      central.set_default(Op::adapters, Outcome::fail);
      adapter->end_events();
      central.emit_change();
      break;
    case AdapterStep::PlugIn:
      central.plug_in(adapter);
      break;
    case AdapterStep::StartBluetooth:
      adapter->set_power(ble::AdapterState::PoweredOn);
      adapter->set_default(Op::adapter_state, Outcome::succeed);
      central.set_default(Op::adapters, Outcome::succeed);
      central.emit_change();
      break;
  }
}

// Whether Bluetooth can be used after the step.
inline bool usable_after(AdapterStep step) {
  return step == AdapterStep::SwitchOn || step == AdapterStep::PlugIn ||
         step == AdapterStep::StartBluetooth;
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
      {"UnpluggedThenBack", {Unplug, PlugIn}},
      {"OffUnpluggedThenBackAndOff", {SwitchOff, Unplug, PlugIn, SwitchOff}},
      {"StoppedThenStarted", {StopBluetooth, StartBluetooth}},
      {"StoppedStartedThenUnplugged", {StopBluetooth, StartBluetooth, Unplug}},
  };
}

// How a card came to say why Bluetooth cannot be used, with nothing listed.
enum class Unlisted {
  ScannedWhileOff,
  SwitchedOffDuringScan,
  ScannedWithoutAdapter,
  ScannedWhileStopped
};

// Sequences of adapter changes under a card that lists nothing and says why.
struct UnlistedSequence {
  const char* name;
  Unlisted start;
  std::vector<AdapterStep> steps;
};
inline std::vector<UnlistedSequence> unlisted_sequences() {
  using enum AdapterStep;
  return {
      {"ScannedWhileOffThenOnThenUnplugged", Unlisted::ScannedWhileOff, {SwitchOn, Unplug, PlugIn}},
      {"ScannedWhileOffThenUnplugged", Unlisted::ScannedWhileOff, {Unplug}},
      {"OffDuringScanThenOnThenUnplugged", Unlisted::SwitchedOffDuringScan, {SwitchOn, Unplug}},
      {"OffDuringScanThenUnpluggedThenBack", Unlisted::SwitchedOffDuringScan, {Unplug, PlugIn}},
      {"NoAdapterThenPluggedInAndSwitched",
       Unlisted::ScannedWithoutAdapter,
       {PlugIn, SwitchOff, SwitchOn}},
      {"StoppedThenStartedThenStopped",
       Unlisted::ScannedWhileStopped,
       {StartBluetooth, StopBluetooth}},
  };
}

// The device's messages for a switched-off adapter, one unplugged, Bluetooth stopped, and the
// wait before a reconnection.
struct AdapterMessages {
  std::uint8_t off;
  std::uint8_t no_adapter;
  std::uint8_t unavailable;
  std::uint8_t reconnecting;
};

inline std::optional<std::uint8_t> code_of(const auto& snapshot) {
  if (!snapshot.message) return std::nullopt;
  return static_cast<std::uint8_t>(*snapshot.message);
}

// What the card shows after each step with nothing connected, `listed` being what stays listed:
// switched off, the list stays beside the message; usable again, the message goes, leaving the
// list or a scan to start; unplugged or stopped, the list goes with the reason.
template <class Snapshot>
bool shows_step(const Snapshot& s, AdapterStep step, const AdapterMessages& messages,
                std::size_t listed) {
  const std::optional<std::uint8_t> message = code_of(s);
  switch (step) {
    case AdapterStep::SwitchOff:
      return s.phase == DevicePhase::Failed && message == messages.off &&
             s.devices.size() == listed;
    case AdapterStep::SwitchOn:
    case AdapterStep::PlugIn:
    case AdapterStep::StartBluetooth:
      return s.phase == DevicePhase::Idle && !message && s.devices.size() == listed && !s.selected;
    case AdapterStep::Unplug:
      return s.phase == DevicePhase::Failed && message == messages.no_adapter && s.devices.empty();
    case AdapterStep::StopBluetooth:
      return s.phase == DevicePhase::Failed && message == messages.unavailable && s.devices.empty();
  }
  return false;
}

// Acts out the steps, each from this task so that the virtual clock cannot run between a step
// and its check, and checks what each shows. Once a step shows, the time it takes every task to
// settle passes, and nothing more is written: no step is reported twice.
template <class Handle>
runtime::Task<void> follow_adapter(Handle* handle, ble::fake::Central* central,
                                   std::shared_ptr<ble::fake::Adapter> adapter, const char* name,
                                   std::vector<AdapterStep> steps, AdapterMessages messages) {
  using Snapshot = decltype(std::declval<Handle&>().snapshot());
  std::size_t listed = handle->snapshot().devices.size();
  for (const AdapterStep step : steps) {
    act(step, *central, adapter);
    if (step == AdapterStep::Unplug || step == AdapterStep::StopBluetooth) listed = 0;
    auto shown = [&](const Snapshot& s) { return shows_step(s, step, messages, listed); };
    const Snapshot after = co_await wait_for(handle, shown);
    EXPECT_TRUE(shown(after)) << name << ": step " << static_cast<int>(step) << ", phase "
                              << static_cast<int>(after.phase) << ", message "
                              << static_cast<int>(code_of(after).value_or(255)) << ", "
                              << after.devices.size() << " listed";
    auto changes = handle->subscribe();
    co_await runtime::sleep(std::chrono::seconds(1));  // ends once every task waits
    EXPECT_FALSE(changes.has_changed()) << name << ": step " << static_cast<int>(step);
  }
}

// After a sequence that leaves Bluetooth usable, the card works as before: a list connects, and
// with none a scan lists the adapter's devices.
template <class Handle>
void expect_usable(runtime::Runtime& runtime, Handle& handle, const char* name) {
  using Snapshot = decltype(std::declval<Handle&>().snapshot());
  const Snapshot shown = handle.snapshot();
  if (shown.devices.empty()) {
    handle.scan();
    const Snapshot listed = runtime.block_on(
        wait_for(&handle, [](const Snapshot& s) { return s.phase != DevicePhase::Scanning; }));
    EXPECT_EQ(listed.phase, DevicePhase::Idle) << name;
    EXPECT_FALSE(listed.devices.empty()) << name;
    if (listed.devices.empty()) return;
  }
  handle.connect(handle.snapshot().devices.front().id);
  const Snapshot connected = runtime.block_on(
      wait_for(&handle, [](const Snapshot& s) { return s.phase == DevicePhase::Waiting; }));
  EXPECT_EQ(connected.phase, DevicePhase::Waiting) << name;
}

// Runs every adapter sequence on a fresh listed scan of what `add` puts on the adapter.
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
    runtime.block_on(
        follow_adapter(&handle, central.get(), adapter, sequence.name, sequence.steps, messages));
    if (usable_after(sequence.steps.back())) expect_usable(runtime, handle, sequence.name);
  }
}

// Brings a card to say why Bluetooth cannot be used with nothing listed, as `start` does, from
// one task (a scan started from the test thread could end before the adapter changed).
template <class Handle>
runtime::Task<decltype(std::declval<Handle&>().snapshot())> start_unlisted(
    Handle* handle, ble::fake::Central* central, std::shared_ptr<ble::fake::Adapter> adapter,
    Unlisted start) {
  using Snapshot = decltype(std::declval<Handle&>().snapshot());
  switch (start) {
    case Unlisted::ScannedWhileOff:
      adapter->set_power(ble::AdapterState::PoweredOff);
      break;
    case Unlisted::ScannedWithoutAdapter:
      act(AdapterStep::Unplug, *central, adapter);
      break;
    case Unlisted::ScannedWhileStopped:
      act(AdapterStep::StopBluetooth, *central, adapter);
      break;
    case Unlisted::SwitchedOffDuringScan:
      break;
  }
  handle->scan();
  if (start == Unlisted::SwitchedOffDuringScan) {
    co_await wait_for(handle, [](const Snapshot& s) { return !s.devices.empty(); });
    act(AdapterStep::SwitchOff, *central, adapter);
  }
  Snapshot ended =
      co_await wait_for(handle, [](const Snapshot& s) { return s.phase != DevicePhase::Scanning; });
  co_return ended;
}

// The message a card shows when it came to list nothing as `start` does.
inline std::uint8_t unlisted_message(Unlisted start, const AdapterMessages& messages) {
  switch (start) {
    case Unlisted::ScannedWhileOff:
    case Unlisted::SwitchedOffDuringScan:
      return messages.off;
    case Unlisted::ScannedWithoutAdapter:
      return messages.no_adapter;
    case Unlisted::ScannedWhileStopped:
      return messages.unavailable;
  }
  return messages.off;
}

// Runs every sequence on a card that lists nothing and says why Bluetooth cannot be used: its
// message follows the adapter as a list's does.
template <class Handle>
void follow_unlisted_sequences(void (*add)(ble::fake::Adapter&), AdapterMessages messages) {
  using Snapshot = decltype(std::declval<Handle&>().snapshot());
  for (const UnlistedSequence& sequence : unlisted_sequences()) {
    runtime::Runtime runtime{runtime::Runtime::virtual_time()};
    auto central = std::make_shared<ble::fake::Central>();
    auto adapter = central->add_adapter();
    add(*adapter);
    Handle handle(runtime, central, runtime::common_clock(runtime));
    const Snapshot said =
        runtime.block_on(start_unlisted(&handle, central.get(), adapter, sequence.start));
    ASSERT_EQ(said.phase, DevicePhase::Failed) << sequence.name;
    ASSERT_EQ(code_of(said), unlisted_message(sequence.start, messages)) << sequence.name;
    ASSERT_TRUE(said.devices.empty()) << sequence.name;
    runtime.block_on(
        follow_adapter(&handle, central.get(), adapter, sequence.name, sequence.steps, messages));
    if (usable_after(sequence.steps.back())) expect_usable(runtime, handle, sequence.name);
  }
}

// How the device stands when the steps begin: linked; chosen from the list while Bluetooth was
// off (the first step switches it on); or its link dropped, in the wait before it is reconnected
// (the first step comes during that wait).
enum class Chosen { Linked, WhileOff, AwaitingRetry };

// Sequences of adapter changes under a connected device.
struct ConnectedSequence {
  const char* name;
  Chosen chosen;
  std::vector<AdapterStep> steps;
};
inline std::vector<ConnectedSequence> connected_sequences() {
  using enum AdapterStep;
  return {
      {"OffThenOn", Chosen::Linked, {SwitchOff, SwitchOn}},
      // More than a request's reconnections: switching Bluetooth uses up none of them.
      {"OffOnFourTimes",
       Chosen::Linked,
       {SwitchOff, SwitchOn, SwitchOff, SwitchOn, SwitchOff, SwitchOn, SwitchOff, SwitchOn}},
      {"ConnectedWhileOffThenOn", Chosen::WhileOff, {SwitchOn}},
      {"OffThenUnpluggedThenBack", Chosen::Linked, {SwitchOff, Unplug, PlugIn}},
      {"OffThenStoppedThenStarted", Chosen::Linked, {SwitchOff, StopBluetooth, StartBluetooth}},
      {"UnpluggedThenBack", Chosen::Linked, {Unplug, PlugIn}},
      {"OffDuringTheRetryWaitThenOn", Chosen::AwaitingRetry, {SwitchOff, SwitchOn}},
      {"UnpluggedDuringTheRetryWaitThenBack", Chosen::AwaitingRetry, {Unplug, PlugIn}},
      {"StoppedDuringTheRetryWaitThenStarted",
       Chosen::AwaitingRetry,
       {StopBluetooth, StartBluetooth}},
  };
}

// What the card of a connected device shows after each step: switched off, the device stays
// chosen beside the list and the message; on again, it is reconnected, as after a dropped link,
// through "Reconnecting…"; unplugged or stopped, the list goes with the reason; back, the
// message goes and a scan is offered, with the device that went no longer chosen.
template <class Snapshot>
bool shows_connected_step(const Snapshot& s, AdapterStep step, const AdapterMessages& messages,
                          const Device& chosen, std::size_t listed) {
  const std::optional<std::uint8_t> message = code_of(s);
  switch (step) {
    case AdapterStep::SwitchOff:
      return s.phase == DevicePhase::Failed && message == messages.off && s.selected == chosen &&
             s.devices.size() == listed;
    case AdapterStep::SwitchOn:
      return s.phase == DevicePhase::Waiting && !message && s.selected == chosen &&
             s.devices.size() == listed;
    case AdapterStep::Unplug:
    case AdapterStep::StopBluetooth:
      return shows_step(s, step, messages, 0) && s.selected == chosen;
    case AdapterStep::PlugIn:
    case AdapterStep::StartBluetooth:
      return shows_step(s, step, messages, 0);
  }
  return false;
}

template <class Handle>
runtime::Task<void> follow_connected(Handle* handle, ble::fake::Central* central,
                                     std::shared_ptr<ble::fake::Adapter> adapter,
                                     std::shared_ptr<ble::fake::Peripheral> device,
                                     ConnectedSequence sequence, AdapterMessages messages) {
  using Snapshot = decltype(std::declval<Handle&>().snapshot());
  const Snapshot listed = handle->snapshot();
  const Device chosen = listed.devices.front();
  // Lambdas with captures are named before the statements that await them (GCC 12).
  auto says_off = [&](const Snapshot& s) { return code_of(s) == messages.off; };
  auto says_reconnecting = [&](const Snapshot& s) { return code_of(s) == messages.reconnecting; };
  auto waiting = [](const Snapshot& s) { return s.phase == DevicePhase::Waiting; };
  if (sequence.chosen == Chosen::WhileOff) {
    act(AdapterStep::SwitchOff, *central, adapter);
    co_await wait_for(handle, says_off);
  }
  handle->connect(chosen.id);
  // Chosen while off, the device stays chosen beside the message.
  Snapshot connected;
  if (sequence.chosen == Chosen::WhileOff) {
    connected = co_await wait_for(handle, says_off);
  } else {
    connected = co_await wait_for(handle, waiting);
  }
  EXPECT_EQ(connected.selected, chosen) << sequence.name;
  if (sequence.chosen == Chosen::AwaitingRetry) {
    device->drop_link();
    const Snapshot dropped = co_await wait_for(handle, says_reconnecting);
    EXPECT_EQ(dropped.phase, DevicePhase::Reconnecting) << sequence.name;
  }
  std::size_t still_listed = listed.devices.size();
  for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
    const AdapterStep step = sequence.steps[i];
    const runtime::Instant acted = runtime::now();
    const std::size_t connects = device->calls(ble::fake::Op::connect);
    act(step, *central, adapter);
    if (step == AdapterStep::Unplug || step == AdapterStep::StopBluetooth) still_listed = 0;
    if (step == AdapterStep::SwitchOn) {
      const Snapshot reconnecting = co_await wait_for(handle, says_reconnecting);
      EXPECT_EQ(reconnecting.phase, DevicePhase::Reconnecting) << sequence.name;
      EXPECT_EQ(reconnecting.selected, chosen) << sequence.name;
    }
    auto shown = [&](const Snapshot& s) {
      return shows_connected_step(s, step, messages, chosen, still_listed);
    };
    const Snapshot after = co_await wait_for(handle, shown);
    EXPECT_TRUE(shown(after)) << sequence.name << ": step " << static_cast<int>(step) << ", phase "
                              << static_cast<int>(after.phase) << ", message "
                              << static_cast<int>(code_of(after).value_or(255)) << ", "
                              << after.devices.size() << " listed";
    if (sequence.chosen == Chosen::AwaitingRetry && i == 0) {
      // The card follows the adapter during the wait as it does outside it: at once, not once
      // the wait is over (2 s), and without trying the device meanwhile.
      EXPECT_LT(runtime::now() - acted, std::chrono::seconds(2)) << sequence.name;
      EXPECT_EQ(device->calls(ble::fake::Op::connect), connects) << sequence.name;
    }
    if (step == AdapterStep::SwitchOff) {
      // A scan while the device waits for Bluetooth would drop it: it is not started.
      handle->scan();
      const Snapshot scanned = handle->snapshot();
      EXPECT_TRUE(shown(scanned)) << sequence.name << ": a scan while off, phase "
                                  << static_cast<int>(scanned.phase);
    }
  }
}

// Runs every sequence on a device connected from a listed scan of what `add` puts on the
// adapter; `add` returns the device that the first listed entry stands for.
template <class Handle>
void follow_connected_sequences(std::shared_ptr<ble::fake::Peripheral> (*add)(ble::fake::Adapter&),
                                AdapterMessages messages) {
  using Snapshot = decltype(std::declval<Handle&>().snapshot());
  for (const ConnectedSequence& sequence : connected_sequences()) {
    runtime::Runtime runtime{runtime::Runtime::virtual_time()};
    auto central = std::make_shared<ble::fake::Central>();
    auto adapter = central->add_adapter();
    const auto device = add(*adapter);
    Handle handle(runtime, central, runtime::common_clock(runtime));
    handle.scan();
    const Snapshot listed = runtime.block_on(
        wait_for(&handle, [](const Snapshot& s) { return s.phase != DevicePhase::Scanning; }));
    ASSERT_FALSE(listed.devices.empty()) << sequence.name;
    runtime.block_on(follow_connected(&handle, central.get(), adapter, device, sequence, messages));
    if (!usable_after(sequence.steps.back())) continue;
    EXPECT_TRUE(device->linked() || handle.snapshot().devices.empty()) << sequence.name;
    if (handle.snapshot().devices.empty()) expect_usable(runtime, handle, sequence.name);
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
