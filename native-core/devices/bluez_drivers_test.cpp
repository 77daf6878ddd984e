// The strap and pad drivers over the BlueZ back end, against a mock BlueZ on a private bus.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "native-core/devices/heart_rate/heart_rate.hpp"
#include "native-core/devices/walking_pad/walking_pad.hpp"
#include "platform/ble/bluez.hpp"
#include "platform/runtime/common_clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/mock_bluez.hpp"

namespace corvane::devices {
namespace {

using namespace std::chrono_literals;
using tests::MockBluez;

const std::string kHeartRate = "0000180d-0000-1000-8000-00805f9b34fb";
const std::string kMeasurement = "00002a37-0000-1000-8000-00805f9b34fb";
const std::string kVendor = "0000fe00-0000-1000-8000-00805f9b34fb";
const std::string kVendorNotify = "0000fe01-0000-1000-8000-00805f9b34fb";
const std::string kVendorWrite = "0000fe02-0000-1000-8000-00805f9b34fb";

// A vendor status frame carrying `counter`.
std::vector<std::uint8_t> status_frame(std::uint32_t counter) {
  std::vector<std::uint8_t> frame(19, 0);
  frame[0] = 0xF8;
  frame[1] = 0xA2;
  frame[11] = static_cast<std::uint8_t>(counter >> 16);
  frame[12] = static_cast<std::uint8_t>(counter >> 8);
  frame[13] = static_cast<std::uint8_t>(counter);
  unsigned sum = 0;
  for (int i = 1; i <= 16; ++i) sum += frame[i];
  frame[17] = static_cast<std::uint8_t>(sum);
  frame[18] = 0xFD;
  return frame;
}

// The mock answers in real time, so this waits in real time (a few seconds at most; the
// ceiling is for a busy machine).
template <class Handle, class Done>
auto until(Handle& handle, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto snapshot = handle.snapshot();
  while (!done(snapshot) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
    snapshot = handle.snapshot();
  }
  return snapshot;
}

// Timed rules (the scan window, waits before a retry, time-outs) move only when the test
// advances the clock; the bus traffic runs at its own pace.
class BluezDrivers : public ::testing::Test {
 protected:
  explicit BluezDrivers(MockBluez::Services services = MockBluez::kBluez) : bluez_(services) {}
  void SetUp() override { ASSERT_TRUE(bluez_.ready()) << bluez_.error(); }

  // Scans with `handle` until the window closes; returns the idle snapshot.
  template <class Handle>
  auto scanned(Handle& handle) {
    handle.scan();
    until(handle, [](const auto& s) { return !s.devices.empty(); });
    runtime_.advance(12s);
    return until(handle, [](const auto& s) { return s.phase == DevicePhase::Idle; });
  }

