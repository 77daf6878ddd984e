/*
 * Runs the strap's driver task against a fake Bluetooth central on virtual time, from scanning
 * through sessions to retries, sleep and wake. Fake operations are scripted to fail or hang, links
 * are dropped and adapters switched, and the tests then wait for a snapshot that shows the outcome
 * and count the calls the driver made. Sequences whose timing matters are written as one coroutine
 * under a single block_on, since virtual time may run on between two such calls. The sequences
 * that follow an adapter come from shared helpers, which get the strap setup and the messages to
 * expect.
 */
#include "native-core/devices/heart_rate/platform.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "native-core/devices/heart_rate/heart_rate.hpp"
#include "platform/runtime/common_clock.hpp"
#include "tests/support/device_testing.hpp"
#include "tests/support/fake_central.hpp"

namespace corvane::heart_rate {
namespace {

using namespace std::chrono_literals;
using ble::Uuid;
using ble::fake::Op;
using ble::fake::Outcome;
using devices::testing::wait_for;

const Uuid kService = Uuid::from_u16(0x180D);
const Uuid kMeasurement = Uuid::from_u16(0x2A37);
// Sessions accept this one because UUID, service and the notify property all match; further down,
// variants with another property or another service are refused.
const ble::Characteristic kMeasurementCharacteristic{kMeasurement, kService, ble::kNotify};

class StrapDriver : public devices::testing::DriverTest<HeartRate> {
 protected:
  std::shared_ptr<ble::fake::Peripheral> add_strap(std::string id,
                                                   std::optional<std::string> name) {
    // The service appears twice for different reasons: the advertised one lets the scan list the
    // strap, and the one in the characteristic lets a session find it.
    return adapter_->add_peripheral(std::move(id), ble::PeripheralProperties{name, {kService}},
                                    {kMeasurementCharacteristic});
  }

