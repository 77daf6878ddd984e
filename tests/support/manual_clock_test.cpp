#include "tests/support/manual_clock.hpp"

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace corvane::common