  MockBluez bluez_;
  runtime::Runtime runtime_{runtime::Runtime::virtual_time(runtime::AutoAdvance::no)};
  std::shared_ptr<ble::Central> central_ = ble::bluez_central(runtime_, bluez_.address());
  std::shared_ptr<const common::Clock> clock_ = runtime::common_clock(runtime_);
};

TEST_F(BluezDrivers, StrapListsAdvertisersReadsItsMeasurementAndReconnectsWhenTheDeviceGoes) {
  bluez_.add_adapter("hci0");
  const auto strap = bluez_.add_device("hci0", "C0:00:00:00:00:01", "Polar H10", {kHeartRate});
  // Only in BlueZ's cache from an earlier day: not advertising now, so not listed.
  bluez_.add_device("hci0", "C0:00:00:00:00:02", "Old strap", {kHeartRate}, false);
  const auto service = bluez_.add_service(strap, 0x10, kHeartRate);
  const auto measurement = bluez_.add_characteristic(service, 0x11, kMeasurement, {"notify"});

  heart_rate::HeartRate handle(runtime_, central_, clock_);
  handle.scan();
  until(handle, [](const auto& s) { return s.devices.size() == 1; });
  // A strap that turns up during the scan, first without a name.
  const auto late = bluez_.add_device("hci0", "C0:00:00:00:00:04", "", {kHeartRate});
  until(handle, [](const auto& s) { return s.devices.size() == 2; });
  bluez_.rename(late, "HRM-Pro");
  until(handle, [](const auto& s) { return s.devices.size() == 2 && s.devices[1].name; });
  runtime_.advance(12s);
  auto idle = until(handle, [](const auto& s) { return s.phase == DevicePhase::Idle; });
  ASSERT_EQ(idle.phase, DevicePhase::Idle);
  EXPECT_EQ(idle.devices, (std::vector<Device>{{"hr-1-0", "Polar H10"}, {"hr-1-1", "HRM-Pro"}}));
  EXPECT_EQ(bluez_.discovery("hci0"), (MockBluez::Discovery{"le", {kHeartRate}, false}));

  handle.connect("hr-1-0");
  ASSERT_EQ(until(handle, [](const auto& s) { return s.phase == DevicePhase::Waiting; }).phase,
            DevicePhase::Waiting);
  bluez_.notify(measurement, {0x00, 0x48});
  auto live = until(handle, [](const auto& s) { return s.bpm.has_value(); });
  EXPECT_EQ(live.phase, DevicePhase::Live);
  EXPECT_EQ(live.bpm, 72);

  bluez_.remove_device(strap);
  auto reconnecting =
      until(handle, [](const auto& s) { return s.message == heart_rate::kReconnecting; });
  EXPECT_EQ(reconnecting.phase, DevicePhase::Reconnecting);
  EXPECT_EQ(reconnecting.message, heart_rate::kReconnecting);
}

// Bluetooth switched off, the adapter unplugged, or BlueZ itself stopped: the device is not to
// blame, and the message says what is.
enum class Loss { SwitchOff, Unplug, StopBluez };

struct AdapterLoss {
  const char* name;
  Loss loss;
  heart_rate::Message strap;
  walking_pad::Message pad;
};

// The device kinds, each with one device on the mock that it reads.
struct Strap {
  using Handle = heart_rate::HeartRate;
  static constexpr const char* kId = "hr-1-0";
  static constexpr heart_rate::Message kChooseAvailable = heart_rate::kChooseAvailable;
  static constexpr heart_rate::Message kReconnecting = heart_rate::kReconnecting;
  // Returns the characteristic whose values the driver reads.
  static std::string add(MockBluez& bluez) {
    const auto strap = bluez.add_device("hci0", "C0:00:00:00:00:01", "Polar H10", {kHeartRate});
    const auto service = bluez.add_service(strap, 0x10, kHeartRate);
    return bluez.add_characteristic(service, 0x11, kMeasurement, {"notify"});
  }
  static std::vector<std::uint8_t> reading() { return {0x00, 0x48}; }
  static heart_rate::Message message(const AdapterLoss& c) { return c.strap; }
  // Another strap nearby, listed beside it.
  static constexpr const char* kName = "Polar H10";
  static void add_other(MockBluez& bluez) {
    bluez.add_device("hci0", "C0:00:00:00:00:05", "HRM-Dual", {kHeartRate});
  }
};

struct Pad {
  using Handle = walking_pad::WalkingPad;
  static constexpr const char* kId = "walking-pad-1-0";
  static constexpr walking_pad::Message kChooseAvailable = walking_pad::kChooseAvailable;
  static constexpr walking_pad::Message kReconnecting = walking_pad::kReconnecting;
  static std::string add(MockBluez& bluez) {
    const auto pad = bluez.add_device("hci0", "C0:00:00:00:00:03", "KS-A1", {kVendor});
    const auto service = bluez.add_service(pad, 0x20, kVendor);
    bluez.add_characteristic(service, 0x23, kVendorWrite, {"write"});
    return bluez.add_characteristic(service, 0x21, kVendorNotify, {"notify"});
  }
  static std::vector<std::uint8_t> reading() { return status_frame(1000); }
  static walking_pad::Message message(const AdapterLoss& c) { return c.pad; }
  static constexpr const char* kName = "KS-A1";
  static void add_other(MockBluez& bluez) {
    bluez.add_device("hci0", "C0:00:00:00:00:06", "KS-B2", {kVendor});
  }
};

// The adapter's losses and each device's message for them.
const AdapterLoss kSwitchedOff{"SwitchedOff", Loss::SwitchOff, heart_rate::kBluetoothOff,
                               walking_pad::kBluetoothOff};
const AdapterLoss kUnplugged{"Unplugged", Loss::Unplug, heart_rate::kNoAdapter,
                             walking_pad::kNoAdapter};
const AdapterLoss kBluezStopped{"BluezStopped", Loss::StopBluez, heart_rate::kUnavailable,
                                walking_pad::kUnavailable};

// Two devices of each kind on the adapter, listed by full scans.
class BluezBothKinds : public BluezDrivers {
 protected:
  // Scans until both devices are listed and the window closes.
  template <class Handle>
  auto scanned_both(Handle& handle) {
    handle.scan();
    until(handle, [](const auto& s) { return s.devices.size() == 2; });
    runtime_.advance(12s);
    return until(handle, [](const auto& s) { return s.phase == DevicePhase::Idle; });
  }

