/*
 * Tests the strap handle at three levels. The request tests call Shared directly and hold the
 * receiving end of the request channel, so no driver runs and they can look at both the state and
 * what a driver would be sent. The writer test feeds frames into a fresh Shared and compares the
 * resulting phase, message and rate. The handle tests build a real HeartRate on a virtual-time
 * runtime with a manual clock, which lets them give a reading an exact age.
 */
#include "native-core/devices/heart_rate/heart_rate.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"
#include "tests/support/fake_central.hpp"
#include "tests/support/manual_clock.hpp"

namespace corvane::heart_rate {
namespace {

using namespace std::chrono_literals;

// The handle's rules, driven on the shared state with a request channel of the test's own.
class HeartRateRequests : public ::testing::Test {
 protected:
  // clock_ must be declared before shared_, and shared_ before ticks_, because members are
  // initialised in declaration order and these two are built from the ones before them.
  HeartRateRequests()
      : clock_(std::make_shared<common::ManualClock>()),
        shared_(clock_),
        channel_(runtime::watch(Request{})),
        ticks_(shared_.subscribe()) {}

  // Returns a copy, so the lock is held only until the end of this statement; the guard is
  // dereferenced unchecked, which a poisoned state would not allow.
  State state() { return **shared_.lock(); }
  // The request the driver would see next, if one was sent since the last look.
  std::optional<Request> sent() {
    if (!channel_.second.has_changed()) return std::nullopt;
    // Marks the value as seen, so a second look without a new request gives nullopt.
    return channel_.second.borrow_and_update();
  }
  bool ticked() {
    bool changed = ticks_.has_changed();
    if (changed) ticks_.borrow_and_update();
    return changed;
  }
  void request(Request::Command command, std::string id = {}) {
    shared_.request(channel_.first, command, std::move(id));
  }
  // A finished scan that listed two straps.
  void listed() {
    request(Request::Scan);
    // Read after the request, which raised the generation: a write under an older one is dropped,
    // as the late reading in a later test shows.
    const auto g = state().generation;
    shared_.update(g, [](State& s) {
      s.devices = {Device{"hr-1-0", "Polar"}, Device{"hr-1-1", std::nullopt}};
    });
    shared_.phase(g, DevicePhase::Idle, devices::kNoMessage);
    // Drains the scan request and its ticks, so that a test which starts from the list sees only
    // what it causes itself.
    sent();
    ticked();
  }
  void live() {
    // Flags 0x00 mean an 8-bit rate and no further fields, so this frame reads 72 bpm.
    shared_.measurement(state().generation, std::vector<std::uint8_t>{0x00, 72});
    ASSERT_EQ(state().phase, DevicePhase::Live);
    ticked();
  }

  std::shared_ptr<common::ManualClock> clock_;
  Shared shared_;
  std::pair<runtime::WatchSender<Request>, runtime::WatchReceiver<Request>> channel_;
  runtime::WatchReceiver<devices::Tick> ticks_;
};

TEST_F(HeartRateRequests, ScanAndConnectRaiseTheGenerationAndReachTheDriver) {
  request(Request::Scan);
  EXPECT_EQ(state().phase, DevicePhase::Scanning);
  auto scan = sent();
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->command, Request::Scan);
  EXPECT_EQ(scan->generation, 1u);
  EXPECT_TRUE(ticked());

  listed();
  request(Request::Connect, "hr-1-1");
  auto connect = sent();
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->command, Request::Connect);
  EXPECT_EQ(connect->device_id, "hr-1-1");
  EXPECT_EQ(connect->generation, state().generation);
  EXPECT_EQ(state().phase, DevicePhase::Connecting);
  EXPECT_EQ(state().selected, (Device{"hr-1-1", std::nullopt}));
  EXPECT_EQ(state().devices.size(), 2u);  // the list stays for choosing again
}

TEST_F(HeartRateRequests, ConnectToAnUnlistedIdAnswersAtOnceWithoutTheDriver) {
  listed();
  const auto generation = state().generation;
  request(Request::Connect, "hr-1-9");
  EXPECT_EQ(state().phase, DevicePhase::Failed);
  EXPECT_EQ(state().message, kChooseAvailable);
  // The refusal is written to the state without a new generation, so a running session would keep
  // its right to write.
  EXPECT_EQ(state().generation, generation);
  EXPECT_FALSE(sent());
  EXPECT_TRUE(ticked());

  // While a session is live only the message changes.
  request(Request::Connect, "hr-1-0");
  live();
  request(Request::Connect, "hr-1-9");
  EXPECT_EQ(state().phase, DevicePhase::Live);
  EXPECT_EQ(state().message, kChooseAvailable);
  EXPECT_EQ(state().bpm, 72);
}

