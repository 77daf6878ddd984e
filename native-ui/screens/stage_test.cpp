/*
 * Pins the stage's clock sizing and entrance timing to worked numbers, so a changed factor, bound
 * or rounding rule shows up here.
 */
#include "native-ui/screens/stage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "native-ui/resources/resources.hpp"

namespace corvane::stage {
namespace {

TEST(Stage, ClockSizes) {
  EXPECT_FLOAT_EQ(clock_font_size(1400, 900), 162);
  EXPECT_FLOAT_EQ(std::round(clock_font_size(1400, 900) * 0.98f), 159);
  EXPECT_FLOAT_EQ(clock_font_size(2000, 1400), 208);
  EXPECT_FLOAT_EQ(clock_font_size(420, 500), 112);
  // The height decides here: min(169.92, 162) x 0.43 = 69.66, which rounds to 70.
  EXPECT_FLOAT_EQ(clock_digit_width(1440, 900), 70);
  EXPECT_FLOAT_EQ(clock_digit_width(1040, 700), 53);
  EXPECT_FLOAT_EQ(clock_digit_width(100, 100), 48);
  EXPECT_FLOAT_EQ(clock_digit_width(5000, 5000), 89);
}

TEST(Stage, EntranceWaitsItsTurnThenSettles) {
  // Index 2 runs 400 ms: invisible for the first 100 ms, settled at the end.
  EXPECT_EQ(enter_duration_ms(2), 400);
  EXPECT_FLOAT_EQ(enter_frame(2, 0.2f).opacity, 0);
  // The 100 ms wait is a quarter of the 400 ms run, so 0.25 is the last invisible instant.
  EXPECT_FLOAT_EQ(enter_frame(2, 0.25f).opacity, 0);
  EXPECT_FLOAT_EQ(enter_frame(2, 0.25f).offset, 10);
  EXPECT_GT(enter_frame(2, 0.5f).opacity, 0);
  EXPECT_FLOAT_EQ(enter_frame(2, 1).opacity, 1);
  EXPECT_FLOAT_EQ(enter_frame(2, 1).offset, 0);
  // Index 0 has no wait, so t drives the quartic ease-out directly: 0.9375 halfway.
  EXPECT_FLOAT_EQ(enter_frame(0, 0.5f).opacity, 1 - std::pow(0.5f, 4.0f));
}

}  // namespace
}  // namespace corvane::stage