  template <class Kind>
  void add_both() {
    bluez_.add_adapter("hci0");
    readings_ = Kind::add(bluez_);
    Kind::add_other(bluez_);
  }

  void lose_adapter(Loss loss) {
    switch (loss) {
      case Loss::SwitchOff:
        bluez_.set_powered("hci0", false);
        break;
      case Loss::Unplug:
        bluez_.remove_adapter("hci0");
        break;
      case Loss::StopBluez:
        bluez_.stop_bluez();
        break;
    }
  }

  // Both kinds on one adapter.
  void add_all() {
    add_both<Strap>();
    Pad::add(bluez_);
    Pad::add_other(bluez_);
  }

  std::string readings_;
};

class BluezAdapterLoss : public BluezBothKinds, public ::testing::WithParamInterface<AdapterLoss> {
 protected:
  void lose() { lose_adapter(GetParam().loss); }

  // The scan that follows says the same at once: no clock moves.
  template <class Kind>
  void expect_the_next_scan_to_say_so(typename Kind::Handle& handle) {
    handle.scan();
    auto next = until(handle, [](const auto& s) { return s.phase != DevicePhase::Scanning; });
    EXPECT_EQ(next.phase, DevicePhase::Failed);
    EXPECT_EQ(next.message, Kind::message(GetParam()));
  }

  template <class Kind>
  void lose_under_a_live_device() {
    bluez_.add_adapter("hci0");
    const auto readings = Kind::add(bluez_);
    typename Kind::Handle handle(runtime_, central_, clock_);
    ASSERT_EQ(scanned(handle).devices.size(), 1u);
    handle.connect(Kind::kId);
    ASSERT_EQ(until(handle, [](const auto& s) { return s.phase == DevicePhase::Waiting; }).phase,
              DevicePhase::Waiting);
    bluez_.notify(readings, Kind::reading());
    ASSERT_EQ(until(handle, [](const auto& s) { return s.phase == DevicePhase::Live; }).phase,
              DevicePhase::Live);

    lose();
    runtime_.advance(1s);  // the session's next connection check
    // At once: the waits before a retry (2 s and more) never pass.
    auto failed = until(handle, [](const auto& s) { return s.phase == DevicePhase::Failed; });
    EXPECT_EQ(failed.phase, DevicePhase::Failed);
    EXPECT_EQ(failed.message, Kind::message(GetParam()));
    expect_the_next_scan_to_say_so<Kind>(handle);
  }