TEST_F(HeartRateRequests, AFailureThatListsNothingKeepsItsMessageAgainstAnOldId) {
  request(Request::Scan);
  shared_.phase(state().generation, DevicePhase::Failed, kNoAdapter);
  sent();
  ticked();
  request(Request::Connect, "hr-1-0");
  EXPECT_EQ(state().phase, DevicePhase::Failed);
  // With no list to choose from, the cause of the failed scan is kept instead of advice to choose
  // again, and neither the channel nor the ticks move.
  EXPECT_EQ(state().message, kNoAdapter);
  EXPECT_FALSE(sent());
  EXPECT_FALSE(ticked());

  // A scan that found nothing has no failure to keep.
  request(Request::Scan);
  shared_.phase(state().generation, DevicePhase::Idle, kNoSensors);
  sent();
  request(Request::Connect, "hr-1-0");
  EXPECT_EQ(state().phase, DevicePhase::Failed);
  EXPECT_EQ(state().message, kChooseAvailable);
  EXPECT_FALSE(sent());
}

TEST_F(HeartRateRequests, ScanIsIgnoredDuringASessionButAnotherConnectIsNot) {
  listed();
  request(Request::Connect, "hr-1-0");
  sent();
  ticked();
  const auto generation = state().generation;
  request(Request::Scan);
  EXPECT_EQ(state().generation, generation);
  EXPECT_FALSE(sent());
  EXPECT_FALSE(ticked());

  live();
  request(Request::Connect, "hr-1-1");
  // The higher generation is what shuts out the first session: its reading of 90 below still
  // carries the old number.
  EXPECT_EQ(state().generation, generation + 1);
  EXPECT_EQ(state().phase, DevicePhase::Connecting);
  EXPECT_EQ(state().bpm, std::nullopt);
  // The old session's late reading is dropped.
  shared_.measurement(generation, std::vector<std::uint8_t>{0x00, 90});
  EXPECT_EQ(state().phase, DevicePhase::Connecting);
}

TEST_F(HeartRateRequests, SuspendRemembersASessionAndResumeReconnectsToIt) {
  listed();
  request(Request::Connect, "hr-1-0");
  live();
  sent();
  shared_.suspend(channel_.first);
  EXPECT_EQ(state().phase, DevicePhase::Disconnected);
  auto suspend = sent();
  ASSERT_TRUE(suspend);
  EXPECT_EQ(suspend->command, Request::Suspend);
  EXPECT_EQ(state().devices.size(), 2u);

  shared_.resume(channel_.first);
  auto connect = sent();
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->command, Request::Connect);
  EXPECT_EQ(connect->device_id, "hr-1-0");
  // Waking takes a generation of its own, so writes from before the sleep cannot reach the new
  // session.
  EXPECT_EQ(connect->generation, suspend->generation + 1);
  EXPECT_EQ(state().phase, DevicePhase::Connecting);
  EXPECT_EQ(state().selected, (Device{"hr-1-0", "Polar"}));
}

TEST_F(HeartRateRequests, ResumeWithoutARememberedSessionDoesNothing) {
  listed();
  shared_.suspend(channel_.first);  // idle: nothing to remember
  sent();
  ticked();
  shared_.resume(channel_.first);
  EXPECT_FALSE(sent());
  EXPECT_FALSE(ticked());
  EXPECT_EQ(state().phase, DevicePhase::Disconnected);

  // A disconnect while asleep forgets the session.
  request(Request::Connect, "hr-1-0");
  sent();
  shared_.suspend(channel_.first);
  request(Request::Disconnect);
  EXPECT_EQ(state().phase, DevicePhase::Disconnected);
  EXPECT_TRUE(state().devices.empty());
  // The disconnect clears the list and the remembered strap but leaves the sleep flag set; the
  // resume below then has no strap to connect to and sends nothing.
  EXPECT_TRUE(state().suspended);
  EXPECT_EQ(sent()->command, Request::Disconnect);
  shared_.resume(channel_.first);
  EXPECT_FALSE(sent());
}

TEST_F(HeartRateRequests, AScanWhileAsleepDisconnectsInstead) {
  listed();
  shared_.suspend(channel_.first);
  sent();
  request(Request::Scan);
  EXPECT_EQ(state().phase, DevicePhase::Disconnected);
  EXPECT_EQ(sent()->command, Request::Disconnect);
}

