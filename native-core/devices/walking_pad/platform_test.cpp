/*
 * Drives the pad's handle and its driver task against a fake Bluetooth central and checks what
 * snapshots show and which calls reach the device. A test adds fake peripherals, scans, connects
 * by listed id, then pushes frames as notifications and waits until the state reflects them. Two
 * frame builders feed the two data paths: vendor status frames, which the driver must ask for, and
 * Treadmill Data frames, which arrive unasked. The adapter tests hand their on, off and unplugged
 * sequences to shared helpers and supply just the pads and the expected messages. The last test
 * scripts one failing step at a time and checks the message left once retrying ends.
 */
#include "native-core/devices/walking_pad/platform.hpp"

#include <gtest/gtest.h>

#include "native-core/devices/walking_pad/measurement.hpp"
#include "native-core/devices/walking_pad/walking_pad.hpp"
#include "platform/runtime/common_clock.hpp"
#include "tests/support/device_testing.hpp"
#include "tests/support/fake_central.hpp"

namespace corvane::walking_pad {
namespace {

using namespace std::chrono_literals;
using ble::Uuid;
using ble::fake::Op;
using ble::fake::Outcome;
using devices::testing::wait_for;

const Uuid kVendorService = Uuid::from_u16(0xFE00);
const ble::Characteristic kVendorNotify{Uuid::from_u16(0xFE01), kVendorService, ble::kNotify};
const ble::Characteristic kVendorWrite{Uuid::from_u16(0xFE02), kVendorService,
                                       ble::kWrite | ble::kWriteWithoutResponse};
// Treadmill Data (0x2ACD) of the standard Fitness Machine service (0x1826). It only notifies, so
// this path has nothing to write to.
const ble::Characteristic kTreadmill{Uuid::from_u16(0x2ACD), Uuid::from_u16(0x1826), ble::kNotify};

// Builds a vendor status frame of 19 bytes with the counter in bytes 11 to 13, high byte first.
// For 1000 (0x0003E8) those bytes are 00 03 E8. Only the low 24 bits of the argument fit.
std::vector<std::uint8_t> status_frame(std::uint32_t steps) {
  std::vector<std::uint8_t> frame{0xF8, 0xA2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  frame.push_back(static_cast<std::uint8_t>(steps >> 16));
  frame.push_back(static_cast<std::uint8_t>(steps >> 8));
  frame.push_back(static_cast<std::uint8_t>(steps));
  frame.insert(frame.end(), {0, 0, 0});
  std::uint8_t sum = 0;
  // The checksum leaves out the leading 0xF8, and it is appended after the loop so that it does
  // not count itself. For 1000 steps it is 0xA2 + 0x03 + 0xE8 = 0x18D, cut to 0x8D.
  for (std::size_t i = 1; i < frame.size(); ++i) sum = static_cast<std::uint8_t>(sum + frame[i]);
  frame.push_back(sum);
  frame.push_back(0xFD);
  return frame;
}

// Here the counter is sent low byte first, the reverse of the vendor frame: 1000 becomes E8 03 00.
// The 16-bit argument leaves the third counter byte at zero.
std::vector<std::uint8_t> treadmill_frame(std::uint16_t steps) {
  return {0x00,
          0x20,
          0x10,
          0x00,
          static_cast<std::uint8_t>(steps),
          static_cast<std::uint8_t>(steps >> 8),
          0x00};
}

// Either sign is enough alone: a nameless advertiser passes by its service, and a matching name
// passes without it.
TEST(WalkingPadCompatibility, ByNameOrVendorService) {
  struct Case {
    std::optional<std::string> name;
    bool vendor;
    bool compatible;
  };
  // The near misses pin down the prefix rule: "ks" lacks the dash, and in the last name a two-byte
  // UTF-8 letter stands between "KS" and the dash.
  const Case cases[] = {
      {"KS-A1", false, true},         {"ks-", false, true},          {"ks", false, false},
      {"My WalkingPad", false, true}, {"KINGSMITH R2", false, true}, {"Treadmill", false, false},
      {"Treadmill", true, true},      {std::nullopt, true, true},    {std::nullopt, false, false},
      {"KS\xC3\xA9-1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::compatible(c.name, c.vendor), c.compatible) << c.name.value_or("(none)");
  }
}

class PadDriver : public devices::testing::DriverTest<WalkingPad> {
 protected:
  // A reference to the fixture's own handle, so the tests get a fitting name without a second
  // owner.
  std::unique_ptr<WalkingPad>& pad_ = handle_;
};

// P1 is listed by its name and P3 by its service, without a name; the speaker has neither sign and
// is left out. The last number of an id counts listed pads, so P3 gets 1 although it was added
// third.
TEST_F(PadDriver, ListsPadsByNameOrServiceWithoutAFilter) {
  adapter_->add_peripheral("P1", ble::PeripheralProperties{"KS-ST-A1P", {}}, {});
  adapter_->add_peripheral("P2", ble::PeripheralProperties{"Speaker", {}}, {});
  adapter_->add_peripheral("P3", ble::PeripheralProperties{std::nullopt, {kVendorService}}, {});
  Snapshot listed = scanned();
  EXPECT_EQ(listed.phase, DevicePhase::Idle);
  EXPECT_EQ(listed.message, std::nullopt);
  EXPECT_EQ(listed.devices, (std::vector<Device>{{"walking-pad-1-0", "KS-ST-A1P"},
                                                 {"walking-pad-1-1", std::nullopt}}));
  // One scan with an empty filter. Filtering by the vendor service would miss P1, which matches by
  // name and advertises no service.
  EXPECT_EQ(adapter_->scan_filters(), (std::vector<std::vector<Uuid>>{{}}));
}

TEST_F(PadDriver, ScanOutcomesUseThePadsMessages) {
  EXPECT_EQ(scanned().message, kNoDevices);
  // The scan listed nothing, so this id is unknown and the request is answered with a message
  // instead of a connection attempt.
  pad_->connect("walking-pad-1-0");
  EXPECT_EQ(pad_->snapshot().message, kChooseAvailable);
  adapter_->set_power(ble::AdapterState::PoweredOff);
  Snapshot off = scanned();
  EXPECT_EQ(off.phase, DevicePhase::Failed);
  EXPECT_EQ(off.message, kBluetoothOff);
  // The card follows the switched-off adapter: let it open its events before the next scan's
  // are scripted to fail.
  runtime_.settle();
  adapter_->set_power(ble::AdapterState::PoweredOn);
  adapter_->script(Op::events, {Outcome::fail});
  EXPECT_EQ(scanned().message, kScanFailed);
  central_->set_usage_description(false);
  EXPECT_EQ(scanned().message, kPackagedBuild);
  central_->set_usage_description(true);
  // The adapter lookup never answers here, yet the scan has to end with a message.
  central_->script(Op::adapters, {Outcome::hang});
  EXPECT_EQ(scanned().message, kUnavailable);
  // Nothing can be listed, and the message keeps saying why.
  pad_->connect("walking-pad-1-0");
  EXPECT_EQ(pad_->snapshot().message, kUnavailable);
}

// The messages the shared sequence helpers expect from a pad, so that the same sequences can serve
// other devices with their own codes.
const devices::testing::AdapterMessages kAdapterMessages{kBluetoothOff, kNoAdapter, kUnavailable,
                                                         kReconnecting};

// Two pads on the adapter; returns the first.
std::shared_ptr<ble::fake::Peripheral> add_two_pads(ble::fake::Adapter& adapter) {
  // Both pads offer the vendor characteristics but no Treadmill Data, so a connection to either
  // goes through the vendor protocol.
  auto first = adapter.add_peripheral("P1", ble::PeripheralProperties{"KS-A1", {kVendorService}},
                                      {kVendorNotify, kVendorWrite});
  adapter.add_peripheral("P2", ble::PeripheralProperties{"KS-B2", {kVendorService}},
                         {kVendorNotify, kVendorWrite});
  return first;
}

// With nothing connected, the list follows its adapter for as long as it stays: switched off
// and on again, unplugged or with Bluetooth stopped, at any point, and back again.
TEST(PadList, FollowsItsAdapterWhileItStays) {
  devices::testing::follow_adapter_sequences<WalkingPad>(
      [](ble::fake::Adapter& adapter) { add_two_pads(adapter); }, kAdapterMessages);
}

// A card that lists nothing and says why Bluetooth cannot be used follows the adapter as a
// list does.
TEST(PadCard, ItsAdapterMessageFollowsTheAdapter) {
  devices::testing::follow_unlisted_sequences<WalkingPad>(
      [](ble::fake::Adapter& adapter) { add_two_pads(adapter); }, kAdapterMessages);
}

// A pad connected when Bluetooth goes off is reconnected when it is back on, as after a dropped
// link, however often it is switched.
TEST(PadConnection, ComesBackWithBluetooth) {
  // The function is passed as it is, not wrapped in a lambda that drops its result, because this
  // helper works with the pad that gets connected.
  devices::testing::follow_connected_sequences<WalkingPad>(&add_two_pads, kAdapterMessages);
}

// Connects to the first listed pad and sends it five counters a second apart, noting the steps
// shown after each.
runtime::Task<void> walk_vendor(WalkingPad* pad, ble::fake::Peripheral* device,
                                std::vector<std::optional<std::uint64_t>>* steps) {
  pad->connect("walking-pad-1-0");
  // Waiting is the phase begin_stream sets once the subscription is in place; a frame sent sooner
  // could find no listener.
  co_await wait_for(pad, [](const Snapshot& s) { return s.phase == DevicePhase::Waiting; });
  for (std::uint32_t counter : {1000u, 1010u, 1025u, 10u, 15u}) {
    device->notify(kVendorNotify.uuid, kVendorService, status_frame(counter));
    // The reading is in once the pad's last counter is this one.
    auto counted = [&](const Snapshot&) {
      // The check reads the state itself because the shown steps may not change: going from 1025
      // to 10 leaves them at 25, and a wait for 25 would return before the new reading is in.
      // counter_valid is needed too, since clear_reading leaves last_counter as it was.
      auto state = pad->shared()->lock();
      return (**state).last_counter == counter && (**state).counter_valid;
    };
    co_await wait_for(pad, counted);
    steps->push_back(pad->snapshot().steps);
    // One second stays well under kStaleSeconds, so each counter is compared with the one before
    // it.
    co_await runtime::sleep(1s);
  }
}

TEST_F(PadDriver, TheVendorPathAsksForStatusEverySecondAndCountsSteps) {
  auto device = adapter_->add_peripheral("P1", ble::PeripheralProperties{"KS-A1", {}},
                                         {kVendorNotify, kVendorWrite});
  scanned();
  std::vector<std::optional<std::uint64_t>> steps;
  runtime_.block_on(walk_vendor(pad_.get(), device.get(), &steps));
  // 1000 is only the baseline, 1010 and 1025 add 10 and 15, the fall to 10 adds nothing, and 15
  // adds 5 to reach 30.
  EXPECT_EQ(steps, (std::vector<std::optional<std::uint64_t>>{0, 10, 25, 25, 30}));

  const auto writes = device->writes();
  // An assertion that ends the test, because the timing check below indexes the first two calls.
  ASSERT_GE(writes.size(), 5u);
  for (const auto& w : writes) {
    EXPECT_EQ(w.characteristic, kVendorWrite);
    EXPECT_EQ(w.value, std::vector<std::uint8_t>(measurement::kStatusRequest.begin(),
                                                 measurement::kStatusRequest.end()));
    EXPECT_EQ(w.type, ble::WriteType::WithoutResponse);
  }
  const auto times = device->call_times(Op::write);
  EXPECT_EQ(times[1] - times[0], 1s);

  // A frame of another kind falls back to waiting and drops the baseline.
  device->notify(kVendorNotify.uuid, kVendorService, {0xF8, 0xA2, 0x01});
  // The frame starts like a status frame but ends after three bytes, so it yields no counter and
  // measured_steps gets nullopt.
  Snapshot invalid = until([](const Snapshot& s) { return s.message == kInvalid; });
  EXPECT_EQ(invalid.phase, DevicePhase::Waiting);
  EXPECT_EQ(invalid.steps, std::nullopt);
}

using Steps = std::vector<std::optional<std::uint64_t>>;

// Sends treadmill frames (counter, steps expected) a second apart, noting the steps shown.
runtime::Task<void> walk(WalkingPad* pad, ble::fake::Peripheral* device,
                         std::vector<std::pair<std::uint16_t, std::uint64_t>> frames,
                         Steps* steps) {
  for (const auto& frame : frames) {
    device->notify(kTreadmill.uuid, kTreadmill.service, treadmill_frame(frame.first));
    auto counted = [&](const Snapshot& s) {
      // The wait is itself the check: a wrong total never satisfies it. The first frame of a
      // stream is told apart even when it adds nothing, because the steps are empty until that
      // reading.
      return s.phase == DevicePhase::Live && s.steps == frame.second;
    };
    Snapshot s = co_await wait_for(pad, counted);
    steps->push_back(s.steps);
    co_await runtime::sleep(1s);
  }
}

runtime::Task<void> walk_treadmill(WalkingPad* pad, ble::fake::Peripheral* device, Steps* steps) {
  pad->connect("walking-pad-1-0");
  co_await wait_for(pad, [](const Snapshot& s) { return s.phase == DevicePhase::Waiting; });
  std::vector<std::pair<std::uint16_t, std::uint64_t>> before = {{1000, 0}, {1004, 4}};
  co_await walk(pad, device, std::move(before), steps);
  // The link drops; the reconnection keeps the count of this connect request.
  device->drop_link();
  // Seeing Reconnecting first proves that the drop was noticed, so the Waiting that follows
  // belongs to the new link.
  co_await wait_for(pad, [](const Snapshot& s) { return s.phase == DevicePhase::Reconnecting; });
  co_await wait_for(pad, [](const Snapshot& s) { return s.phase == DevicePhase::Waiting; });
  // The new stream has no baseline, so the jump from 1004 to 2000 is not counted and the total
  // stays 4; 2010 then adds 10 and gives 14.
  std::vector<std::pair<std::uint16_t, std::uint64_t>> after = {{2000, 4}, {2010, 14}};
  co_await walk(pad, device, std::move(after), steps);
}

// The pad offers both paths. No writes and a single subscription show that the vendor protocol was
// left alone.
TEST_F(PadDriver, TreadmillDataWinsOverTheVendorPathAndSurvivesReconnection) {
  auto device = adapter_->add_peripheral("P1", ble::PeripheralProperties{"KS-A1", {}},
                                         {kVendorNotify, kVendorWrite, kTreadmill});
  scanned();
  Steps steps;
  runtime_.block_on(walk_treadmill(pad_.get(), device.get(), &steps));
  EXPECT_EQ(steps, (Steps{0, 4, 4, 14}));
  EXPECT_TRUE(device->writes().empty());
  EXPECT_EQ(device->subscriptions(), (std::vector<ble::Characteristic>{kTreadmill}));

  // A new connect request counts from zero again.
  pad_->connect("walking-pad-1-0");
  Snapshot fresh = until([](const Snapshot& s) { return s.phase == DevicePhase::Waiting; });
  EXPECT_EQ(fresh.steps, std::nullopt);
  // Read from the state, because the snapshot shows no steps until a reading arrives and could not
  // tell a cleared total from a kept one.
  EXPECT_EQ((**pad_->shared()->lock()).steps_total, 0u);
}

// Each case breaks one step of connecting, and the message must name that step after the last
// attempt.
TEST(PadSession, ReportsWhyTheFourthAttemptFailed) {
  struct Case {
    const char* what;
    Op op;
    Outcome outcome;
    std::vector<ble::Characteristic> characteristics;
    Message message;
  };
  // Has the UUID of the request characteristic but can only be read, so finding the UUID is not
  // enough to make the pad usable. Its case scripts a successful connect because the failure comes
  // from the characteristics.
  const ble::Characteristic read_only_write{kVendorWrite.uuid, kVendorService, ble::kRead};
  const Case cases[] = {
      {"connect hangs", Op::connect, Outcome::hang, {kTreadmill}, kConnectFailed},
      {"discovery fails", Op::discover_services, Outcome::fail, {kTreadmill}, kIncompatible},
      {"no request characteristic",
       Op::connect,
       Outcome::succeed,
       {kVendorNotify, read_only_write},
       kIncompatible},
      {"subscribe fails", Op::subscribe, Outcome::fail, {kTreadmill}, kSubscribeFailed},
      {"status write hangs",
       Op::write,
       Outcome::hang,
       {kVendorNotify, kVendorWrite},
       kRequestFailed},
      {"status write fails",
       Op::write,
       Outcome::fail,
       {kVendorNotify, kVendorWrite},
       kRequestFailed},
      {"link check fails", Op::is_connected, Outcome::fail, {kTreadmill}, kDisconnected},
  };
  for (const auto& c : cases) {
    auto [s, device] = devices::testing::give_up_connecting<WalkingPad>(
        "P1", {"KS-A1", {}}, c.characteristics, c.op, c.outcome, "walking-pad-1-0");
    EXPECT_EQ(s.phase, DevicePhase::Failed) << c.what;
    EXPECT_EQ(s.message, c.message) << c.what;
    // The first attempt and three retries. Incompatible pads are retried as well, not given up at
    // once.
    EXPECT_EQ(device->calls(Op::connect), 4u) << c.what;
  }
}

}  // namespace
}  // namespace corvane::walking_pad