  // A scan under way ends with the adapter's message and lists nothing it could not connect.
  template <class Kind>
  void lose_during_a_scan() {
    bluez_.add_adapter("hci0");
    Kind::add(bluez_);
    typename Kind::Handle handle(runtime_, central_, clock_);
    handle.scan();
    ASSERT_EQ(until(handle, [](const auto& s) { return !s.devices.empty(); }).devices.size(), 1u);

    lose();
    // Before the scan window closes: the clock does not move.
    auto ended = until(handle, [](const auto& s) { return s.phase != DevicePhase::Scanning; });
    EXPECT_EQ(ended.phase, DevicePhase::Failed);
    EXPECT_EQ(ended.message, Kind::message(GetParam()));
    EXPECT_TRUE(ended.devices.empty());
    expect_the_next_scan_to_say_so<Kind>(handle);
  }
};

// With nothing connected the list of the last scan says at once what became of its adapter
// (switched off, it keeps the devices for when it is back on), and so does the next scan.
TEST_P(BluezAdapterLoss, TheScanAfterALossWhileIdleSaysSo) {
  bluez_.add_adapter("hci0");
  Strap::add(bluez_);
  heart_rate::HeartRate handle(runtime_, central_, clock_);
  ASSERT_EQ(scanned(handle).devices.size(), 1u);
  lose();
  // No clock moves and nothing is asked of the handle.
  const auto failed = until(handle, [](const auto& s) { return s.phase == DevicePhase::Failed; });
  EXPECT_EQ(failed.phase, DevicePhase::Failed);
  EXPECT_EQ(failed.message, Strap::message(GetParam()));
  EXPECT_EQ(failed.devices.size(), GetParam().loss == Loss::SwitchOff ? 1u : 0u);
  expect_the_next_scan_to_say_so<Strap>(handle);
}

TEST_P(BluezAdapterLoss, EndsTheLinkWithTheAdaptersMessage) {
  lose_under_a_live_device<Strap>();
}

TEST_P(BluezAdapterLoss, EndsThePadsLinkWithTheAdaptersMessage) {
  lose_under_a_live_device<Pad>();
}

TEST_P(BluezAdapterLoss, EndsAScanUnderWayWithTheAdaptersMessage) {
  lose_during_a_scan<Strap>();
}

TEST_P(BluezAdapterLoss, EndsThePadsScanUnderWayWithTheAdaptersMessage) {
  lose_during_a_scan<Pad>();
}

INSTANTIATE_TEST_SUITE_P(Cases, BluezAdapterLoss,
                         ::testing::Values(kSwitchedOff, kUnplugged, kBluezStopped),
                         [](const auto& info) { return std::string(info.param.name); });

// The adapter unplugged or BlueZ stopped under a live device: the other devices of the last
// scan went with the adapter, so they leave the list, and the message keeps saying why, even
// when the adapter is back and a connect names a device of the old list.
class BluezAdapterGone : public BluezAdapterLoss {
 protected:
  template <class Kind>
  void lose_under_a_live_device_with_another_listed() {
    add_both<Kind>();
    typename Kind::Handle handle(runtime_, central_, clock_);
    const auto idle = scanned_both(handle);
    ASSERT_EQ(idle.devices.size(), 2u);
    const std::size_t read = idle.devices[0].name == Kind::kName ? 0 : 1;
    const std::string other = idle.devices[1 - read].id;
    handle.connect(idle.devices[read].id);
    ASSERT_EQ(until(handle, [](const auto& s) { return s.phase == DevicePhase::Waiting; }).phase,
              DevicePhase::Waiting);
    bluez_.notify(readings_, Kind::reading());
    ASSERT_EQ(until(handle, [](const auto& s) { return s.phase == DevicePhase::Live; }).phase,
              DevicePhase::Live);

    lose();
    runtime_.advance(1s);  // the session's next connection check
    const auto failed = until(handle, [](const auto& s) { return s.phase == DevicePhase::Failed; });
    EXPECT_EQ(failed.phase, DevicePhase::Failed);
    EXPECT_EQ(failed.message, Kind::message(GetParam()));
    EXPECT_THAT(failed.devices, ::testing::IsEmpty());

    // The adapter comes back (with BlueZ, when it had stopped), its devices with it: the message
    // goes, and with it the device that went, leaving a scan to start. A connect naming a device
    // of the old list finds nothing to connect.
    if (GetParam().loss == Loss::StopBluez) bluez_.restart_bluez();
    add_both<Kind>();
    const auto back = until(handle, [](const auto& s) { return s.phase == DevicePhase::Idle; });
    EXPECT_EQ(back.phase, DevicePhase::Idle);
    EXPECT_EQ(back.message, std::nullopt);
    EXPECT_EQ(back.selected, std::nullopt);
    handle.connect(other);
    const auto kept = handle.snapshot();
    EXPECT_EQ(kept.phase, DevicePhase::Failed);
    EXPECT_EQ(kept.message, Kind::kChooseAvailable);
    EXPECT_THAT(kept.devices, ::testing::IsEmpty());

    // A new scan lists them again, on the adapter as it is now.
    EXPECT_EQ(scanned_both(handle).devices.size(), 2u);
  }
};

// With nothing connected, both cards' lists go and the reason shows at once: no connect or scan
// has to find it out.
TEST_P(BluezAdapterGone, TakesBothIdleListsWithIt) {
  add_all();
  Strap::Handle strap(runtime_, central_, clock_);
  Pad::Handle pad(runtime_, central_, clock_);
  ASSERT_EQ(scanned_both(strap).devices.size(), 2u);
  ASSERT_EQ(scanned_both(pad).devices.size(), 2u);

  lose();
  // No clock moves.
  const auto failed = [](const auto& s) { return s.phase == DevicePhase::Failed; };
  const auto strap_failed = until(strap, failed);
  EXPECT_EQ(strap_failed.phase, DevicePhase::Failed);
  EXPECT_EQ(strap_failed.message, Strap::message(GetParam()));
  EXPECT_THAT(strap_failed.devices, ::testing::IsEmpty());
  const auto pad_failed = until(pad, failed);
  EXPECT_EQ(pad_failed.phase, DevicePhase::Failed);
  EXPECT_EQ(pad_failed.message, Pad::message(GetParam()));
  EXPECT_THAT(pad_failed.devices, ::testing::IsEmpty());

  // The adapter comes back (with BlueZ, when it had stopped): a new scan lists its devices.
  if (GetParam().loss == Loss::StopBluez) bluez_.restart_bluez();
  add_all();
  EXPECT_EQ(scanned_both(strap).devices.size(), 2u);
  EXPECT_EQ(scanned_both(pad).devices.size(), 2u);
}

TEST_P(BluezAdapterGone, TakesTheStrapsListWithIt) {
  lose_under_a_live_device_with_another_listed<Strap>();
}

TEST_P(BluezAdapterGone, TakesThePadsListWithIt) {
  lose_under_a_live_device_with_another_listed<Pad>();
}

INSTANTIATE_TEST_SUITE_P(Cases, BluezAdapterGone, ::testing::Values(kUnplugged, kBluezStopped),
                         [](const auto& info) { return std::string(info.param.name); });

// What becomes of the adapter, step by step, under both cards' lists with nothing connected:
// one of the losses, or switched on again.
struct AdapterSequence {
  const char* name;
  std::vector<std::optional<AdapterLoss>> steps;  // nullopt: switched on again
};

class BluezAdapterSequence : public BluezBothKinds,
                             public ::testing::WithParamInterface<AdapterSequence> {
 protected:
  void act(const std::optional<AdapterLoss>& step) {
    if (step) {
      lose_adapter(step->loss);
    } else {
      bluez_.set_powered("hci0", true);
    }
  }

  // Once the step is seen: switched off, the list stays beside the message; on again, the
  // message goes; unplugged or stopped, the list goes with the reason.
  template <class Kind, class Snapshot>
  static bool shows(const Snapshot& s, const std::optional<AdapterLoss>& step) {
    if (!step) return s.phase == DevicePhase::Idle && !s.message && s.devices.size() == 2;
    const std::size_t listed = step->loss == Loss::SwitchOff ? 2 : 0;
    return s.phase == DevicePhase::Failed && s.message == Kind::message(*step) &&
           s.devices.size() == listed;
  }

  template <class Kind>
  void expect_shown(typename Kind::Handle& handle, const std::optional<AdapterLoss>& step,
                    std::size_t index) {
    const auto shown = until(handle, [&](const auto& s) { return shows<Kind>(s, step); });
    EXPECT_TRUE(shows<Kind>(shown, step))
        << Kind::kName << ", step " << index << ": phase " << static_cast<int>(shown.phase)
        << ", message " << (shown.message ? static_cast<int>(*shown.message) : -1) << ", "
        << shown.devices.size() << " listed";
  }

  template <class Kind>
  void expect_to_connect(typename Kind::Handle& handle) {
    const auto listed = handle.snapshot();
    ASSERT_EQ(listed.devices.size(), 2u);
    const std::size_t read = listed.devices[0].name == Kind::kName ? 0 : 1;
    handle.connect(listed.devices[read].id);
    const auto waiting =
        until(handle, [](const auto& s) { return s.phase != DevicePhase::Connecting; });
    EXPECT_EQ(waiting.phase, DevicePhase::Waiting) << Kind::kName;
  }
};

// With nothing connected, both lists follow their adapter for as long as they stay, not only to
// its first change: switched off and on again, unplugged or with BlueZ stopped, at any point.
TEST_P(BluezAdapterSequence, BothIdleListsFollowTheirAdapter) {
  add_all();
  Strap::Handle strap(runtime_, central_, clock_);
  Pad::Handle pad(runtime_, central_, clock_);
  ASSERT_EQ(scanned_both(strap).devices.size(), 2u);
  ASSERT_EQ(scanned_both(pad).devices.size(), 2u);

  // No clock moves.
  const auto& steps = GetParam().steps;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    act(steps[i]);
    expect_shown<Strap>(strap, steps[i], i);
    expect_shown<Pad>(pad, steps[i], i);
  }
  // On again, the lists are as good as before.
  if (steps.back()) return;
  expect_to_connect<Strap>(strap);
  expect_to_connect<Pad>(pad);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BluezAdapterSequence,
    ::testing::Values(
        AdapterSequence{"OffThenUnplugged", {kSwitchedOff, kUnplugged}},
        AdapterSequence{"OffThenBluezStopped", {kSwitchedOff, kBluezStopped}},
        AdapterSequence{"OffThenOn", {kSwitchedOff, std::nullopt}},
        AdapterSequence{"OffOnThenUnplugged", {kSwitchedOff, std::nullopt, kUnplugged}},
        AdapterSequence{"OffOnThenBluezStopped", {kSwitchedOff, std::nullopt, kBluezStopped}}),
    [](const auto& info) { return std::string(info.param.name); });

// What a person does to Bluetooth under both cards, on the mock.
enum class Move { SwitchOff, SwitchOn, Unplug, StopBluez, PlugIn, StartBluez };

// Both cards, each with two devices listed by full scans or, as `Start` says, with nothing
// listed and the reason shown.
class BluezBothCards : public BluezBothKinds {
 protected:
  enum class Start {
    Listed,
    ScannedWhileOff,
    OffDuringScan,
    ScannedWithoutAdapter,
    ScannedWithoutBluez
  };