TEST_F(HeartRateRequests, ShutdownStopsEveryCallAndWriter) {
  listed();
  request(Request::Shutdown);
  auto shutdown = sent();
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(shutdown->command, Request::Shutdown);
  const State before = state();
  request(Request::Scan);
  shared_.suspend(channel_.first);
  // Uses the current generation on purpose: an outdated one would be dropped anyway and prove
  // nothing about shutdown.
  shared_.phase(before.generation, DevicePhase::Failed, 9);
  EXPECT_FALSE(sent());
  EXPECT_EQ(state().phase, DevicePhase::Disconnected);
  EXPECT_EQ(state().generation, before.generation);
}

TEST(HeartRateMeasurementWriter, SetsPhaseAndMessageFromEachFrame) {
  struct Case {
    std::vector<std::uint8_t> frame;
    DevicePhase phase;
    std::uint8_t message;
    std::optional<std::uint16_t> bpm;
  };
  // Low byte first, 0x2C 0x01 is 300, the highest rate accepted, and 0x2D 0x01 is 301 and invalid.
  // Flags 0x04 support contact without detecting it, 0x06 does both. A rate of 0 waits without a
  // message, and the extra byte after 72 breaks the length rule.
  const Case cases[] = {
      {{0x01, 0x2C, 0x01}, DevicePhase::Live, devices::kNoMessage, 300},
      {{0x01, 0x2D, 0x01}, DevicePhase::Waiting, kInvalid, std::nullopt},
      {{0x04, 0x50}, DevicePhase::Waiting, kContact, std::nullopt},
      {{0x06, 80}, DevicePhase::Live, devices::kNoMessage, 80},
      {{0x00, 0}, DevicePhase::Waiting, devices::kNoMessage, std::nullopt},
      {{0x00, 72, 1}, DevicePhase::Waiting, kInvalid, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new Shared starts at generation 0, which the call below passes, and holds no reading from
    // the case before.
    Shared shared(std::make_shared<common::ManualClock>());
    shared.measurement(0, c.frame);
    State state = **shared.lock();
    EXPECT_EQ(state.phase, c.phase) << ::testing::PrintToString(c.frame);
    EXPECT_EQ(state.message, c.message) << ::testing::PrintToString(c.frame);
    EXPECT_EQ(state.bpm, c.bpm) << ::testing::PrintToString(c.frame);
    EXPECT_EQ(state.last_reading.has_value(), c.bpm.has_value());
  }
}

// The handle itself, on a runtime whose driver never gets a request it could act on.
class HeartRateHandle : public ::testing::Test {
 protected:
  runtime::Runtime runtime_{runtime::Runtime::virtual_time()};
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  // Declared last, so it is built after the runtime and clock it uses and destroyed before them.
  HeartRate strap_{runtime_, std::make_shared<ble::fake::Central>(), clock_};
};

TEST_F(HeartRateHandle, StartsIdleAndTurnsStaleAfterTenSeconds) {
  EXPECT_EQ(strap_.snapshot(), Snapshot{});

  strap_.shared()->measurement(0, std::vector<std::uint8_t>{0x00, 72});
  // Ages are cut to whole seconds: 9.9 s counts as 9 and stays live, and 100 ms more reaches the
  // limit of 10.
  clock_->advance(9900ms);
  Snapshot live = strap_.snapshot();
  EXPECT_EQ(live.phase, DevicePhase::Live);
  EXPECT_EQ(live.bpm, 72);
  EXPECT_EQ(live.age, 9u);
  clock_->advance(100ms);
  Snapshot stale = strap_.snapshot();
  EXPECT_EQ(stale.phase, DevicePhase::Stale);
  EXPECT_EQ(stale.bpm, std::nullopt);
  EXPECT_EQ(stale.age, 10u);
}

TEST_F(HeartRateHandle, APoisonedStateReportsFailureAndIgnoresCalls) {
  strap_.shared()->poison();
  strap_.scan();
  EXPECT_EQ(strap_.snapshot(), (Snapshot{DevicePhase::Failed, kStateUnavailable}));
}

TEST_F(HeartRateHandle, ShutdownLeavesTheLastStateDisconnected) {
  strap_.scan();
  strap_.shutdown();
  // A scan after shutdown must not bring the phase back to Scanning.
  strap_.scan();
  Snapshot snapshot = strap_.snapshot();
  EXPECT_EQ(snapshot.phase, DevicePhase::Disconnected);
  EXPECT_TRUE(snapshot.devices.empty());
}

}  // namespace
}  // namespace corvane::heart_rate
