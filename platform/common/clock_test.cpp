/*
 * Checks the clamp before 1970, the millisecond conversion and that both accessors give one clock
 * object.
 */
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

TEST(Clock, SystemClockIsShared) {
  EXPECT_EQ(&system_clock(), shared_system_clock().get());
  const auto a = system_clock().monotonic();
  // Equality is allowed, as two quick readings can fall on the same tick.
  EXPECT_LE(a, system_clock().monotonic());
}

}  // namespace
}  // namespace corvane::common