  void move(Move m) {
    switch (m) {
      case Move::SwitchOff:
      case Move::SwitchOn:
        bluez_.set_powered("hci0", m == Move::SwitchOn);
        break;
      case Move::Unplug:
        bluez_.remove_adapter("hci0");
        break;
      case Move::StopBluez:
        bluez_.stop_bluez();
        break;
      case Move::PlugIn:
        add_all();
        break;
      case Move::StartBluez:
        bluez_.restart_bluez();  // with no adapter yet
        break;
    }
  }

  // What a card with nothing connected shows after the move, `listed` being what stays listed.
  template <class Kind, class Snapshot>
  static bool shows(const Snapshot& s, Move m, std::size_t listed) {
    switch (m) {
      case Move::SwitchOff:
        return s.phase == DevicePhase::Failed && s.message == Kind::message(kSwitchedOff) &&
               s.devices.size() == listed;
      case Move::SwitchOn:
      case Move::PlugIn:
        return s.phase == DevicePhase::Idle && !s.message && s.devices.size() == listed &&
               !s.selected;
      case Move::Unplug:
      case Move::StartBluez:
        return s.phase == DevicePhase::Failed && s.message == Kind::message(kUnplugged) &&
               s.devices.empty();
      case Move::StopBluez:
        return s.phase == DevicePhase::Failed && s.message == Kind::message(kBluezStopped) &&
               s.devices.empty();
    }
    return false;
  }

