#include "platform/common/clock.hpp"

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

using namespace std::chrono_literals;

TEST(Clock, WallMsIsZeroBeforeTheEpoch) {
  EXPECT_EQ(to_wall_ms(WallInstant(-5s)), 0u);
  EXPECT_EQ(to_wall_ms(WallInstant(1234ms)), 1234u);
  EXPECT_GT(wall_ms(), 1'600'000'000'000u);
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(5'000);
  const auto start = clock.monotonic();
  EXPECT_EQ(clock.wall_ms(), 5'000u);

  clock.advance(1500ms);
  EXPECT_EQ(clock.monotonic() - start, 1500ms);
  EXPECT_EQ(clock.wall_ms(), 6'500u);
  EXPECT_EQ(clock.unix_seconds(), 6u);

  clock.advance(-10s);  // ignored: time never runs backwards by advance
  clock.advance_monotonic(2s);
  EXPECT_EQ(clock.monotonic() - start, 3500ms);
  EXPECT_EQ(clock.wall_ms(), 6'500u);

  clock.set_wall_ms(1'000);  // a wall-clock jump backwards leaves monotonic time alone
  EXPECT_EQ(clock.wall_ms(), 1'000u);
  EXPECT_EQ(clock.monotonic() - start, 3500ms);
}

TEST(Clock, SystemClockIsShared) {
  EXPECT_EQ(&system_clock(), shared_system_clock().get());
  const auto a = system_clock().monotonic();
  EXPECT_LE(a, system_clock().monotonic());
}

}  // namespace
}  // namespace corvane::common
