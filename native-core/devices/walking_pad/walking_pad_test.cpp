/*
 * Checks how readings become a step total and how a snapshot presents them, with a clock moved by
 * hand and no pad connected. The accounting tests call measured_steps on a bare Shared, the
 * request test adds the channel to the driver, and the handle tests write readings straight into a
 * handle's state. Monotonic and wall time can be moved apart, which is how sleep and a changed
 * clock are imitated.
 */
#include "native-core/devices/walking_pad/walking_pad.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"
#include "tests/support/fake_central.hpp"
#include "tests/support/manual_clock.hpp"

namespace corvane::walking_pad {
namespace {

using namespace std::chrono_literals;

class StepAccounting : public ::testing::Test {
 protected:
  StepAccounting() : clock_(std::make_shared<common::ManualClock>()), shared_(clock_) {}
  // Returns a copy, so the lock is released before the caller looks at the fields.
  State state() { return **shared_.lock(); }
  std::optional<std::uint64_t> read(std::optional<std::uint32_t> counter) {
    // No request has been made, so the generation is still 0 and the write is accepted.
    shared_.measured_steps(0, counter);
    return state().steps;
  }

  std::shared_ptr<common::ManualClock> clock_;
  Shared shared_;
};

TEST_F(StepAccounting, CountsIncreasesAndSkipsCounterResets) {
  std::vector<std::optional<std::uint64_t>> totals;
  for (std::uint32_t counter : {1000u, 1010u, 1025u, 10u, 15u}) {
    totals.push_back(read(counter));
    clock_->advance(1s);
  }
  EXPECT_EQ(totals, (std::vector<std::optional<std::uint64_t>>{0, 10, 25, 25, 30}));
  EXPECT_EQ(state().phase, DevicePhase::Live);
}

TEST_F(StepAccounting, AGapOfFiveSecondsDropsTheBaseline) {
  read(1000);
  clock_->advance(1s);
  read(1010);
  clock_->advance(6s);
  EXPECT_EQ(read(1030), 10u);  // 20 steps walked during the gap are not counted
  clock_->advance(4900ms);
  // 4.9 s counts as 4 whole seconds, below the limit of 5, so the 10 steps since 1030 are added.
  EXPECT_EQ(read(1040), 20u);  // 4.9 s is still within reach
  clock_->advance(5s);
  // Exactly 5 s is already stale, so 1050 only becomes the next baseline.
  EXPECT_EQ(read(1050), 20u);
}

TEST_F(StepAccounting, TheWallClockCountsTimeTheMonotonicClockMissed) {
  read(1000);
  clock_->set_wall_ms(clock_->wall_ms() + 60'000);  // the machine slept a minute
  clock_->advance_monotonic(1s);
  // The monotonic clock saw 1 s and the wall clock 60 s; the larger decides, so the 100 steps are
  // dropped.
  EXPECT_EQ(read(1100), 0u);
  clock_->advance(1s);
  clock_->set_wall_ms(clock_->wall_ms() - 10'000);  // the user set the clock back
  // The wall clock now stands before the last reading, so the gap is unknown and 1110 becomes a
  // new baseline.
  EXPECT_EQ(read(1110), 0u);
  clock_->advance(1s);
  // Both clocks agree again, and 1115 - 1110 adds 5.
  EXPECT_EQ(read(1115), 5u);
}

TEST_F(StepAccounting, AnUnreadableFrameFallsBackToWaitingAndDropsTheBaseline) {
  read(1000);
  clock_->advance(1s);
  EXPECT_EQ(read(std::nullopt), std::nullopt);
  EXPECT_EQ(state().phase, DevicePhase::Waiting);
  EXPECT_EQ(state().message, kInvalid);
  clock_->advance(1s);
  // The unreadable frame cleared the baseline, so the 20 steps since 1000 are not counted although
  // only 2 s have passed.
  EXPECT_EQ(read(1020), 0u);
  clock_->advance(1s);
  EXPECT_EQ(read(1021), 1u);
}

TEST_F(StepAccounting, TheTotalSaturatesAndSurvivesANewStream) {
  shared_.write(0, [](State& s) { s.steps_total = UINT64_MAX - 5; });
  read(0);
  clock_->advance(1s);
  // The counter rises by 16,777,215 but only 5 fit below the maximum.
  EXPECT_EQ(read(0xFFFFFF), UINT64_MAX);

  shared_.begin_stream(0);
  EXPECT_EQ(state().phase, DevicePhase::Waiting);
  EXPECT_EQ(state().steps, std::nullopt);
  EXPECT_EQ(state().steps_total, UINT64_MAX);
}

TEST(WalkingPadRequests, ANewRequestRestartsTheCountWhileSleepKeepsIt) {
  auto clock = std::make_shared<common::ManualClock>();
  Shared shared(clock);
  auto [requests, driver] = runtime::watch(Request{});
  shared.request(requests, Request::Scan);
  auto g = (**shared.lock()).generation;
  // Connect takes only a listed id, so the list is filled in by hand in place of a scan.
  shared.update(g, [](State& s) { s.devices = {Device{"walking-pad-1-0", "KS-A1"}}; });
  shared.request(requests, Request::Connect, "walking-pad-1-0");
  // Read again after each request so that the readings below carry the current generation.
  g = (**shared.lock()).generation;
  shared.measured_steps(g, 100);
  clock->advance(1s);
  shared.measured_steps(g, 150);
  EXPECT_EQ((**shared.lock()).steps_total, 50u);

  shared.suspend(requests);
  shared.resume(requests);
  g = (**shared.lock()).generation;
  // Waking sends the connect request again, yet unlike a request by the user it keeps the 50
  // steps.
  EXPECT_EQ(driver.borrow().command, Request::Connect);
  EXPECT_EQ((**shared.lock()).steps_total, 50u);
  shared.measured_steps(g, 10);
  clock->advance(1s);
  shared.measured_steps(g, 20);
  // 10 sets the baseline and 20 adds 10 to the 50 kept through the sleep.
  EXPECT_EQ((**shared.lock()).steps, 60u);

  shared.request(requests, Request::Connect, "walking-pad-1-0");
  EXPECT_EQ((**shared.lock()).steps_total, 0u);
  EXPECT_EQ(shared.lock().value()->phase, DevicePhase::Connecting);
}

class WalkingPadHandle : public ::testing::Test {
 protected:
  // The runtime and the clock come before the handle because it is built from them and must be
  // destroyed first.
  runtime::Runtime runtime_{runtime::Runtime::virtual_time()};
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  WalkingPad pad_{runtime_, std::make_shared<ble::fake::Central>(), clock_};
};

TEST_F(WalkingPadHandle, SnapshotsReportAgeObservationAndStaleness) {
  Snapshot fresh = pad_.snapshot();
  EXPECT_EQ(fresh, Snapshot{});

  pad_.shared()->measured_steps(0, 500);
  const std::uint64_t observed = clock_->unix_seconds();
  clock_->advance(4900ms);
  Snapshot live = pad_.snapshot();
  EXPECT_EQ(live.phase, DevicePhase::Live);
  EXPECT_EQ(live.steps, 0u);
  // The age is cut to whole seconds: 4.9 s reads as 4.
  EXPECT_EQ(live.age, 4u);
  EXPECT_EQ(live.observed_at, observed);
  EXPECT_EQ(live.generation, 0u);

  // This completes 5 s, the first age that is stale. The steps vanish, but the time of the reading
  // stays.
  clock_->advance(100ms);
  Snapshot stale = pad_.snapshot();
  EXPECT_EQ(stale.phase, DevicePhase::Stale);
  EXPECT_EQ(stale.steps, std::nullopt);
  EXPECT_EQ(stale.observed_at, observed);
}

TEST_F(WalkingPadHandle, AWallClockSetBackMakesTheReadingStale) {
  pad_.shared()->measured_steps(0, 500);
  clock_->set_wall_ms(clock_->wall_ms() - 1000);
  Snapshot snapshot = pad_.snapshot();
  EXPECT_EQ(snapshot.phase, DevicePhase::Stale);
  EXPECT_EQ(snapshot.age, std::nullopt);
}

TEST_F(WalkingPadHandle, AfterSleepTheAgeFollowsTheWallClock) {
  pad_.shared()->measured_steps(0, 500);
  clock_->set_wall_ms(clock_->wall_ms() + 3'600'000);
  Snapshot snapshot = pad_.snapshot();
  // The monotonic clock did not move, so the hour comes from the wall clock alone.
  EXPECT_EQ(snapshot.age, 3600u);
  EXPECT_EQ(snapshot.phase, DevicePhase::Stale);
}

TEST_F(WalkingPadHandle, APoisonedStateReportsFailure) {
  pad_.scan();
  pad_.shared()->poison();
  // Nothing from the earlier scan shows through: the fields besides phase and message keep their
  // defaults.
  EXPECT_EQ(pad_.snapshot(), (Snapshot{DevicePhase::Failed, kStateUnavailable}));
}

}  // namespace
}  // namespace corvane::walking_pad