  static std::size_t listed_after(Move m, std::size_t listed) {
    return m == Move::Unplug || m == Move::StopBluez || m == Move::StartBluez ? 0 : listed;
  }

  template <class Kind>
  void expect_shown(typename Kind::Handle& handle, Move m, std::size_t listed, std::size_t index) {
    const auto shown = until(handle, [&](const auto& s) { return shows<Kind>(s, m, listed); });
    EXPECT_TRUE(shows<Kind>(shown, m, listed))
        << Kind::kName << ", move " << index << ": phase " << static_cast<int>(shown.phase)
        << ", message " << (shown.message ? static_cast<int>(*shown.message) : -1) << ", "
        << shown.devices.size() << " listed";
  }

  // Brings both cards to `start`; returns what each lists.
  std::size_t start(Start start) {
    add_all();
    switch (start) {
      case Start::Listed:
        EXPECT_EQ(scanned_both(strap_).devices.size(), 2u);
        EXPECT_EQ(scanned_both(pad_).devices.size(), 2u);
        return 2;
      case Start::ScannedWhileOff:
        move(Move::SwitchOff);
        break;
      case Start::ScannedWithoutAdapter:
        move(Move::Unplug);
        break;
      case Start::ScannedWithoutBluez:
        move(Move::StopBluez);
        break;
      case Start::OffDuringScan:
        break;
    }
    strap_.scan();
    pad_.scan();
    if (start == Start::OffDuringScan) {
      until(strap_, [](const auto& s) { return s.devices.size() == 2; });
      until(pad_, [](const auto& s) { return s.devices.size() == 2; });
      move(Move::SwitchOff);
    }
    const auto failed = [](const auto& s) { return s.phase == DevicePhase::Failed; };
    EXPECT_TRUE(until(strap_, failed).devices.empty());
    EXPECT_TRUE(until(pad_, failed).devices.empty());
    return 0;
  }