  // A second name for the fixture's handle, not a copy, so the base class keeps ownership.
  std::unique_ptr<HeartRate>& strap_ = handle_;
};

TEST_F(StrapDriver, ScansConnectsAndReadsMeasurements) {
  auto strap = add_strap("AA:01", " Polar H10 ");
  // Advertises no services, so the driver's accept() refuses it and it is missing from the list
  // below.
  adapter_->add_peripheral("AA:02", ble::PeripheralProperties{"Speaker", {}}, {});
  const runtime::Instant start = runtime_.now();
  Snapshot listed = scanned();
  EXPECT_EQ(listed.phase, DevicePhase::Idle);
  EXPECT_EQ(listed.message, std::nullopt);
  // The spaces around the advertised name are gone, and the id is the driver's own, built on its
  // hr- prefix, instead of the adapter's AA:01.
  EXPECT_EQ(listed.devices, (std::vector<Device>{{"hr-1-0", "Polar H10"}}));
  EXPECT_EQ(runtime_.now() - start, 12s);  // the scan window
  EXPECT_EQ(adapter_->scan_filters(), (std::vector<std::vector<Uuid>>{{kService}}));
  EXPECT_EQ(adapter_->calls(Op::stop_scan), 1u);

  strap_->connect("hr-1-0");
  EXPECT_EQ(until([](const Snapshot& s) { return s.phase == DevicePhase::Waiting; }).message,
            std::nullopt);
  EXPECT_EQ(strap->subscriptions(), (std::vector<ble::Characteristic>{kMeasurementCharacteristic}));

  struct Frame {
    std::vector<std::uint8_t> bytes;
    DevicePhase phase;
    std::optional<Message> message;
    std::optional<std::uint16_t> bpm;
  };
  // Neighbouring frames differ in phase, message or rate, so each wait below can end only on its
  // own frame and not on the state left by the one before: 300 is live, 301 invalid, then no
  // contact, then 72.
  const Frame frames[] = {
      {{0x01, 0x2C, 0x01}, DevicePhase::Live, std::nullopt, 300},
      {{0x01, 0x2D, 0x01}, DevicePhase::Waiting, kInvalid, std::nullopt},
      {{0x04, 0x50}, DevicePhase::Waiting, kContact, std::nullopt},
      {{0x00, 72}, DevicePhase::Live, std::nullopt, 72},
  };
  for (const auto& frame : frames) {
    // A value of another characteristic is not a measurement.
    strap->notify(Uuid::from_u16(0x2A38), kService, {0x00, 99});
    ASSERT_TRUE(strap->notify(kMeasurement, kService, frame.bytes));
    Snapshot s = until([&](const Snapshot& s) {
      return s.phase == frame.phase && s.message == frame.message && s.bpm == frame.bpm;
    });
    EXPECT_EQ(s.phase, frame.phase) << ::testing::PrintToString(frame.bytes);
    EXPECT_EQ(s.message, frame.message) << ::testing::PrintToString(frame.bytes);
    EXPECT_EQ(s.bpm, frame.bpm) << ::testing::PrintToString(frame.bytes);
  }

  // Without new frames the driver keeps ticking and the reading turns stale after 10 s. The
  // fresh frame and the wait share one task: between two block_on calls virtual time may run on.
  Snapshot stale = runtime_.block_on(
      [](HeartRate* handle,
         std::shared_ptr<ble::fake::Peripheral> sensor) -> runtime::Task<Snapshot> {
        std::vector<std::uint8_t> frame{0x00, 72};
        sensor->notify(kMeasurement, kService, std::move(frame));
        // The previous reading may already be stale: first see the fresh one arrive.
        auto fresh = wait_for(
            handle, [](const Snapshot& s) { return s.phase == DevicePhase::Live && s.age == 0u; });
        co_await std::move(fresh);
        auto waiting =
            wait_for(handle, [](const Snapshot& s) { return s.phase == DevicePhase::Stale; });
        Snapshot snapshot = co_await std::move(waiting);
        co_return snapshot;
      }(strap_.get(), strap));
  EXPECT_EQ(stale.age, 10u);
  // The count covers the whole connection, not just the silent ten seconds.
  EXPECT_GE(strap->calls(Op::is_connected), 10u);
}

// Each round waits until the session is subscribed, drops the link and waits for the phase to move
// on. It runs as one task so that no virtual time slips by between the steps, and it gives its
// result through last, which must outlive it.
runtime::Task<void> lose_the_link_four_times(HeartRate* strap, ble::fake::Peripheral* sensor,
                                             Snapshot* last) {
  strap->connect("hr-1-0");
  for (int i = 0; i < 4; ++i) {
    co_await wait_for(strap, [](const Snapshot& s) { return s.phase == DevicePhase::Waiting; });
    sensor->drop_link();
    Snapshot after =
        co_await wait_for(strap, [](const Snapshot& s) { return s.phase != DevicePhase::Waiting; });
    // The first three losses lead to a retry. After the fourth none is left, so the phase may
    // already be Failed, and the wait after the loop settles it.
    if (i < 3) {
      EXPECT_EQ(after.phase, DevicePhase::Reconnecting);
    }
  }
  *last =
      co_await wait_for(strap, [](const Snapshot& s) { return s.phase == DevicePhase::Failed; });
}

TEST_F(StrapDriver, FourLinkLossesEndInFailureAfterWaitsOfTwoFourAndSixSeconds) {
  auto sensor = add_strap("AA:01", "Polar");
  scanned();
  // Real time is taken next to virtual time to show that the waits, 12 s in all, are not slept
  // through.
  const auto real_start = std::chrono::steady_clock::now();
  Snapshot last;
  runtime_.block_on(lose_the_link_four_times(strap_.get(), sensor.get(), &last));
  const auto real_elapsed = std::chrono::steady_clock::now() - real_start;

  EXPECT_EQ(last.phase, DevicePhase::Failed);
  EXPECT_EQ(last.message, kDisconnected);
  const auto connects = sensor->call_times(Op::connect);
  // One first connect and three retries. Each had reached Waiting, so a session that came up does
  // not set the waits back to 2 s.
  ASSERT_EQ(connects.size(), 4u);
  // The gaps match the waits exactly because the fake's connect and subscribe take no virtual
  // time.
  EXPECT_EQ(connects[1] - connects[0], 2s);
  EXPECT_EQ(connects[2] - connects[1], 4s);
  EXPECT_EQ(connects[3] - connects[2], 6s);
  // The driver disconnects after every session, also after the last one and although the link was
  // already gone.
  EXPECT_EQ(sensor->calls(Op::disconnect), 4u);
  // The waits ran on the virtual clock: in real time, a fraction of what they stand for.
  EXPECT_LT(real_elapsed, (connects[3] - connects[0]) / 2);
}

runtime::Task<void> watch_a_retry(HeartRate* strap, ble::fake::Peripheral* sensor,
                                  Snapshot* waiting) {
  strap->connect("hr-1-0");
  co_await wait_for(strap, [](const Snapshot& s) { return s.phase == DevicePhase::Waiting; });
  // The message is awaited inside this task, as the retry's 2 s wait could be over by the time a
  // second block_on looked.
  sensor->drop_link();
  *waiting = co_await wait_for(strap, [](const Snapshot& s) { return s.message == kReconnecting; });
}

TEST_F(StrapDriver, ALostLinkIsRetriedWithTheReconnectingMessage) {
  auto sensor = add_strap("AA:01", "Polar");
  scanned();
  Snapshot waiting;
  runtime_.block_on(watch_a_retry(strap_.get(), sensor.get(), &waiting));
  EXPECT_EQ(waiting.phase, DevicePhase::Reconnecting);
  EXPECT_EQ(waiting.selected, (Device{"hr-1-0", "Polar"}));
  EXPECT_EQ(until([](const Snapshot& s) { return s.phase == DevicePhase::Waiting; }).phase,
            DevicePhase::Waiting);
  EXPECT_EQ(sensor->calls(Op::connect), 2u);
}

TEST(StrapScan, ReportsEachFailureWithItsMessage) {
  struct Case {
    const char* what;
    void (*setup)(ble::fake::Central&, ble::fake::Adapter&);
    DevicePhase phase;
    Message message;
  };
  // A hang ends like a failure, since the driver limits how long it waits. Two faults do not fail
  // the scan: an adapter whose state cannot be read is scanned all the same, and a stop that hangs
  // comes after the window. Both end Idle with kNoSensors, as no strap was added.
  const Case cases[] = {
      {"usage description missing", [](auto& c, auto&) { c.set_usage_description(false); },
       DevicePhase::Failed, kPackagedBuild},
      {"adapter list fails", [](auto& c, auto&) { c.script(Op::adapters, {Outcome::fail}); },
       DevicePhase::Failed, kUnavailable},
      {"adapter list hangs", [](auto& c, auto&) { c.script(Op::adapters, {Outcome::hang}); },
       DevicePhase::Failed, kUnavailable},
      {"powered off", [](auto&, auto& a) { a.set_power(ble::AdapterState::PoweredOff); },
       DevicePhase::Failed, kBluetoothOff},
      {"event stream fails", [](auto&, auto& a) { a.script(Op::events, {Outcome::fail}); },
       DevicePhase::Failed, kScanFailed},
      {"scan start fails", [](auto&, auto& a) { a.script(Op::start_scan, {Outcome::fail}); },
       DevicePhase::Failed, kScanFailed},
      {"scan start hangs", [](auto&, auto& a) { a.script(Op::start_scan, {Outcome::hang}); },
       DevicePhase::Failed, kScanFailed},
      {"adapter state fails", [](auto&, auto& a) { a.script(Op::adapter_state, {Outcome::fail}); },
       DevicePhase::Idle, kNoSensors},
      {"stop scan hangs", [](auto&, auto& a) { a.script(Op::stop_scan, {Outcome::hang}); },
       DevicePhase::Idle, kNoSensors},
  };
  for (const auto& c : cases) {
    // A runtime and central of its own for each case, so no scripted outcome or kept adapter
    // carries over.
    runtime::Runtime runtime{runtime::Runtime::virtual_time()};
    auto central = std::make_shared<ble::fake::Central>();
    auto adapter = central->add_adapter();
    c.setup(*central, *adapter);
    HeartRate strap(runtime, central, runtime::common_clock(runtime));
    // Sets Scanning before it returns, so the first other phase seen below is the scan's outcome
    // and not the idle start.
    strap.scan();
    Snapshot s = runtime.block_on(
        wait_for(&strap, [](const Snapshot& s) { return s.phase != DevicePhase::Scanning; }));
    EXPECT_EQ(s.phase, c.phase) << c.what;
    EXPECT_EQ(s.message, c.message) << c.what;
  }

  // A central without an adapter does not fit the table, whose loop adds one to every case.
  runtime::Runtime runtime{runtime::Runtime::virtual_time()};
  auto central = std::make_shared<ble::fake::Central>();
  HeartRate strap(runtime, central, runtime::common_clock(runtime));
  strap.scan();
  Snapshot s = runtime.block_on(
      wait_for(&strap, [](const Snapshot& s) { return s.phase != DevicePhase::Scanning; }));
  EXPECT_EQ(s.phase, DevicePhase::Failed);
  EXPECT_EQ(s.message, kNoAdapter);
}

TEST_F(StrapDriver, AScanThatFailedToStartGetsANewAdapterNextTime) {
  add_strap("AA:01", "Polar");
  adapter_->script(Op::start_scan, {Outcome::fail});
  EXPECT_EQ(scanned().message, kScanFailed);
  // The failed start makes the driver drop its adapter, so the second scan asks the central again
  // and the count goes from 1 to 2.
  EXPECT_EQ(central_->calls(Op::adapters), 1u);
  Snapshot second = scanned();
  EXPECT_EQ(second.phase, DevicePhase::Idle);
  EXPECT_EQ(second.devices.size(), 1u);
  EXPECT_EQ(central_->calls(Op::adapters), 2u);
  scanned();
  EXPECT_EQ(central_->calls(Op::adapters), 2u);  // a working adapter is kept
}

TEST_F(StrapDriver, ListsThirtyTwoSensorsAtMost) {
  // 33 straps, one more than the list takes. They have no name, which does not keep them out.
  for (int i = 0; i < 33; ++i) add_strap("AA:" + std::to_string(i), std::nullopt);
  Snapshot listed = scanned();
  EXPECT_EQ(listed.phase, DevicePhase::Idle);
  EXPECT_EQ(listed.message, std::nullopt);
  ASSERT_EQ(listed.devices.size(), 32u);
  // Places count from 0, so the 32nd strap ends in 31.
  EXPECT_EQ(listed.devices.back().id, "hr-1-31");
}

// Renames the sensor twice during one scan. Each wait makes sure that the driver has taken in one
// step before the next is made; without the second, Renamed could be read as the first name.
runtime::Task<void> name_during_scan(HeartRate* strap, ble::fake::Adapter* adapter,
                                     ble::fake::Peripheral* sensor, Snapshot* named) {
  strap->scan();
  co_await wait_for(strap, [](const Snapshot& s) { return s.devices.size() == 1; });
  sensor->set_properties(ble::PeripheralProperties{"Strap", {kService}});
  adapter->emit({ble::CentralEvent::Kind::DeviceConnected, "AA:01"});  // not a sighting
  adapter->emit({ble::CentralEvent::Kind::DeviceUpdated, "AA:01"});
  // devices[0] exists here: the wait above saw one strap, and the list is not cleared while the
  // scan runs.
  co_await wait_for(strap, [](const Snapshot& s) { return s.devices[0].name.has_value(); });
  sensor->set_properties(ble::PeripheralProperties{"Renamed", {kService}});
  adapter->emit({ble::CentralEvent::Kind::ServicesAdvertisement, "AA:01"});
  *named = co_await wait_for(strap, [](const Snapshot& s) { return s.phase == DevicePhase::Idle; });
}

TEST_F(StrapDriver, ASensorKeepsTheFirstNameItAdvertises) {
  auto sensor = add_strap("AA:01", std::nullopt);
  Snapshot named;
  runtime_.block_on(name_during_scan(strap_.get(), adapter_.get(), sensor.get(), &named));
  EXPECT_EQ(named.devices, (std::vector<Device>{{"hr-1-0", "Strap"}}));
}

runtime::Task<void> disconnect_during_scan(HeartRate* strap, ble::fake::Adapter* adapter,
                                           runtime::Duration* took) {
  const runtime::Instant start = runtime::now();
  strap->scan();
  co_await wait_for(strap, [](const Snapshot& s) { return s.devices.size() == 1; });
  strap->disconnect();
  // Looks every 10 ms for at most 100 rounds, 1 s in all, so if the scan is never stopped took
  // reaches 1 s and the test's limit fails instead of hanging.
  for (int i = 0; i < 100 && adapter->calls(Op::stop_scan) == 0; ++i) {
    co_await runtime::sleep(10ms);
  }
  *took = runtime::now() - start;
  co_await runtime::sleep(20s);  // long past the window: no outcome arrives
}

TEST_F(StrapDriver, ADisconnectEndsTheScanAtOnce) {
  add_strap("AA:01", "Polar");
  runtime::Duration took{};
  runtime_.block_on(disconnect_during_scan(strap_.get(), adapter_.get(), &took));
  EXPECT_LT(took, 1s);
  EXPECT_FALSE(adapter_->scanning());
  // Taken after the 20 s sleep, when the 12 s window has long passed: a late scan result would
  // have overwritten Disconnected by now.
  Snapshot s = strap_->snapshot();
  EXPECT_EQ(s.phase, DevicePhase::Disconnected);
  EXPECT_EQ(s.message, std::nullopt);
  EXPECT_TRUE(s.devices.empty());
}

// Starts a scan and switches the adapter off, with no event to say so, while it still runs: both
// from a task, so that the virtual clock cannot first move the scan to its end and the list's
// watch to its wait (a scan started from the test thread could end before the task began).
runtime::Task<Snapshot> switched_off_while_scanning(HeartRate* strap, ble::fake::Adapter* adapter) {
  strap->scan();
  const Snapshot listed =
      co_await wait_for(strap, [](const Snapshot& s) { return !s.devices.empty(); });
  EXPECT_EQ(listed.phase, DevicePhase::Scanning);
  adapter->set_power(ble::AdapterState::PoweredOff);
  Snapshot after =
      co_await wait_for(strap, [](const Snapshot& s) { return s.phase == DevicePhase::Failed; });
  co_return after;
}

// An adapter switched off as the scan ends, whose word came before the list was watched, is
// still seen: the list that stays says why it cannot be connected.
TEST_F(StrapDriver, AnAdapterSwitchedOffBeforeTheListIsWatchedIsSeen) {
  add_strap("AA:01", "Polar H10");
  const Snapshot after = runtime_.block_on(switched_off_while_scanning(strap_.get(), &*adapter_));
  EXPECT_EQ(after.phase, DevicePhase::Failed);
  EXPECT_EQ(after.message, kBluetoothOff);
  EXPECT_EQ(after.devices.size(), 1u);
}

// Filled by position, so the order here has to match the struct's fields.
const devices::testing::AdapterMessages kAdapterMessages{kBluetoothOff, kNoAdapter, kUnavailable,
                                                         kReconnecting};

// Two straps on the adapter; returns the first.
std::shared_ptr<ble::fake::Peripheral> add_two_straps(ble::fake::Adapter& adapter) {
  auto first = adapter.add_peripheral("AA:01", ble::PeripheralProperties{"Polar H10", {kService}},
                                      {kMeasurementCharacteristic});
  adapter.add_peripheral("AA:02", ble::PeripheralProperties{"HRM-Dual", {kService}},
                         {kMeasurementCharacteristic});
  return first;
}

// With nothing connected, the list follows its adapter for as long as it stays: switched off
// and on again, unplugged or with Bluetooth stopped, at any point, and back again.
TEST(StrapList, FollowsItsAdapterWhileItStays) {
  devices::testing::follow_adapter_sequences<HeartRate>(
      [](ble::fake::Adapter& adapter) { add_two_straps(adapter); }, kAdapterMessages);
}

// A card that lists nothing and says why Bluetooth cannot be used (a scan while it was off,
// switched off during the scan, without an adapter, with Bluetooth stopped) follows the adapter
// as a list does: the message changes with it, and goes, leaving a scan, once it can be used.
TEST(StrapCard, ItsAdapterMessageFollowsTheAdapter) {
  devices::testing::follow_unlisted_sequences<HeartRate>(
      [](ble::fake::Adapter& adapter) { add_two_straps(adapter); }, kAdapterMessages);
}

// A strap connected when Bluetooth goes off is reconnected when it is back on, as after a dropped
// link, however often it is switched; one that went with its adapter leaves a card that scans.
TEST(StrapConnection, ComesBackWithBluetooth) {
  // Passes the function itself rather than a lambda that drops its result, so the helper gets the
  // strap whose link it follows.
  devices::testing::follow_connected_sequences<HeartRate>(&add_two_straps, kAdapterMessages);
}

// Once the list goes (the card disconnected, a new scan that finds nothing, the handle gone),
// its adapter is no longer watched: its changes ask nothing of it and write nothing.
TEST(StrapList, ItsWatchEndsWithIt) {
  struct Case {
    const char* what;
    // The handle is passed by reference to its owning pointer so that a case can destroy it.
    void (*request)(std::unique_ptr<HeartRate>&, ble::fake::Adapter&, ble::fake::Peripheral&);
    DevicePhase phase;
  };
  // The phase of the last case is never compared, since no handle is left to ask.
  const Case cases[] = {
      {"disconnected", [](auto& strap, auto&, auto&) { strap->disconnect(); },
       DevicePhase::Disconnected},
      // Switched on unseen, with the strap gone quiet: a scan that says nothing of the adapter.
      {"scanned again",
       [](auto& strap, auto& adapter, auto& device) {
         adapter.set_power(ble::AdapterState::PoweredOn);
         device.set_advertising(false);
         strap->scan();
       },
       DevicePhase::Idle},
      {"gone", [](auto& strap, auto&, auto&) { strap.reset(); }, DevicePhase::Failed},
  };
  for (const auto& c : cases) {
    runtime::Runtime runtime{runtime::Runtime::virtual_time()};
    auto central = std::make_shared<ble::fake::Central>();
    auto adapter = central->add_adapter();
    auto device = adapter->add_peripheral(
        "AA:01", ble::PeripheralProperties{"Polar H10", {kService}}, {kMeasurementCharacteristic});
    auto strap = std::make_unique<HeartRate>(runtime, central, runtime::common_clock(runtime));
    strap->scan();
    runtime.block_on(
        wait_for(strap.get(), [](const Snapshot& s) { return s.phase == DevicePhase::Idle; }));
    // Seeing kBluetoothOff first proves that the list was being watched, so the silence checked
    // later comes from the request in between.
    devices::testing::act(devices::testing::AdapterStep::SwitchOff, *central, adapter);
    runtime.block_on(
        wait_for(strap.get(), [](const Snapshot& s) { return s.message == kBluetoothOff; }));

    c.request(strap, *adapter, *device);
    if (strap) {
      const Snapshot after = runtime.block_on(
          wait_for(strap.get(), [&](const Snapshot& s) { return s.phase == c.phase; }));
      EXPECT_EQ(after.phase, c.phase) << c.what;
    }
    runtime.block_on(runtime::sleep(1s));  // every task settles
    // The baseline is taken once everything has settled. A watcher still alive would read the
    // adapter's state on the steps below and raise the count.
    const std::size_t asked = adapter->calls(Op::adapter_state);
    const Snapshot before = strap ? strap->snapshot() : Snapshot{};
    for (const auto step :
         {devices::testing::AdapterStep::SwitchOn, devices::testing::AdapterStep::SwitchOff,
          devices::testing::AdapterStep::Unplug}) {
      devices::testing::act(step, *central, adapter);
      runtime.block_on(runtime::sleep(1s));
    }
    EXPECT_EQ(adapter->calls(Op::adapter_state), asked) << c.what;
    if (strap) {
      EXPECT_EQ(strap->snapshot(), before) << c.what;
    }
  }
}

TEST(StrapSession, ReportsWhyTheFourthAttemptFailed) {
  struct Case {
    const char* what;
    Op op;
    Outcome outcome;
    std::vector<ble::Characteristic> characteristics;
    Message message;
  };
  const ble::Characteristic readable{kMeasurement, kService, ble::kRead};
  const ble::Characteristic elsewhere{kMeasurement, Uuid::from_u16(0x1800), ble::kNotify};
  // Op and outcome name the call that goes wrong. The two characteristic cases script a connect
  // that succeeds, so their failure comes from the missing notify property or the wrong service
  // alone. The message must be that of the failing step, also for hangs, which the driver's limits
  // cut short.
  const Case cases[] = {
      {"connect fails", Op::connect, Outcome::fail, {kMeasurementCharacteristic}, kConnectFailed},
      {"connect hangs", Op::connect, Outcome::hang, {kMeasurementCharacteristic}, kConnectFailed},
      {"discovery hangs",
       Op::discover_services,
       Outcome::hang,
       {kMeasurementCharacteristic},
       kNotStandard},
      {"not notifiable", Op::connect, Outcome::succeed, {readable}, kNotStandard},
      {"other service", Op::connect, Outcome::succeed, {elsewhere}, kNotStandard},
      {"stream fails",
       Op::notifications,
       Outcome::fail,
       {kMeasurementCharacteristic},
       kSubscribeFailed},
      {"subscribe hangs",
       Op::subscribe,
       Outcome::hang,
       {kMeasurementCharacteristic},
       kSubscribeFailed},
      {"connection check fails",
       Op::is_connected,
       Outcome::fail,
       {kMeasurementCharacteristic},
       kDisconnected},
      {"connection check hangs",
       Op::is_connected,
       Outcome::hang,
       {kMeasurementCharacteristic},
       kDisconnected},
  };
  for (const auto& c : cases) {
    auto [s, sensor] = devices::testing::give_up_connecting<HeartRate>(
        "AA:01", {"Polar", {kService}}, c.characteristics, c.op, c.outcome, "hr-1-0");
    EXPECT_EQ(s.phase, DevicePhase::Failed) << c.what;
    EXPECT_EQ(s.message, c.message) << c.what;
    // One disconnect for each of the four attempts, even where connect itself never succeeded.
    EXPECT_EQ(sensor->calls(Op::disconnect), 4u) << c.what;
  }
}

runtime::Task<void> sleep_and_wake(HeartRate* strap, ble::fake::Peripheral* sensor,
                                   Snapshot* asleep) {
  strap->connect("hr-1-0");
  co_await wait_for(strap, [](const Snapshot& s) { return s.phase == DevicePhase::Waiting; });
  strap->suspend();
  // suspend() returns before the driver has dropped the link, so this gives it up to 100 rounds of
  // 10 ms, 1 s, to do so; waking earlier could replace the suspend request before the driver saw
  // it.
  for (int i = 0; i < 100 && sensor->linked(); ++i) co_await runtime::sleep(10ms);
  *asleep = strap->snapshot();
  strap->resume();
  // Suspend has moved the phase away from Waiting, so this can end only on the new session.
  co_await wait_for(strap, [](const Snapshot& s) { return s.phase == DevicePhase::Waiting; });
}

TEST_F(StrapDriver, SleepDisconnectsAndWakeReconnectsWithoutAScan) {
  auto sensor = add_strap("AA:01", "Polar");
  scanned();
  Snapshot asleep;
  runtime_.block_on(sleep_and_wake(strap_.get(), sensor.get(), &asleep));
  EXPECT_EQ(asleep.phase, DevicePhase::Disconnected);
  // The second connect is the wake's; the single scan is the one that made the list, so the strap
  // was reached again without searching.
  EXPECT_EQ(sensor->calls(Op::connect), 2u);
  EXPECT_EQ(adapter_->calls(Op::start_scan), 1u);
  EXPECT_TRUE(sensor->linked());
}

}  // namespace
}  // namespace corvane::heart_rate