  Strap::Handle strap_{runtime_, central_, clock_};
  Pad::Handle pad_{runtime_, central_, clock_};
};

struct CardSequence {
  const char* name;
  int start;  // BluezBothCards::Start
  std::vector<Move> moves;
};

class BluezCardSequence : public BluezBothCards,
                          public ::testing::WithParamInterface<CardSequence> {};

// A card that says why Bluetooth cannot be used follows the adapter, with a list or without
// one: its message changes as the adapter does, and goes once it can be used again, leaving the
// list or a scan that lists its devices. No clock moves.
TEST_P(BluezCardSequence, EachMessageIsAsTheAdapterIs) {
  std::size_t listed = start(static_cast<Start>(GetParam().start));
  const auto& moves = GetParam().moves;
  for (std::size_t i = 0; i < moves.size(); ++i) {
    move(moves[i]);
    listed = listed_after(moves[i], listed);
    expect_shown<Strap>(strap_, moves[i], listed, i);
    expect_shown<Pad>(pad_, moves[i], listed, i);
  }
  if (moves.back() != Move::SwitchOn && moves.back() != Move::PlugIn) return;
  if (listed == 0) {
    EXPECT_EQ(scanned_both(strap_).devices.size(), 2u);
    EXPECT_EQ(scanned_both(pad_).devices.size(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BluezCardSequence,
    ::testing::Values(
        CardSequence{"ListedUnpluggedThenBack", 0, {Move::Unplug, Move::PlugIn}},
        CardSequence{"ListedBluezStoppedStartedThenBack",
                     0,
                     {Move::StopBluez, Move::StartBluez, Move::PlugIn}},
        CardSequence{
            "ScannedWhileOffThenOnThenUnplugged", 1, {Move::SwitchOn, Move::Unplug, Move::PlugIn}},
        CardSequence{"OffDuringScanThenOnThenUnplugged", 2, {Move::SwitchOn, Move::Unplug}},
        CardSequence{"OffDuringScanThenUnplugged", 2, {Move::Unplug, Move::PlugIn}},
        CardSequence{"NoAdapterThenPluggedIn", 3, {Move::PlugIn, Move::SwitchOff, Move::SwitchOn}},
        CardSequence{"NoBluezThenStartedThenPluggedIn", 4, {Move::StartBluez, Move::PlugIn}}),
    [](const auto& info) { return std::string(info.param.name); });

// A strap and a pad live when Bluetooth is switched off are connected again once it is back
// on, as after a dropped link ("Reconnecting…", then the first wait before a retry), however
// often it is switched; one chosen while it was off is connected once it is on.
class BluezLiveThroughPower : public BluezBothCards,
                              public ::testing::WithParamInterface<CardSequence> {
 protected:
  template <class Kind>
  static auto chosen(typename Kind::Handle& handle) {
    const auto listed = handle.snapshot().devices;
    return listed[listed[0].name == Kind::kName ? 0 : 1];
  }

  template <class Kind>
  void expect_off(typename Kind::Handle& handle, const Device& device) {
    const auto off = until(handle, [](const auto& s) {
      return s.phase == DevicePhase::Failed && s.message == Kind::message(kSwitchedOff);
    });
    EXPECT_EQ(off.message, Kind::message(kSwitchedOff)) << Kind::kName;
    EXPECT_EQ(off.selected, device) << Kind::kName;
    EXPECT_EQ(off.devices.size(), 2u) << Kind::kName;
  }

  template <class Kind>
  void expect_reconnecting(typename Kind::Handle& handle, const Device& device) {
    const auto again =
        until(handle, [](const auto& s) { return s.message == Kind::kReconnecting; });
    EXPECT_EQ(again.phase, DevicePhase::Reconnecting) << Kind::kName;
    EXPECT_EQ(again.selected, device) << Kind::kName;
  }

  template <class Kind>
  void expect_waiting(typename Kind::Handle& handle, const Device& device) {
    const auto waiting =
        until(handle, [](const auto& s) { return s.phase == DevicePhase::Waiting; });
    EXPECT_EQ(waiting.phase, DevicePhase::Waiting) << Kind::kName;
    EXPECT_EQ(waiting.selected, device) << Kind::kName;
  }
};

TEST_P(BluezLiveThroughPower, BothAreConnectedAgain) {
  ASSERT_EQ(start(Start::Listed), 2u);
  const Device strap = chosen<Strap>(strap_);
  const Device pad = chosen<Pad>(pad_);
  const bool while_off = GetParam().start == 1;
  if (while_off) {
    move(Move::SwitchOff);
    expect_shown<Strap>(strap_, Move::SwitchOff, 2, 0);
    expect_shown<Pad>(pad_, Move::SwitchOff, 2, 0);
  }
  strap_.connect(strap.id);
  pad_.connect(pad.id);
  if (while_off) {
    // The connect finds the adapter off and says so; the device stays chosen.
    expect_off<Strap>(strap_, strap);
    expect_off<Pad>(pad_, pad);
  } else {
    expect_waiting<Strap>(strap_, strap);
    expect_waiting<Pad>(pad_, pad);
  }
  for (const Move m : GetParam().moves) {
    move(m);
    if (m == Move::SwitchOff) {
      runtime_.advance(1s);  // the sessions' next connection check
      expect_off<Strap>(strap_, strap);
      expect_off<Pad>(pad_, pad);
      continue;
    }
    expect_reconnecting<Strap>(strap_, strap);
    expect_reconnecting<Pad>(pad_, pad);
    runtime_.settle();  // both drivers wait before reconnecting now
    runtime_.advance(2s);
    expect_waiting<Strap>(strap_, strap);
    expect_waiting<Pad>(pad_, pad);
  }
  // Live again: the readings come through.
  bluez_.notify(readings_, Strap::reading());
  EXPECT_EQ(until(strap_, [](const auto& s) { return s.bpm.has_value(); }).bpm, 72);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BluezLiveThroughPower,
    ::testing::Values(CardSequence{"OffThenOn", 0, {Move::SwitchOff, Move::SwitchOn}},
                      CardSequence{
                          "OffOnFourTimes",
                          0,
                          {Move::SwitchOff, Move::SwitchOn, Move::SwitchOff, Move::SwitchOn,
                           Move::SwitchOff, Move::SwitchOn, Move::SwitchOff, Move::SwitchOn}},
                      CardSequence{"ChosenWhileOffThenOn", 1, {Move::SwitchOn}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BluezDrivers, PadCountsTheStepsOfItsStatusFrames) {
  bluez_.add_adapter("hci0");
  const auto pad = bluez_.add_device("hci0", "C0:00:00:00:00:03", "KS-A1", {kVendor});
  const auto service = bluez_.add_service(pad, 0x20, kVendor);
  const auto frames = bluez_.add_characteristic(service, 0x21, kVendorNotify, {"notify"});
  const auto requests =
      bluez_.add_characteristic(service, 0x23, kVendorWrite, {"write", "write-without-response"});

  walking_pad::WalkingPad handle(runtime_, central_, clock_);
  auto idle = scanned(handle);
  ASSERT_EQ(idle.devices, (std::vector<Device>{{"walking-pad-1-0", "KS-A1"}}));
  EXPECT_EQ(bluez_.discovery("hci0"), (MockBluez::Discovery{"le", {}, false}));
  handle.connect("walking-pad-1-0");
  ASSERT_EQ(until(handle, [](const auto& s) { return s.phase == DevicePhase::Waiting; }).phase,
            DevicePhase::Waiting);

  bluez_.notify(frames, status_frame(1000));
  EXPECT_EQ(until(handle, [](const auto& s) { return s.steps.has_value(); }).steps, 0u);
  bluez_.notify(frames, status_frame(1010));
  auto walked = until(handle, [](const auto& s) { return s.steps == 10u; });
  EXPECT_EQ(walked.phase, DevicePhase::Live);
  EXPECT_EQ(walked.steps, 10u);
  // The status request goes without response, as the pad allows.
  EXPECT_THAT(bluez_.write_types(requests), ::testing::Contains("command"));
  EXPECT_THAT(bluez_.write_types(requests), ::testing::Each("command"));
}

struct AdapterCase {
  const char* name;
  MockBluez::Services services;
  bool adapter;
  bool powered;
  runtime::Duration wait;  // what the test advances the clock by
  heart_rate::Message message;
  bool unreachable = false;  // no bus at the central's address
};

class BluezAdapterOutcomes : public BluezDrivers,
                             public ::testing::WithParamInterface<AdapterCase> {
 protected:
  BluezAdapterOutcomes() : BluezDrivers(GetParam().services) {}
};

TEST_P(BluezAdapterOutcomes, EndTheScanInFailureWithTheirMessage) {
  const AdapterCase& c = GetParam();
  if (c.adapter) {
    bluez_.add_adapter("hci0");
    if (!c.powered) bluez_.set_powered("hci0", false);
  }
  auto central =
      c.unreachable ? ble::bluez_central(runtime_, "unix:path=/nonexistent/corvane-bus") : central_;
  heart_rate::HeartRate handle(runtime_, central, clock_);
  handle.scan();
  if (c.wait > runtime::Duration::zero()) {
    runtime_.settle();  // the driver waits on BlueZ now
    runtime_.advance(c.wait);
  }
  auto failed = until(handle, [](const auto& s) { return s.phase == DevicePhase::Failed; });
  EXPECT_EQ(failed.phase, DevicePhase::Failed);
  EXPECT_EQ(failed.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BluezAdapterOutcomes,
    ::testing::Values(
        AdapterCase{"NoBus", MockBluez::kBusOnly, false, true, 0s, heart_rate::kUnavailable, true},
        AdapterCase{"NoBluez", MockBluez::kBusOnly, false, true, 0s, heart_rate::kUnavailable},
        // Only the driver's 12-s bound on adapter creation ends the wait.
        AdapterCase{"SilentBluez", MockBluez::kSilentBluez, false, true, 12s,
                    heart_rate::kUnavailable},
        AdapterCase{"NoAdapter", MockBluez::kBluez, false, true, 0s, heart_rate::kNoAdapter},
        AdapterCase{"PoweredOff", MockBluez::kBluez, true, false, 0s, heart_rate::kBluetoothOff}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::devices
